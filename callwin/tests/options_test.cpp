/*
 * Checks how the call window's command line turns into its options, and the small helpers that
 * interpret single values. Parsing runs in two steps: parse_command_line collects names and values
 * without judging the names, and call_window_options then picks the ones it knows, so unknown
 * names do no harm. The remaining tests cover the host list, the recognition of loopback names and
 * the folder derived from the CA file.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace {

using win::call_window_options;
using win::parse_command_line;

struct UrlCase {
    std::vector<std::string> args;
    std::string url;
};

class UrlOption : public testing::TestWithParam<UrlCase> {};

// Each row of the table below runs as a test of its own, so one wrong row does not hide the
// others.
TEST_P(UrlOption, ReadsTheUrlAsDreltPassesIt) {
    EXPECT_EQ(call_window_options(parse_command_line(GetParam().args)).url, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UrlOption,
                         testing::Values(UrlCase{{}, ""},                // nothing at all
                                         UrlCase{{"--url", ""}, ""},     // empty value
                                         UrlCase{{"--url"}, ""},         // last argument, no value
                                         UrlCase{{"--url=a=b"}, "a=b"},  // first "=" splits
                                         UrlCase{{"--url="}, ""},
                                         UrlCase{{"--rec-can", "--url", "x"}, "x"},   // flag takes no value
                                         UrlCase{{"-url", "x"}, ""},                  // one hyphen: skipped
                                         UrlCase{{"--url", "a", "--url", "b"}, "b"},  // the later one wins
                                         UrlCase{{"--url", "--widget"}, "--widget"},  // value taken as it is
                                         UrlCase{{"--url", " x "}, " x "}));          // not trimmed

// A name without "=" takes the next argument whatever it looks like. "--icon" is used up as the
// title here and therefore sets no icon.
TEST(CommandLine, ValueMayLookLikeAnOption) {
    auto o = call_window_options(parse_command_line({"--title", "--icon"}));
    EXPECT_EQ(o.title, "--icon");
    EXPECT_FALSE(o.icon.has_value());
}

// The host list is trimmed and loses its blank entry, so " a.example , ,b.example" gives two
// hosts.
TEST(CommandLine, ReadsAllEightOptionsInDreltsOrder) {
    auto o = call_window_options(
        parse_command_line({"--url", "drelt-call://call/element-call/index.html#?a=1", "--widget", "w1",
                            "--root", "/opt/call", "--config", "{}", "--ca", "/d/call/ca.pem", "--hosts",
                            " a.example , ,b.example", "--title", "Звонок", "--icon", "/d/call/icon.png"}));
    EXPECT_EQ(o.url, "drelt-call://call/element-call/index.html#?a=1");
    EXPECT_EQ(o.widget, "w1");
    EXPECT_EQ(o.root, "/opt/call");
    EXPECT_EQ(o.config, "{}");
    EXPECT_EQ(o.ca, "/d/call/ca.pem");
    EXPECT_EQ(o.hosts, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(o.title, "Звонок");
    EXPECT_EQ(o.icon, std::optional<std::string>("/d/call/icon.png"));
}

TEST(CommandLine, EmptyIconCountsAsNone) {
    EXPECT_FALSE(call_window_options(parse_command_line({"--icon", ""})).icon.has_value());
}

TEST(CommandLine, UnknownNamesAreKeptButNotRead) {
    auto line = parse_command_line({"--colour", "red", "--url", "u"});
    EXPECT_EQ(win::option_value(line, "colour"), std::optional<std::string>("red"));
    EXPECT_EQ(win::option_value(line, "missing"), std::nullopt);
    EXPECT_EQ(call_window_options(line).url, "u");
}

// Only the ends of an entry are trimmed; a blank inside, as in "a b", stays.
TEST(SplitHosts, TrimsEntriesAndDropsEmptyOnes) {
    struct Case {
        std::string text;
        std::vector<std::string> hosts;
    } cases[] = {
        {"", {}},
        {",,", {}},
        {"a", {"a"}},
        {" a ,\tb\n", {"a", "b"}},
        {"a,,b,", {"a", "b"}},
        {"a b,c", {"a b", "c"}},
    };
    for (auto& c : cases) EXPECT_EQ(win::split_hosts(c.text), c.hosts) << c.text;
}

// The accepted names cover any letter case, the 127.x.x.x range, ::1 with or without brackets, and
// names below .localhost. The refused ones guard against loose matching: "localhost.example.org"
// and "localhostx" only begin like a loopback name, and "1127.0.0.1" only contains one.
TEST(LoopbackHost, NamesOfThisMachine) {
    for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "svc.localhost"})
        EXPECT_TRUE(win::loopback_host(h)) << h;
    for (const char* h : {"", "example.org", "localhost.example.org", "10.0.0.1", "::2", "1127.0.0.1", "localhostx"})
        EXPECT_FALSE(win::loopback_host(h)) << h;
}

TEST(CallWindowFolder, IsTheFolderOfTheCaFile) {
    EXPECT_EQ(win::call_window_folder("/data/drelt/call/ca.pem"), "/data/drelt/call");
    // Without a folder part the result is the current directory, not an empty path.
    EXPECT_EQ(win::call_window_folder("ca.pem"), ".");
    EXPECT_EQ(win::call_window_folder(""), ".");
}

}  // namespace
