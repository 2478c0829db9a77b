// The rules of the AI features that need no server: the argument checks of the conversation commands,
// the audio containers of speech to text, the integer rule and the speakers of the minutes, the names
// and page marker of the feed pictures, gzip, and the minutes' files.
#include <gtest/gtest.h>
#include <zlib.h>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/callproto.hpp"
#include "drelt/core/ai/feed_img.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/state/core.hpp"
#include "support.hpp"

namespace drelt::core {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Packs a text into one gzip stream in memory with a single deflate call, so the tests can make
// the input that brain::gunzip has to unpack.
std::string gzip(std::string_view text) {
    z_stream s{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer; with plain
    // MAX_WBITS the result would be a zlib stream, not gzip.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this input, so the one Z_FINISH call below can
    // complete without the buffer growing.
    std::string out(deflateBound(&s, text.size()) + 32, '\0');
    // next_in is declared without const by default, hence the cast; deflate only reads from it.
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // Cut to the bytes really written, or the spare zeros of the buffer would follow the gzip
    // trailer.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(TalkRules, ConversationIds) {
    struct Case {
        std::string chat;
        bool ok;
    };
    // The length runs from 1 to 79 bytes, with the cases on both sides of the upper edge. Hyphens
    // pass, while underscores, slashes, blanks and Cyrillic letters do not, so a letter has to be
    // an ASCII one.
    for (const auto& c : std::vector<Case>{
             {"new", true},
             {"c-1", true},
             {std::string(79, 'a'), true},
             {std::string(80, 'a'), false},
             {"", false},
             {"a_b", false},
             {"беседа", false},
             {"a/b", false},
             {"a b", false},
         })
        EXPECT_EQ(talk::chat_id_ok(c.chat), c.ok) << c.chat;
}

TEST(TalkRules, TheQuestionKeepsItsTextAndNamesBaseOnlyWhenTrue) {
    // The blanks around the question go out untouched, and "base" is left out when false rather
    // than sent as false. The objects keep their keys sorted, which is why the message can be
    // compared as text.
    EXPECT_EQ(talk::ask_message(7, "new", "  слово  ", false).dump(),
              R"({"chat":"new","files":[],"id":7,"t":"ask","text":"  слово  "})");
    // The id is the largest 64-bit unsigned value: through a signed type it would print as -1, and
    // through a double it would lose its last digits.
    EXPECT_EQ(talk::ask_message(18446744073709551615ull, "c1", "x", true).dump(),
              R"({"base":true,"chat":"c1","files":[],"id":18446744073709551615,"t":"ask","text":"x"})");
}

TEST(TalkRules, MalformedQuestionsNeverTouchTheSocket) {
    // No account, no server: a check that let the question through would fail otherwise.
    auto core = Core::create({});
    struct Case {
        std::string chat, text, error;
    };
    // The blank question holds a no-break space and an ideographic space besides the ASCII ones,
    // so a trim that knows only ASCII whitespace would let it through.
    for (const auto& c : std::vector<Case>{
             {std::string(80, 'a'), "hi", "неверная беседа"},
             {"a_b", "hi", "неверная беседа"},
             {"чат", "hi", "неверная беседа"},
             {"new", " \n\t \u00a0\u3000", "пустой вопрос"},
             {"new", "", "пустой вопрос"},
         }) {
        auto asked = test::run(talk::ask(*core, 1, c.chat, c.text, false));
        ASSERT_FALSE(asked) << c.chat;
        // This core has no account, so an error about the argument, and not not_signed_in, also
        // shows that the argument checks run before the account check.
        EXPECT_EQ(asked.error(), c.error) << c.chat;
    }
    // A well-formed one goes as far as the gate.
    auto asked = test::run(talk::ask(*core, 1, "new", " a ", false));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), not_signed_in);
}

TEST(SttRules, ContainersByLeadingBytes) {
    struct Case {
        std::string bytes;
        brain::AudioKind kind;
    };
    // An MP3 frame needs 0xFF and then a byte with its top three bits set: 0xE0 has them, 0xDF
    // (binary 11011111) does not. Whatever is not recognised, down to empty input, falls back to
    // audio/mp4. The last case passes its length, 4 + 7 = 11, because it begins with NUL bytes and
    // would otherwise become an empty string; its literal is split so that the "f" is not read as
    // part of the hex escape.
    for (const auto& c : std::vector<Case>{
             {"OggS\x00\x02", {"audio/ogg", "ogg"}},
             {"RIFF....WAVE", {"audio/wav", "wav"}},
             {"ID3", {"audio/mpeg", "mp3"}},
             {"ID3\x04", {"audio/mpeg", "mp3"}},
             {"\xFF\xFB", {"audio/mpeg", "mp3"}},
             {"\xFF\xE0", {"audio/mpeg", "mp3"}},
             {"\xFF\xDF", {"audio/mp4", "m4a"}},
             {"\x1A\x45\xDF\xA3....", {"audio/webm", "webm"}},
             {"Ogg", {"audio/mp4", "m4a"}},
             {"x", {"audio/mp4", "m4a"}},
             {"", {"audio/mp4", "m4a"}},
             {std::string("\0\0\0\x20" "ftypM4A", 11), {"audio/mp4", "m4a"}},
         })
        EXPECT_EQ(brain::audio_kind(c.bytes), c.kind) << c.bytes.size() << " bytes";
}

