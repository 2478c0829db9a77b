// The grammar of Matrix identifiers: what parses, what is refused, and the parts read back.
#include "drelt/matrix/ids.hpp"

#include <gtest/gtest.h>

using namespace drelt::matrix;

TEST(UserIdParse, AcceptsAndSplits) {
    struct Case {
        const char* text;
        const char* local;
        const char* server;
    };
    for (auto c : {Case{"@alice:example.org", "alice", "example.org"},
                   Case{"@bob:127.0.0.1:8448", "bob", "127.0.0.1:8448"},
                   Case{"@carol:[::1]:8448", "carol", "[::1]:8448"},
                   Case{"@Historic.User=1:localhost", "Historic.User=1", "localhost"}}) {
        auto id = UserId::parse(c.text);
        // ASSERT_ leaves the test here on a failed parse, because the lines below dereference id.
        ASSERT_TRUE(id) << c.text;
        EXPECT_EQ(id->localpart(), c.local);
        EXPECT_EQ(id->server_name(), c.server);
        EXPECT_EQ(id->str(), c.text);
    }
}

// Most strings break a single rule: a missing or wrong sigil, an empty localpart or server, an
// overlong port, an unclosed bracket, a path after the server. White space is refused at the ends
// as well as inside, down to a trailing newline, so a caller that takes typed input has to trim it
// first.
TEST(UserIdParse, Refuses) {
    for (const char* text :
         {"", "@", "alice", "alice:example.org", "@alice", "@:example.org", "@alice:", " @alice:example.org",
          "@alice:example.org ", "@al ice:example.org", "@alice:exa mple.org", "@alice:example.org:99999999",
          "@alice:[::1", "@alice:example.org/x", "#alice:example.org", "@alice:example.org\n"}) {
        auto id = UserId::parse(text);
        EXPECT_FALSE(id) << '"' << text << '"';
        // EXPECT_FALSE does not stop the loop, so error() is read only when there is one.
        if (!id) {
            EXPECT_EQ(id.error().kind, ErrorKind::Invalid);
        }
    }
    // One sigil, 300 letters and the 12 characters of ":example.org" make 313. Each character is
    // allowed by itself, so the length alone causes the refusal.
    EXPECT_FALSE(UserId::parse("@" + std::string(300, 'a') + ":example.org"));
}

TEST(RoomIdParse, AcceptsServerAndServerlessForms) {
    auto classic = RoomId::parse("!abcDEF:example.org");
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic->server_name(), "example.org");
    // Room version 12 ids are the create event's hash, with no server part.
    auto v12 = RoomId::parse("!31hneApxJ_1o-63DmFrpeqnkFfWppnzWso1JvH3ogLM");
    ASSERT_TRUE(v12);
    // A missing server part reads back as an empty string and is no error, so code that wants a
    // server to ask must check for empty first.
    EXPECT_EQ(v12->server_name(), "");
}

TEST(RoomIdParse, Refuses) {
    // Leaving out the server is allowed, but a colon with nothing after it, as in "!abc:", is not.
    // Once there is a colon, both sides of it must be filled.
    for (const char* text : {"", "!", "room:example.org", "!abc:", "!:example.org", " !abc:example.org",
                             "!abc:example.org ", "!ab c", "!abc:bad host", "#abc:example.org", "$abc"}) {
        EXPECT_FALSE(RoomId::parse(text)) << '"' << text << '"';
    }
}

TEST(RoomAliasParse, NeedsLocalpartAndServerAndIsNotTrimmed) {
    auto alias = RoomAlias::parse("#family:example.org");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->localpart(), "family");
    EXPECT_EQ(alias->server_name(), "example.org");
    // Unlike a room id, an alias without a server, such as "#family", is refused.
    for (const char* text :
         {"#family", " #family:example.org", "#:example.org", "!family:example.org", "#fa mily:x"}) {
        EXPECT_FALSE(RoomAlias::parse(text)) << '"' << text << '"';
    }
}

