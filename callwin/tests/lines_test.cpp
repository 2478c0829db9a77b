#include "lines.h"

#include <gtest/gtest.h>

namespace {

using K = win::HostLine::Kind;

TEST(HostLine, WritesLetterBlankAndTextOnOneLine) {
    EXPECT_EQ(win::host_line('R', ""), "R\n");
    EXPECT_EQ(win::host_line('L', "страница загрузилась"), "L страница загрузилась\n");
    // A multi-line cause still arrives as one line; CR LF becomes two blanks.
    EXPECT_EQ(win::host_line('L', "a\nb\r\nc"), "L a b  c\n");
}

TEST(ParseHostLine, KnowsTheLinesDreltSends) {
    struct Case {
        std::string line;
        std::optional<K> kind;
        std::string text;
    } cases[] = {
        {"H", K::HangUp, ""},
        {"S", K::Minimise, ""},
        {"A", K::Restore, ""},
        {"T {\"a\":1}", K::PostToPage, "{\"a\":1}"},
        {"T {\"a\":1}\r", K::PostToPage, "{\"a\":1}"},  // CR before the LF is dropped
        {"T ", K::PostToPage, ""},
        {"D R 336 1104 0 480 1040", K::Dock, "R 336 1104 0 480 1040"},
        {"H ", std::nullopt, ""},  // trailing blank
        {"h", std::nullopt, ""},
        {"T", std::nullopt, ""},
        {"D", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"X something", std::nullopt, ""},
    };
    for (auto& c : cases) {
        auto line = win::parse_host_line(c.line);
        ASSERT_EQ(line.has_value(), c.kind.has_value()) << c.line;
        if (!line) continue;
        EXPECT_EQ(line->kind, *c.kind) << c.line;
        EXPECT_EQ(line->text, c.text) << c.line;
    }
}

TEST(ParseHostLine, InvalidUtf8BecomesReplacementCharacters) {
    auto line = win::parse_host_line(
        "T \"a\xff"
        "b\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text,
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(ValidUtf8, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"звонок", "звонок"},
        {"\xF0\x9F\x93\x9E", "\xF0\x9F\x93\x9E"},          // a four-byte character stays
        {"a\x80z", "a\uFFFDz"},                            // lone continuation byte
        {"a\xE2\x82z", "a\uFFFDz"},                        // truncated three-byte sequence: one U+FFFD
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"end\xE2", "end\uFFFD"},
    };
    for (auto& c : cases) EXPECT_EQ(win::valid_utf8(c.in), c.out) << c.in;
}

TEST(LineSplitter, CollectsLinesAcrossReads) {
    win::LineSplitter s;
    // drelt writes the line and its "\n" as two writes.
    EXPECT_TRUE(s.feed("T {\"a\"").empty());
    EXPECT_TRUE(s.feed(":1}").empty());
    EXPECT_EQ(s.feed("\n"), (std::vector<std::string>{"T {\"a\":1}"}));
    EXPECT_EQ(s.feed("S\nA\n\nH"), (std::vector<std::string>{"S", "A", ""}));
    EXPECT_EQ(s.finish(), std::optional<std::string>("H"));  // a last line without "\n" still counts
    EXPECT_EQ(s.finish(), std::nullopt);
}

}  // namespace