TEST(MinutesRules, IntegerRule) {
    // The edges of a signed 64-bit integer: "f" and "j" are the largest and smallest that fit, "g"
    // is one past the largest, and "e" is the unsigned maximum. The parser stores "f" as an
    // unsigned number, so the rule has to go by value and not by the stored sign type.
    json list = json::parse(R"({"a":5,"b":-5,"c":1.5,"d":"7","e":18446744073709551615,"f":9223372036854775807,
                                "g":9223372036854775808,"h":null,"i":true,"j":-9223372036854775808})");
    struct Case {
        const char* key;
        std::int64_t value;
    };
    // What is not an integer in range reads as 0 and is never rounded, clamped or converted: 1.5
    // does not become 1, "7" does not become 7, and true does not become 1.
    for (const auto& c : std::vector<Case>{{"a", 5},
                                           {"b", -5},
                                           {"c", 0},
                                           {"d", 0},
                                           {"e", 0},
                                           {"f", INT64_MAX},
                                           {"g", 0},
                                           {"h", 0},
                                           {"i", 0},
                                           {"j", INT64_MIN},
                                           {"absent", 0}})
        EXPECT_EQ(callproto::integer(list, c.key), c.value) << c.key;
    // A list that is no object also answers 0, where a plain keyed lookup on an array would throw.
    EXPECT_EQ(callproto::integer(json::array({1}), "a"), 0);
}

TEST(MinutesRules, SpeakersByPositionWithTheirSegmentsUnchanged) {
    // The last entry is not even an object, yet it still has to keep its place, because a speaker
    // is known by position.
    json entries = json::parse(R"([
        {"name":"Аня","segs":[[0,10],[20,30]],"ms":3000,"file":{"url":"mxc://x/1"},"mime":"audio/ogg"},
        {"name":"","ms":1.5},
        {"segs":{"any":"thing"},"ms":-5},
        7
    ])");
    // Only ms, name and segs are carried over; file and mime are dropped. An empty or absent name
    // becomes a numbered one, counted from 1, so the second entry is "Участник 2". The segments
    // pass through in whatever shape they came, or as null when absent, while ms follows the
    // integer rule: 1.5 gives 0 and -5 stays.
    EXPECT_EQ(callproto::speakers_from_list(entries).dump(),
              R"([{"ms":3000,"name":"Аня","segs":[[0,10],[20,30]]},)"
              R"({"ms":0,"name":"Участник 2","segs":null},)"
              R"({"ms":-5,"name":"Участник 3","segs":{"any":"thing"}},)"
              R"({"ms":0,"name":"Участник 4","segs":null}])");
}

