// A typed name to a full user id, and the computer's name.
#include <gtest/gtest.h>

#include "drelt/core/account/devices.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/state/identity.hpp"
#include "support.hpp"

namespace drelt::core {
namespace {

// The typed text is trimmed, loses its leading @ signs and is split at the first colon. Only the
// part before the colon is lowered, so "ALICE:Matrix.Org:8448" keeps its server and port as typed.
// Without a colon the given server is appended, and empty input still gives "@:hs.org".
TEST(FullUserId, CompletesWhatWasTyped) {
    struct Case {
        std::string typed;
        std::string server;
        std::string id;
    };
    for (const auto& c : std::vector<Case>{
             {"Alice", "hs.org", "@alice:hs.org"},
             {"alice", "hs.org", "@alice:hs.org"},
             {"  @@Боб  ", "hs.org", "@боб:hs.org"},
             {"@Alice:Example.ORG", "hs.org", "@alice:Example.ORG"},
             {"ALICE:Matrix.Org:8448", "hs.org", "@alice:Matrix.Org:8448"},
             {"a:B:C", "hs.org", "@a:B:C"},
             {"\u00A0\u3000Carol\u2003\n", "hs.org", "@carol:hs.org"},
             {"İstanbul", "hs.org", "@i\u0307stanbul:hs.org"},  // full Unicode lower case, not letter by letter
             {"ǅemal", "hs.org", "@ǆemal:hs.org"},
             {"@", "hs.org", "@:hs.org"},
             {"", "hs.org", "@:hs.org"},
             {"bob @x", "hs.org", "@bob @x:hs.org"},  // not validated here
         }) {
        EXPECT_EQ(group::full_user_id(c.typed, c.server), c.id) << "[" << c.typed << "]";
    }
}

// The name is trimmed, cut to 60 characters and trimmed again: 59 letters plus " b" make 61
// characters, the cut leaves a trailing space, and the second trim leaves 59. An absent, blank or
// badly encoded host name gives the fallback word. One broken byte at the end rejects the whole
// name, so "desk\xc3" does not become "desk".
TEST(ComputerName, ShapedFromTheHostName) {
    std::string cyrillic;
    // Each of these letters takes two bytes in UTF-8, so a limit of 60 bytes would leave 30 of
    // them instead of the expected 60.
    for (int i = 0; i < 70; ++i) cyrillic += "ж";
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "ж";
    struct Case {
        std::optional<std::string> host;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{
             {"desk", "desk"},
             {"  desk-01\n", "desk-01"},
             {"\u3000ноутбук\u00A0", "ноутбук"},
             {std::string(61, 'a'), std::string(60, 'a')},
             {std::string(60, 'a'), std::string(60, 'a')},
             {cyrillic, sixty},  // characters are counted, not bytes
             {std::string(59, 'a') + " b", std::string(59, 'a')},
             {"", "Компьютер"},
             {" \t\n", "Компьютер"},
             {std::nullopt, "Компьютер"},
             {std::string("\xff\xfe"), "Компьютер"},
             {std::string("desk\xc3"), "Компьютер"},
         }) {
        EXPECT_EQ(devices::computer_name_from(c.host), c.name) << (c.host ? *c.host : "(none)");
    }
}

TEST(ComputerName, IsThisMachinesHostName) {
    std::string host = test::read_file("/proc/sys/kernel/hostname");
    // An unreadable file would make the expected name the fallback word, and the comparison below
    // would then say nothing about this machine.
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(devices::computer_name(), devices::computer_name_from(host));
}

}  // namespace
}  // namespace drelt::core
