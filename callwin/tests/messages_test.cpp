// Page messages, the end-of-call test, the hang-up request, widget summaries, "D" texts and window.json.
#include "messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "window_size.h"

namespace {

using K = win::PageMessage::Kind;

// The first letter picks the kind, and the match is exact: lower case, a missing blank after "P"
// or a trailing blank all end in Ignore with an empty payload. "P " is still relayed, with an
// empty text, while "P" alone is not. For "Z" a side such as "n" is refused where the corners "se"
// and "nw" pass.
TEST(PageMessage, KnowsTheFourMessagesOfTheBridge) {
    struct Case {
        const char* text;
        K kind;
        const char* payload;
    } cases[] = {
        {"M", K::Minimise, ""},      {"P {\"a\":1}", K::Relay, "{\"a\":1}"}, {"P not json", K::Relay, "not json"},
        {"P ", K::Relay, ""},        {"G", K::Move, ""},                     {"Z se", K::Resize, "se"},
        {"Z nw", K::Resize, "nw"},   {"Z n", K::Ignore, ""},                 {"Z ne ", K::Ignore, ""},
        {"Z", K::Ignore, ""},        {"m", K::Ignore, ""},                   {"G ", K::Ignore, ""},
        {"P", K::Ignore, ""},        {"", K::Ignore, ""},
    };
    for (auto& c : cases) {
        auto m = win::classify_page_message(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        EXPECT_EQ(m.text, c.payload) << c.text;
    }
}

// The presence of a "response" member decides, not its value, so even "response":null marks an
// answer to an earlier request and does not end the call. Valid JSON that is not an object, and
// text that is not JSON, must give false rather than throw.
TEST(EndsCall, OnlyThePagesOwnHangUpOrClose) {
    struct Case {
        const char* json;
        bool ends;
    } cases[] = {
        {R"({"api":"fromWidget","action":"im.vector.hangup","data":{}})", true},
        {R"({"api":"fromWidget","action":"io.element.close"})", true},
        {R"({"api":"fromWidget","action":"im.vector.hangup","response":{}})", false},
        {R"({"api":"fromWidget","action":"im.vector.hangup","response":null})", false},
        {R"({"api":"toWidget","action":"im.vector.hangup"})", false},
        {R"({"api":"fromWidget","action":"send_event"})", false},
        {R"(["fromWidget","im.vector.hangup"])", false},
        {"not json", false},
    };
    for (auto& c : cases) EXPECT_EQ(win::ends_call(c.json), c.ends) << c.json;
}

// The comparison is byte for byte, so member order matters here as well as content. The number
// ends up in requestId, 12 giving "drelt-12", and a quote inside the widget id has to come out
// escaped.
TEST(HangUpRequest, MembersInTheirOrder) {
    EXPECT_EQ(win::hang_up_request(1, "w1"),
              R"({"action":"im.vector.hangup","api":"toWidget","data":{},"requestId":"drelt-1","widgetId":"w1"})");
    EXPECT_EQ(win::hang_up_request(12, "a\"b"),
              R"({"action":"im.vector.hangup","api":"toWidget","data":{},"requestId":"drelt-12","widgetId":"a\"b"})");
}

// Each call starts from a counter of zero, so the limit of sixty lines cannot affect a case that
// uses this helper. Entries are counted as foreign when their room_id differs from "!call:hs".
std::optional<std::string> summary(const std::string& json, const std::string& direction = "страница →") {
    uint32_t counter = 0;
    return win::summarize_widget_message(counter, "!call:hs", direction, json);
}

// In the first case @a:hs has D1 and D2 and @b:hs has D3, hence 3 devices for 2 members. A member
// whose value is not an object still counts as a member but adds no device. In the five-entry
// update_state the numeric type is listed under an empty name, and both "!other:hs" and the entry
// without a room_id count as another chat, which gives 2. Only a boolean true counts as encrypted;
// "yes" does not.
TEST(Summaries, NameTheActionAndWhatMatters) {
    struct Case {
        std::string json, line;
    } cases[] = {
        {R"({"api":"fromWidget","action":"send_to_device","data":{"encrypted":true,"messages":{"@a:hs":{"D1":{},"D2":{}},"@b:hs":{"D3":{}}}}})",
         "страница → send_to_device: устройств 3 у участников 2, шифровать"},
        {R"({"action":"send_to_device","data":{"messages":{"@a:hs":{"D1":{}},"@b:hs":"odd"}}})",
         "страница → send_to_device: устройств 1 у участников 2"},
        {R"({"action":"send_to_device","data":{"encrypted":true}})", "страница → send_to_device: пришло шифрованное"},
        {R"({"action":"send_to_device","data":{"encrypted":"yes"}})",
         "страница → send_to_device: пришло без шифрования"},
        {R"({"action":"send_to_device","response":{"failures":{"@a:hs":["D1"],"@b:hs":"x"}}})",
         "страница → send_to_device (ответ): не дошло до устройств 1"},
        {R"({"action":"send_to_device","response":{}})", "страница → send_to_device (ответ)"},
        {R"({"action":"update_state","data":{"state":[{"type":"m.room.member","room_id":"!call:hs"},{"type":"m.room.member","room_id":"!call:hs"},{"type":"org.matrix.msc3401.call.member","room_id":"!call:hs"},{"type":"m.room.member","room_id":"!other:hs"},{"type":5}]}})",
         "страница → update_state: ×1, m.room.member×3, org.matrix.msc3401.call.member×1; из другого чата 2"},
        {R"({"action":"update_state","data":{}})", "страница → update_state: ; из другого чата 0"},
        {R"({"action":"update_state","response":{}})", "страница → update_state (ответ)"},
        {R"({"action":"read_events","response":{"error":{"message":"no"}}})",
         "страница → read_events (ответ) — ошибка: no"},
        {R"({"action":"read_events","response":{"error":{}}})", "страница → read_events (ответ) — ошибка: "},
        {R"({"action":7})", "страница → "},
        {"[1,2]", "страница → "},
    };
    for (auto& c : cases) EXPECT_EQ(summary(c.json), c.line) << c.json;
    // Only text that fails to parse gives no line at all. A number as action, or an array instead
    // of an object, still gives a line with an empty action.
    EXPECT_EQ(summary("not json"), std::nullopt);
    EXPECT_EQ(summary(R"({"action":"capabilities"})", "движок →"), "движок → capabilities");
}

TEST(Summaries, ErrorTextIsCutAtTwoHundredCharacters) {
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += "ж";
    auto line = summary(R"({"action":"a","response":{"error":{"message":")" + long_text + R"("}}})");
    ASSERT_TRUE(line);
    // Each "ж" takes two bytes in UTF-8, so the first 200 characters are the first 400 bytes that
    // substr counts. A cut by bytes would keep only 100 letters.
    EXPECT_EQ(*line, "страница → a (ответ) — ошибка: " + long_text.substr(0, 400));
}

TEST(Summaries, SixtyPerWindowButSendToDeviceAlways) {
    uint32_t counter = 0;
    int lines = 0;
    for (int i = 0; i < 70; ++i)
        if (win::summarize_widget_message(counter, "!r", "движок →", R"({"action":"x"})")) ++lines;
    // The counter belongs to the caller and rises only for lines that use up the allowance: 70
    // calls yield 60 lines, and it stops at 60.
    EXPECT_EQ(lines, 60);
    EXPECT_EQ(counter, 60u);
    EXPECT_TRUE(win::summarize_widget_message(counter, "!r", "движок →", R"({"action":"send_to_device"})"));
    EXPECT_FALSE(win::summarize_widget_message(counter, "!r", "движок →", "junk"));
    EXPECT_EQ(counter, 60u);
    // Neither unparsable text nor send_to_device uses up the allowance, even when the counter is
    // still at zero.
    uint32_t fresh = 0;
    win::summarize_widget_message(fresh, "!r", "движок →", "not json");
    win::summarize_widget_message(fresh, "!r", "движок →", R"({"action":"send_to_device"})");
    EXPECT_EQ(fresh, 0u);
}

// The first two fields must be there but do not reach the result, and a seventh is ignored. A
// position that cannot be read becomes 0; a size that cannot be read becomes 680 or 640, and a
// size of 0 is raised to 1. Positions are signed 32-bit and sizes unsigned 32-bit, so 2147483648
// is out of range as a position while 4294967295 still fits as a size. Non-ASCII blanks such as
// U+00A0 and U+2003 separate fields too.
TEST(DockText, SixFieldsOfWhichTheLastFourAreRead) {
    using R = win::DockRect;
    struct Case {
        const char* text;
        std::optional<R> rect;
    } cases[] = {
        {"R 336 1104 0 480 1040", R{1104, 0, 480, 1040}},
        {"  L\t336  -20 +30 480 1040 extra  ", R{-20, 30, 480, 1040}},
        {"R 336 a b c d", R{0, 0, 680, 640}},
        {"R 336 10 20 0 0", R{10, 20, 1, 1}},
        {"R 336 10 20 -5 +6", R{10, 20, 680, 6}},
        {"R 336 2147483648 -2147483648 4294967295 4294967296", R{0, -2147483647 - 1, 4294967295u, 640}},
        {"R 336 +-1 - 1x 0x10", R{0, 0, 680, 640}},
        {"R\xC2\xA0" "336\xE2\x80\x83" "1 2 3 4", R{1, 2, 3, 4}},
        {"R 336 10 20", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(win::parse_dock(c.text), c.rect) << c.text;
}

class WindowJson : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/callwin-size.XXXXXX";
        folder_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the test reads it.
    void write(const std::string& text) { std::ofstream(folder_ / "window.json") << text; }
    std::string read() {
        std::ifstream f(folder_ / "window.json");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::filesystem::path folder_;
};

// Width and height stand or fall together: with a width of 199 the valid height of 900 is dropped
// as well, and the result is 960 by 640.
TEST_F(WindowJson, ReadsSizesOfTwoHundredOrMoreElseTheDefault) {
    struct Case {
        const char* text;
        double w, h;
    } cases[] = {
        {R"({"w":1200.6,"h":800})", 1200.6, 800}, {R"({"h":700,"w":500})", 500, 700},
        {R"({"w":200,"h":200})", 200, 200},       {R"({"w":199,"h":900})", 960, 640},
        {R"({"w":"1000","h":900})", 960, 640},    {R"({"w":1000})", 960, 640},
        {"[1000,900]", 960, 640},                 {"not json", 960, 640},
        {R"({"w":-1000,"h":900})", 960, 640},
    };
    for (auto& c : cases) {
        write(c.text);
        auto s = win::read_window_size(folder_);
        EXPECT_EQ(s.w, c.w) << c.text;
        EXPECT_EQ(s.h, c.h) << c.text;
    }
    std::filesystem::remove(folder_ / "window.json");
    EXPECT_EQ(win::read_window_size(folder_).w, 960);
}

// Halves round away from zero: 480.5 becomes 481, where rounding to even would give 480. Whole
// values keep their ".0", and no newline follows the closing brace.
TEST_F(WindowJson, WritesRoundedFloatsHeightFirst) {
    ASSERT_TRUE(win::write_window_size(folder_, {640, 480.5}));
    EXPECT_EQ(read(), R"({"h":481.0,"w":640.0})");
    ASSERT_TRUE(win::write_window_size(folder_, {1200.4, 799.5}));
    EXPECT_EQ(read(), R"({"h":800.0,"w":1200.0})");
    // A missing folder is not created; the write reports false.
    EXPECT_FALSE(win::write_window_size(folder_ / "missing", {640, 480}));
}

}  // namespace
