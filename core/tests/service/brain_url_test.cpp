// Which AI-server paths may be asked, and the addresses they become.
#include <gtest/gtest.h>

#include "drelt/core/ai/brain.hpp"
#include "support.hpp"

namespace drelt::core::brain {
namespace {

// 18 hex digits with both cases among them, the exact length the call record rows accept.
const std::string job = "0123456789abcdefAB";

struct PathCase {
    std::string path;
    bool allowed;
};

// The service address and the port are valid and the same for every case, so a refusal can only
// come from the path.
void expect_paths(const std::vector<PathCase>& cases) {
    test::ScopedEnv base("DRELT_SERVICE_URL", "https://svc.example:8795");
    for (const auto& c : cases) {
        auto address = url(8123, c.path);
        EXPECT_EQ(address.ok(), c.allowed) << "path [" << c.path << "]" << (address ? " -> " + *address : "");
        // The error is read only when there is one: a path wrongly let through holds an address
        // instead, and the check above has already reported it.
        if (!c.allowed && !address) {
            // The exact text tells a refusal by the list from the parser's own message about a bad
            // service address.
            EXPECT_EQ(address.error(), refused_text) << c.path;
        }
    }
}

TEST(BrainAllowList, RowsOfTheList) {
    // Near misses mark where each row ends. "/feed" covers what follows a slash but not "/feeds";
    // a chat id has 1 to 79 characters; a job takes "go" or a number of one or two digits. The job
    // itself fails with 17 digits, with 19, and with a 'G' among 18.
    expect_paths({
        {"/feed", true},
        {"/feed/", true},
        {"/feed/channels/add", true},
        {"/feed/img/a.jpg", true},
        {"/feeds", false},
        {"/Feed", false},
        {"/feed?x", false},
        {"/chats", true},
        {"/chats/abc_-9", true},
        {"/chats/" + std::string(79, 'a'), true},
        {"/chats/" + std::string(80, 'a'), false},
        {"/chats/", false},
        {"/chats/a/b", false},
        {"/chats/ab.c", false},
        {"/chats/x/delete", true},
        {"/chats/x/restore", true},
        {"/chats//delete", false},
        {"/chats/x/delete/restore", false},
        {"/memory", true},
        {"/memory/on", true},
        {"/memory/remove", true},
        {"/memory/off", false},
        {"/upload", true},
        {"/upload/1", false},
        {"/thumb/t-1_x", true},
        {"/thumb/", false},
        {"/stt", true},
        {"/ws", false},
        {"/callrec", true},
        {"/callrec/" + job, true},
        {"/callrec/" + job + "/go", true},
        {"/callrec/" + job + "/7", true},
        {"/callrec/" + job + "/42", true},
        {"/callrec/" + job + "/123", false},
        {"/callrec/" + job + "/", false},
        {"/callrec/" + job + "/g", false},
        {"/callrec/" + job + "/go/x", false},
        {"/callrec/" + job.substr(1), false},
        {"/callrec/" + job + "0", false},
        {"/callrec/0123456789abcdefAG", false},
        {"", false},
        {"feed", false},
        {"/", false},
    });
}

// What URL parsing or the server may read otherwise than the text stands: each must be refused, whatever
// row it would match.
TEST(BrainAllowList, FormsThatParsingOrTheServerReadOtherwise) {
    // The refused paths all start with "/feed/", the most open row, so it is their form that gets
    // them refused. The case with a zero byte states its length, 9, because a plain literal would
    // end at that byte and test "/feed/a" instead.
    expect_paths({
        {"/feed/img/../x", false},
        {"/feed/x..y", false},
        {"/feed/.%2e/memory/remove", false},
        {"/feed/%2e%2e/memory/remove", false},
        {"/feed/%2E./memory/remove", false},
        {"/feed/img/%41", false},
        {"/feed/.\\.\\memory", false},
        {"/feed/a\\b", false},
        {"/feed/a b", false},
        {"/feed/a\tb", false},
        {"/feed/.\t./memory/remove", false},
        {"/feed/.\n./memory/remove", false},
        {"/feed/a\rb", false},
        {std::string("/feed/a\0b", 9), false},
        {"/feed/a\x7f", false},
        {"/feed/a#b", false},
        {"/feed/a?b", false},
        {"/feed/./memory", false},
        {"/feed/.", false},
        {"/feed/тема", false},
        {"/feed/a\"b", false},
        {"/feed/<b>", false},
        {"/feed/{x}", false},
        {"/feed/`x`", false},
        // Harmless neighbours stay allowed.
        {"/feed/a.b", true},
        {"/feed/.hidden", true},
        {"/feed/a+b=c&d~e", true},
        {"/feed//x", true},
    });
}

// ASCII letters, digits, '-' and '_', 1 to 79 of them, the same limits the chat rows show.
// Cyrillic letters fail because their UTF-8 bytes lie outside ASCII.
TEST(BrainAllowList, SafeIds) {
    struct Case {
        std::string id;
        bool safe;
    };
    for (const auto& c : std::vector<Case>{{"a", true},
                                           {"A-z_09", true},
                                           {std::string(79, 'x'), true},
                                           {std::string(80, 'x'), false},
                                           {"", false},
                                           {"a.b", false},
                                           {"a b", false},
                                           {"ид", false},
                                           {"a/b", false},
                                           {"a%41", false}})
        EXPECT_EQ(safe_id(c.id), c.safe) << c.id;
}

TEST(BrainAddress, HostOfTheServiceThePortAndTheFormEncodedQuery) {
    struct Case {
        std::string base;
        std::uint16_t port;
        std::string path;
        Query query;
        std::string address;
    };
    // Scheme and host come from the service address, while its port gives way to the one passed
    // in. A final slash is not doubled, 443 is written out although it is the default for https,
    // and the '?' stands even without a query. In the last case a space becomes '+', '~' becomes
    // %7E, and 'ё' its two UTF-8 bytes, %D1%91; "*-._" stay as they are.
    for (const auto& c : std::vector<Case>{
             {"https://svc.example:8795", 8123, "/feed", {}, "https://svc.example:8123/feed?"},
             {"https://svc.example:8795/", 443, "/stt", {}, "https://svc.example:443/stt?"},
             {"https://[::1]:8795", 9000, "/chats", {}, "https://[::1]:9000/chats?"},
             {"https://svc.example:8795", 8123, "/feed", {{"after", "1500"}}, "https://svc.example:8123/feed?after=1500"},
             {"https://svc.example:8795",
              65535,
              "/feed/img/a.jpg",
              {{"q", "a b&c"}, {"k=", "*-._~ё"}},
              "https://svc.example:65535/feed/img/a.jpg?q=a+b%26c&k%3D=*-._%7E%D1%91"},
         }) {
        SCOPED_TRACE(c.address);
        // Set anew for each case, before url() is called, since the base differs from case to
        // case.
        test::ScopedEnv base("DRELT_SERVICE_URL", c.base);
        auto address = url(c.port, c.path, c.query);
        ASSERT_TRUE(address) << address.error();
        EXPECT_EQ(*address, c.address);
    }
}

TEST(BrainAddress, AServiceAddressThatDoesNotParseIsTheParsersMessage) {
    test::ScopedEnv base("DRELT_SERVICE_URL", "not an address");
    auto address = url(8123, "/feed");
    ASSERT_FALSE(address);
    // "/feed" is an allowed path, so the failure must come from the service address and must not
    // read like a refused path.
    EXPECT_NE(address.error(), refused_text);
    EXPECT_FALSE(address.error().empty());
}

}  // namespace
}  // namespace drelt::core::brain