TEST(EventIdParse, OpaqueAndOldForms) {
    EXPECT_TRUE(EventId::parse("$Rqnc-F-dvnEYJTyHq_iKxU2bZ1CI92-kuZq3a5lr5Zg"));
    EXPECT_TRUE(EventId::parse("$abc:example.org"));
    // A slash is accepted too: this id uses the plain base64 alphabet, while the first one uses
    // the URL-safe alphabet with '-' and '_'. An event id therefore has to be percent-encoded
    // before it goes into a request path.
    EXPECT_TRUE(EventId::parse("$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk"));
    EXPECT_FALSE(EventId::parse("$"));
    EXPECT_FALSE(EventId::parse("abc"));
    EXPECT_FALSE(EventId::parse("$a b"));
}

TEST(MxcUriParse, ServerAndMediaId) {
    auto uri = MxcUri::parse("mxc://example.org:8448/AbC_d-9");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->server_name(), "example.org:8448");
    EXPECT_EQ(uri->media_id(), "AbC_d-9");
    EXPECT_EQ(uri->str(), "mxc://example.org:8448/AbC_d-9");
}

// Nothing that could step out of the download path, or name another host, gets through.
struct UriCase {
    const char* text;
    bool valid;
};

// Each row goes through parse() and only the yes or no is compared; the text is printed on a
// mismatch. The media id takes letters, digits, '-' and '_', so a slash, a dot, a query, a
// fragment or a percent sign ends in refusal, and "a%2Fb" cannot bring in a slash in encoded form.
// The last row with a media id of its own starts with a Cyrillic letter that looks like a Latin
// "a". The scheme is matched by case, so "MXC" fails.
TEST(MxcUriParse, ServerNameAndMediaIdFollowTheMatrixGrammar) {
    const UriCase cases[] = {
        {"mxc://example.org/abcDEF123_-", true},
        {"mxc://example.org:8448/abc", true},
        {"mxc://127.0.0.1/abc", true},
        {"mxc://[::1]/abc", true},
        {"mxc://[2001:db8::1]:8448/abc", true},
        {"mxc://localhost/a", true},
        {"mxc://send-queue.localhost/abc", true},
        {"mxc://example.org/", false},
        {"mxc:///abc", false},
        {"mxc://example.org", false},
        {"mxc://example.org/abc/def", false},
        {"mxc://example.org/../../admin", false},
        {"mxc://example.org/abc?x=1", false},
        {"mxc://example.org/abc#f", false},
        {"mxc://example.org/a%2Fb", false},
        {"mxc://example.org/a b", false},
        {"mxc://user@example.org/abc", false},
        {"mxc://example.org:/abc", false},
        {"mxc://example.org:123456/abc", false},
        {"mxc://example.org:84a8/abc", false},
        {"mxc://[::1/abc", false},
        {"mxc://[::1]x/abc", false},
        {"mxc://[zz::1]/abc", false},
        {"mxc://exa_mple.org/abc", false},
        {"mxc://ex\u00e4mple.org/abc", false},
        {"mxc://example.org/\u0430bc", false},
        {"MXC://example.org/abc", false},
        {"https://example.org/abc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MxcUri::parse(c.text).ok(), c.valid) << c.text;
    // The limit lies between these two lines: 255 characters pass and 256 do not. The accepted
    // name is one unbroken label, so the 63-character limit of DNS labels is not applied.
    EXPECT_FALSE(is_valid_server_name(std::string(256, 'a')));
    EXPECT_TRUE(is_valid_server_name(std::string(255, 'a')));
}

// Checks the bare server name without an identifier around it. A port needs at least one digit and
// nothing but digits, and after a closing bracket only a port may follow, which is why "[::1]x"
// fails.
TEST(ServerName, Grammar) {
    for (const char* ok : {"localhost", "example.org", "example.org:8448", "127.0.0.1", "[2001:db8::1]",
                           "[2001:db8::1]:443", "my-host.example"}) {
        EXPECT_TRUE(is_valid_server_name(ok)) << ok;
    }
    for (const char* bad :
         {"", "example.org:", "example.org:abc", "exa_mple.org", "[::1", "[::1]x", "a b", "ex/ample"}) {
        EXPECT_FALSE(is_valid_server_name(bad)) << bad;
    }
}
