// Chat alerts and the missed-call file.
#include <gtest/gtest.h>

#include <filesystem>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/alerts.hpp"
#include "../support.hpp"

namespace drelt::core::lib {
namespace {

// A row that meets every condition for an alert when the previous mark is 1 unread at time 1000.
// Each case below changes only what it is about, so a wrong result points to a single rule.
RoomRow incoming(bool dm) {
    RoomRow r;
    r.id = "!r:x";
    r.name = "Группа";
    r.dm = dm;
    r.unread = 2;
    r.ts = 2000;
    r.sender_name = "Боб";
    r.alert_text = "привет";
    return r;
}

// An alert needs a previous mark and a rise in both the unread count and the time; equal values do
// not count. Muting holds back groups only, and a mention breaks through it.
TEST(Alerts, WhichRowsRaiseOne) {
    const PreviousMark prev{1, 1000};
    const std::vector<std::string> muted{"!r:x"};
    struct {
        const char* what;
        RoomRow row;
        std::optional<PreviousMark> previous;
        std::vector<std::string> muted;
        bool want;
    } cases[] = {
        {"new message in a direct chat", incoming(true), prev, {}, true},
        {"first pass: no previous mark", incoming(true), std::nullopt, {}, false},
        {"own echo", [] { auto r = incoming(true); r.own_last = true; return r; }(), prev, {}, false},
        {"administration room", [] { auto r = incoming(false); r.admin = true; return r; }(), prev, {}, false},
        {"unread not up", incoming(true), PreviousMark{2, 1000}, {}, false},
        {"time not up", incoming(true), PreviousMark{1, 2000}, {}, false},
        {"backfill older than the start", [] { auto r = incoming(true); r.ts = 1500; return r; }(), prev, {}, false},
        {"no alert text", [] { auto r = incoming(true); r.alert_text.reset(); return r; }(), prev, {}, false},
        {"muted group", incoming(false), prev, muted, false},
        {"muted group, mentioned", [] { auto r = incoming(false); r.mentions_me = true; return r; }(), prev, muted,
         true},
        {"muted list does not touch a direct chat", incoming(true), prev, muted, true},
    };
    // 1600 is the time of the start. The usual row at 2000 lies after it, while the backfilled one
    // at 1500 is newer than the previous mark of 1000 and still raises nothing.
    for (const auto& c : cases)
        EXPECT_EQ(alert_payload(c.row, c.previous, 1600, c.muted).has_value(), c.want) << c.what;
}

// A direct chat takes the sender as its title, although the row's name is "Группа". A group keeps
// its name there and puts the sender in front of the text.
TEST(Alerts, PayloadOfDirectChatAndGroup) {
    auto dm = alert_payload(incoming(true), PreviousMark{1, 1000}, 0, {});
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->dump(), R"({"room":"!r:x","title":"Боб","body":"привет","unread":2,"dm":true})");
    auto group = alert_payload(incoming(false), PreviousMark{1, 1000}, 0, {});
    ASSERT_TRUE(group);
    EXPECT_EQ(group->dump(), R"({"room":"!r:x","title":"Группа","body":"Боб: привет","unread":2,"dm":false})");
}

// The half-written old content is replaced, not merged. The rooms form a set, so they are written
// sorted: "!b:x" and "!a:x" come out with "!a:x" first.
TEST(MissedCalls, FileIsReplacedWholeThroughARename) {
    test::TempDir dir;
    const auto file = dir.path() / "missed.json";
    test::write_file(file, "[\"!old:x\", \"half");
    save_missed({"!b:x", "!a:x"}, file);
    EXPECT_EQ(test::read_file(file), R"(["!a:x","!b:x"])");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missed.json.tmp"));
    EXPECT_EQ(read_missed(file), (std::set<std::string>{"!a:x", "!b:x"}));
}

// Saving neither throws nor creates the file when the parent folder is absent.
TEST(MissedCalls, AMissingFolderLeavesNoFileAndNoTemporary) {
    test::TempDir dir;
    const auto file = dir.path() / "gone" / "missed.json";
    save_missed({"!a:x"}, file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(MissedCalls, MarkWritesTheDataFolderFileOnceAndAddsToTheSet) {
    test::TempDir dir;
    // The data folder follows this variable, so it must be set before `data_dir` is called. The
    // folder is then created by hand, since saving into an absent one writes nothing.
    test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    std::filesystem::create_directories(data_dir());
    auto core = Core::create({});
    mark_missed_call(*core, "!a:x");
    // Marking the same room again changes nothing: the set in memory and the file both still hold
    // it once.
    mark_missed_call(*core, "!a:x");
    EXPECT_EQ(core->missed(), (std::set<std::string>{"!a:x"}));
    EXPECT_EQ(read_missed(missed_file()), (std::set<std::string>{"!a:x"}));
}

}  // namespace
}  // namespace drelt::core::lib
