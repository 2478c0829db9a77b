// Taking an address apart as the HTTP client will read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drelt/matrix/http/url.hpp"

using namespace drelt::matrix;

// The host keeps its case and brackets but not the port, and an absent path becomes "/". Plain dot
// segments are resolved: in "/feed/img/../../memory/remove" the two ".." drop "img" and "feed",
// leaving "/memory/remove". A check on the path must therefore look at url->path and not at the
// text.
TEST(ParseUrl, PartsAndWhatTheClientMakesOfThePath) {
    struct Case {
        const char* text;
        const char* host;
        const char* path;
        bool query;
    };
    for (const Case& c : {
             Case{"https://127.0.0.1:8795/feed", "127.0.0.1", "/feed", false},
             Case{"HTTPS://Example.ORG", "Example.ORG", "/", false},
             Case{"https://[::1]:9/x?a=b", "[::1]", "/x", true},
             Case{"https://h/feed/./img", "h", "/feed/img", false},
             Case{"https://h/feed/img/../../memory/remove", "h", "/memory/remove", false},
             Case{"https://h/feed/%2e%2e/x", "h", "/feed/%2e%2e/x", false},  // left encoded: the server decides
         }) {
        SCOPED_TRACE(c.text);
        auto url = http::parse_url(c.text);
        ASSERT_TRUE(url) << url.error().describe();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->has_query, c.query);
    }
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteAddress) {
    for (const std::string& text : std::vector<std::string>{"", "/feed", "https://", "https://h/a b", "https://h/a\tb", "https://h/a\nb",
                             "nosuch://h/x", "https://h:99999/x", std::string("https://h/a\0b", 13)}) {
        SCOPED_TRACE(text);
        auto url = http::parse_url(text);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().kind, ErrorKind::Invalid);
        EXPECT_FALSE(url.error().describe().empty());
    }
}