TEST(MinutesRules, AnswerCheck) {
    struct Case {
        long status;
        json body;
        bool ok;
        std::string error;
    };
    // A redirect counts as a failure just like 4xx and 5xx. The body's "error" is used whenever it
    // is a string, even an empty one; with no body, or with a number there, the message is built
    // from the status.
    for (const auto& c : std::vector<Case>{
             {200, json{{"id", "x"}}, true, ""},
             {204, nullptr, true, ""},
             {500, json{{"error", "x"}}, false, "x"},
             {400, json{{"error", ""}}, false, ""},
             {500, nullptr, false, "Мозг ответил 500."},
             {404, json{{"error", 5}}, false, "Мозг ответил 404."},
             {302, nullptr, false, "Мозг ответил 302."},
         }) {
        auto r = callproto::ok_answer(c.status, c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.status;
        // Only a failure carries an error text, so the empty text in the good rows is never
        // compared.
        if (!r) {
            EXPECT_EQ(r.error(), c.error) << c.status;
        }
    }
}

TEST(MinutesRules, FilesOfARecording) {
    test::TempDir dir;
    // The saved files live under the data folder, so this sends them to the scratch one. It is
    // declared after dir and is therefore destroyed before it.
    test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    const std::string event = "$x1";
    // The key is the event id in hex, byte by byte: "$" is 24, "x" is 78 and "1" is 31. That makes
    // any id usable as a file name.
    EXPECT_EQ(callproto::event_key(event), "247831");
    EXPECT_EQ(callproto::saved_state(event), json(nullptr));

    // A job id with blanks around it is that id; an empty file is no job.
    ASSERT_TRUE(callproto::save_atomically(callproto::saved_path(event, "job"), " 0123456789abcdef01\n"));
    EXPECT_EQ(callproto::read_job(event), "0123456789abcdef01");
    // With a job but no minutes yet, the state says only that a job exists and does not give its
    // id.
    EXPECT_EQ(callproto::saved_state(event), json::parse(R"({"job":true})"));
    ASSERT_TRUE(callproto::save_atomically(callproto::saved_path(event, "job"), " \n"));
    EXPECT_EQ(callproto::read_job(event), std::nullopt);

    // Minutes that are not JSON are no minutes; any JSON value is answered as it stands.
    ASSERT_TRUE(callproto::save_atomically(callproto::saved_path(event, "json"), "not json"));
    // The job file holds only blanks by now, so null here means that neither the minutes nor a job
    // was found.
    EXPECT_EQ(callproto::saved_state(event), json(nullptr));
    ASSERT_TRUE(callproto::save_atomically(callproto::saved_path(event, "json"), "[1,2]"));
    EXPECT_EQ(callproto::saved_state(event), json::parse("[1,2]"));
    // The four saves above must leave no temporary file behind.
    for (const auto& entry : fs::directory_iterator(dir.path() / "drelt" / "proto"))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST(FeedRules, PictureAndChannelNames) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Names run up to 119 bytes. Two dots inside a name are fine, but a leading dot is not, which
    // also shuts out "." and "..".
    for (const auto& c : std::vector<Case>{{"a.jpg", true},
                                           {"a..b", true},
                                           {std::string(119, 'a'), true},
                                           {std::string(120, 'a'), false},
                                           {"", false},
                                           {".a", false},
                                           {"a/b", false},
                                           {"a b", false},
                                           {"ä.jpg", false}})
        EXPECT_EQ(feed::picture_name_ok(c.name), c.ok) << c.name;
    // Channel names take 4 to 32 characters, with underscores but no hyphens. The Cyrillic case is
    // 8 bytes long in UTF-8, so it fails on its letters and not on its length.
    for (const auto& c : std::vector<Case>{{"abcd", true},
                                           {std::string(32, 'a'), true},
                                           {"a_b1", true},
                                           {"abc", false},
                                           {std::string(33, 'a'), false},
                                           {"ab-cd", false},
                                           {"абвг", false}})
        EXPECT_EQ(feed::channel_name_ok(c.name), c.ok) << c.name;
}

TEST(FeedRules, PictureAddressOfAChannelPage) {
    // The marker is the text that stands right before the address, so each page below is built by
    // joining the two.
    const std::string m = std::string(feed::og_marker);
    struct Case {
        std::string page;
        std::optional<std::string> address;
    };
    for (const auto& c : std::vector<Case>{
             {"<head>" + m + "https://cdn.example/a.jpg\"></head>", "https://cdn.example/a.jpg"},
             {m + "https://c/x?a=1&amp;b=2\">", "https://c/x?a=1&amp;b=2"},
             {m + "http://cdn.example/a.jpg\">", std::nullopt},
             {m + "https:/\">", std::nullopt},
             {m + "https://\">", "https://"},
             {m + "https://a", "https://a"},
             {m + "https://a/b" + m + "https://c\"", "https://a/b"},
             {R"(<meta content="https://a/b.jpg" property="og:image">)", std::nullopt},
             {R"(<META PROPERTY="og:image" CONTENT="https://a/b.jpg">)", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(feed::og_image(c.page), c.address) << c.page;
}

// A small answer may unpack to gigabytes: unpacking stops at its limit, with the limit in the cause.
TEST(HostileGunzip, StopsPastItsLimit) {
    const std::string zeros(3u << 20, '\0');
    const std::string packed = gzip(zeros);
    // The packed form has to be far below the limit, so that only the unpacked size can trip it.
    ASSERT_LT(packed.size(), 64u << 10);
    auto cut = brain::gunzip(packed, 2u << 20);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "распакованный ответ больше 2 МБ");
    // The limit is inclusive: exactly 3 MiB of output under a 3 MiB limit still unpacks.
    auto whole = brain::gunzip(packed, 3u << 20);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), zeros.size());
}

TEST(BrainRules, GzipUnpacks) {
    std::string text = R"({"posts":[)" + std::string(100000, ' ') + "]}";
    auto unpacked = brain::gunzip(gzip(text));
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(*unpacked, text);
    std::string packed = gzip(text);
    // A stream cut in half must fail and not return the part that could be unpacked.
    EXPECT_FALSE(brain::gunzip(packed.substr(0, packed.size() / 2)));
    EXPECT_FALSE(brain::gunzip("not gzip at all"));
    // Empty input is an error too, not an empty text.
    EXPECT_FALSE(brain::gunzip(""));
}

}  // namespace
}  // namespace drelt::core
