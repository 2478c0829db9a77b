// Speech to text, call minutes and a conversation's pictures (reduced by the shell) with real media: voices
// spoken by espeak-ng and packed by sox, sent by the peer (a second Matrix client) into an encrypted room of
// the test homeserver, fetched, decrypted and checked by the signed-in core, and handed to the fake AI server.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/callproto.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "files/media_win.hpp"
#include "live_core.hpp"

namespace drelt::core {
namespace {

namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Counts lines, not hits: a line that holds the part twice still adds one, so a result of 1 means
// exactly one journal line matched.
std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

// Points the core at the fake service for the whole life of a test. The address is set in the
// constructor, so it is already in force when SetUp and the test body run.
class AiMedia : public test::LiveCoreTest {
protected:
    AiMedia() : LiveCoreTest(2), service_("DRELT_SERVICE_URL", ts::fake_service()) {}

    void SetUp() override {
        // Both variables are required. A skip raised in SetUp also keeps the test body from
        // running, so without the servers the tests count as skipped, not failed.
        if (!std::getenv("DRELT_TEST_FAKE_AI") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake services (tests/env/session)";
    }

    // A spoken Ogg voice.
    fs::path voice(const std::string& name, const std::string& words) {
        // The words and both paths go into a shell command inside single quotes, so none of them
        // may contain a single quote. sox runs only if espeak-ng succeeded, and it takes the
        // output format from the .ogg ending.
        fs::path wav = dir_.path() / (name + ".wav"), ogg = dir_.path() / (name + ".ogg");
        std::string make = "espeak-ng -v ru -w '" + wav.string() + "' '" + words + "' && sox '" + wav.string() + "' '" +
                           ogg.string() + "'";
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The path is therefore returned even when the command failed.
        EXPECT_EQ(std::system(make.c_str()), 0) << make;
        return ogg;
    }

    // The media source of a file the peer sent (encrypted in an encrypted room).
    static json source_of(const json& sent) {
        // Yields an object with a single key: "file" when the upload was encrypted, otherwise
        // "url". The check comes first because reading a missing key from a const json is
        // undefined.
        const json& content = sent["content"];
        if (content.contains("file")) return json{{"file", content["file"]}};
        return json{{"url", content["url"]}};
    }

    // Asks the fake AI server for its request log of one user. Each test registers its own owner,
    // so filtering by user keeps other tests' requests out. A failed call gives a null json, which
    // counts as empty.
    json fake_requests(const std::string& user) {
        // Declared before the client, so the test certificate is in force both while the client is
        // built and while the request runs.
        test::ScopedEnv trust("DRELT_CA_FILE", ts::test_ca());
        auto client = lib::service_client(30s);
        std::string escaped;
        // Escapes just the two characters that frame a Matrix id: "@owner:host" becomes
        // "%40owner%3Ahost". Other characters pass unchanged, so an id needing more escaping would
        // spoil the query.
        for (char c : user) escaped += c == '@' ? std::string("%40") : c == ':' ? std::string("%3A") : std::string(1, c);
        auto reply = test::run((*client)->send({.url = ts::fake_ai() + "/test/requests?user=" + escaped}));
        return reply ? json::parse(reply->body, nullptr, false) : json();
    }

    // The answer of a task on the test's threads, for answers without a default value.
    template <typename T>
    T take(boost::asio::awaitable<T> task) {
        // Wraps the answer in an optional, which has a default value even where T has none. The
        // task is a parameter, not a capture, so it lives in the coroutine's own frame.
        auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        // Moves the answer out of a temporary that dies with this statement, which is why the
        // function returns by value.
        return std::move(*run(wrapped(std::move(task))));
    }

    test::ScopedEnv service_;
};

// Checks both ways through recognition with one core and one room: a clean voice is sent on and
// its text returned, then a file with a virus signature is refused before a request is made.
TEST_F(AiMedia, VoiceNotesAreRecognisedAndADangerousFileIsNot) {
    auto owner = ts::register_user("owner");
    auto core = new_core();
    ASSERT_TRUE(sign_in_as(core, owner));
    ts::Peer phone("bob");
    peer_login(phone, "bob");
    auto room = phone.must({{"cmd", "create_room"}, {"encrypted", true}, {"invite", {owner.user_id}}})["room_id"].get<std::string>();

    fs::path note = voice("note", "привет мир");
    auto sent = phone.must({{"cmd", "send_file"}, {"room", room}, {"path", note.string()}, {"mimetype", "audio/ogg"}});
    ASSERT_TRUE(sent["content"].contains("file")) << "the note is encrypted";
    // Marked just before the call, so that journal lines from sign-in and room setup are not
    // counted.
    auto mark = test::journal_mark();
    // The core gets only the media source, not the event or the room, so the test need not join
    // the room or wait for the message to arrive.
    auto text = take(brain::stt(core, source_of(sent)));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "привет мир");
    auto asked = fake_requests(owner.user_id);
    ASSERT_FALSE(asked.empty());
    // A reference into the log held by `asked`, whose last entry is taken as the request just
    // made. The log is also needed later for its size.
    const json& stt = asked.back();
    EXPECT_EQ(stt["path"], "/stt");
    EXPECT_EQ(stt["headers"]["content-type"], "audio/ogg");
    EXPECT_EQ(stt["headers"]["x-name"], "voice.ogg");
    EXPECT_EQ(stt["size"], fs::file_size(note));
    // The size is in whole kilobytes, rounded down by integer division. The length is in
    // characters, not bytes: "привет мир" has 10 characters but takes 19 bytes in UTF-8.
    EXPECT_EQ(count(test::journal_lines_since(mark), "расшифровка голосового: ogg, " + std::to_string(fs::file_size(note) / 1024) +
                                                         " КБ, 10 знаков"),
              1u);

    fs::path eicar = dir_.path() / "eicar.com";
    // The standard antivirus test string, joined from two literals so that this source file
    // doesn't hold the whole signature and set off a scanner itself.
    test::write_file(eicar, std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    // Declared as audio/ogg, like the real note, so the refusal has to come from the content and
    // not from the stated type.
    auto bad = phone.must({{"cmd", "send_file"}, {"room", room}, {"path", eicar.string()}, {"mimetype", "audio/ogg"}});
    mark = test::journal_mark();
    auto refused = take(brain::stt(core, source_of(bad)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "danger:Eicar-Test-Signature");
    EXPECT_EQ(count(test::journal_lines_since(mark), "расшифровка голосового"), 0u);
    // Compares with the log length taken after the first note: the same count means the refused
    // file caused no request.
    EXPECT_EQ(fake_requests(owner.user_id).size(), asked.size()) << "nothing dangerous reaches the AI server";
}

// Follows one recording from upload to saved minutes: the voices, then the list naming them, then
// the event carrying the list, then the build, and finally a repeat answered from disk.
TEST_F(AiMedia, MinutesOfATwoVoiceRecording) {
    auto owner = ts::register_user("owner");
    auto core = new_core();
    ASSERT_TRUE(sign_in_as(core, owner));
    ts::Peer phone("bob");
    peer_login(phone, "bob");
    auto room = phone.must({{"cmd", "create_room"}, {"encrypted", true}, {"invite", {owner.user_id}}})["room_id"].get<std::string>();

    fs::path anna = voice("anna", "добрый день"), boris = voice("boris", "здравствуйте все");
    auto first = phone.must({{"cmd", "send_file"}, {"room", room}, {"path", anna.string()}, {"mimetype", "audio/ogg"}});
    auto second = phone.must({{"cmd", "send_file"}, {"room", room}, {"path", boris.string()}, {"mimetype", "audio/ogg"}});
    // Pairs that begin with a string become object members, while number pairs such as {0, 2000}
    // stay arrays. The segments agree with the lengths: 0 to 2000 gives 2000, 2000 to 5000 gives
    // 3000. The second name is empty to bring out the fallback name.
    json list = {{"start", 1'700'000'000'000},
                 {"ms", 5000},
                 {"speakers",
                  {{{"name", "Аня"}, {"segs", {{0, 2000}}}, {"ms", 2000}, {"file", source_of(first)}, {"mime", "audio/ogg"}},
                   {{"name", ""}, {"segs", {{2000, 5000}}}, {"ms", 3000}, {"file", source_of(second)}, {"mime", "audio/ogg"}}}}};
    fs::path list_file = dir_.path() / "voices.json";
    test::write_file(list_file, list.dump());
    auto meta = phone.must({{"cmd", "send_file"}, {"room", room}, {"path", list_file.string()}, {"mimetype", "application/json"}});
    json rec = {{"meta", source_of(meta)}};
    json content = {{"msgtype", "m.audio"}, {"body", "Запись звонка"}, {"ru.dastrin.drelt.callrec", rec}};
    // Reuses the first voice's upload as the recording's own audio, copying whichever of the two
    // source keys it has.
    for (auto& [k, v] : first["content"].items())
        if (k == "file" || k == "url") content[k] = v;
    auto recording = phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"}, {"content", content}});
    const std::string event = recording["event_id"];

    std::mutex m;
    std::vector<std::string> steps;
    callproto::Step step = [&](const std::string& s) {
        // The callback may be called from a thread other than the test's, so the list is guarded.
        std::lock_guard lk(m);
        steps.push_back(s);
    };
    // `auto` makes a copy of the shared timing. It is put back straight after the call, before any
    // assertion can leave the test, so later tests don't inherit the short wait.
    auto saved = callproto::timing();
    callproto::timing().working = 50ms;
    auto mark = test::journal_mark();
    auto minutes = take(callproto::build_call_minutes(core, event, rec, source_of(first), "audio/ogg", step));
    callproto::timing() = saved;
    ASSERT_TRUE(minutes) << minutes.error().chain();
    // The speaker without a name is called by position, counted from 1, hence "Участник 2".
    EXPECT_EQ(*minutes, json({{"p", "**Итоги**\n- голосов: 2"}, {"t", "Аня: привет\nУчастник 2: привет"}}));
    // The order shows that voices are handled one at a time: the first is fetched and sent before
    // the second is fetched.
    EXPECT_EQ(steps, (std::vector<std::string>{"Готовлю запись…", "Отправляю мозгу…", "Скачиваю голоса: 1 из 2…",
                                               "Отправляю мозгу: 1 из 2…", "Скачиваю голоса: 2 из 2…",
                                               "Отправляю мозгу: 2 из 2…", "Слушаю голоса…"}));
    auto lines = test::journal_lines_since(mark);
    EXPECT_EQ(count(lines, "протокол записи: голосов 2, отдаю мозгу"), 1u);
    // Lengths are in characters: the minutes are 9 + 1 + 12 = 22 with the line break, the
    // transcript 11 + 1 + 18 = 30.
    EXPECT_EQ(count(lines, "протокол записи: готов, протокол 22 знаков, расшифровка 30"), 1u);

    json job_request, parts = json::array();
    for (const auto& r : fake_requests(owner.user_id)) {
        // Splits the log into the job itself and the POSTs below it; requests with other methods
        // under the same path are left out.
        if (r["path"] == "/callrec") job_request = r["json"];
        else if (r["method"] == "POST" && r["path"].get<std::string>().starts_with("/callrec/")) parts.push_back(r);
    }
    // Keys are compared in sorted order, as dump writes them. The job carries names and times
    // only: the voices' sources and types are absent, and their bytes follow in separate requests.
    EXPECT_EQ(job_request.dump(), R"({"ms":5000,"speakers":[{"ms":2000,"name":"Аня","segs":[[0,2000]]},)"
                                  R"({"ms":3000,"name":"Участник 2","segs":[[2000,5000]]}],"start":1700000000000})");
    // Two voices numbered from 0, then the closing "/go", which has to come after both.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0]["path"].get<std::string>().ends_with("/0"));
    EXPECT_EQ(parts[0]["size"], fs::file_size(anna));
    EXPECT_EQ(parts[0]["headers"]["content-type"], "audio/ogg");
    EXPECT_TRUE(parts[1]["path"].get<std::string>().ends_with("/1"));
    EXPECT_EQ(parts[1]["size"], fs::file_size(boris));
    EXPECT_TRUE(parts[2]["path"].get<std::string>().ends_with("/go"));

    // Saved: answered from the file, no request, no journal line; the job is gone, no ".part" stays.
    EXPECT_EQ(callproto::saved_state(event), *minutes);
    for (const auto& f : fs::directory_iterator(lib::data_dir() / "proto")) EXPECT_EQ(f.path().extension(), ".json");
    mark = test::journal_mark();
    // Called with an empty type and no step callback, since an answer read from the saved file
    // needs neither.
    auto again = take(callproto::build_call_minutes(core, event, rec, source_of(first), "", {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *minutes);
    EXPECT_TRUE(test::journal_lines_since(mark).empty());
}

// Scripts a picture on the fake server, lets the core fetch and reduce it, then measures the
// result with outside tools instead of the code under test.
TEST_F(AiMedia, APictureOfAConversationIsFittedInto1280) {
    auto owner = ts::register_user("owner");
    auto core = new_core();
    ASSERT_TRUE(sign_in_as(core, owner));
    struct Case {
        std::string size;
        int width, height;
    };
    // The large picture shrinks by 1280 / 4000 = 0.32, so 3000 becomes 960 and the proportions
    // hold. The small one already fits and must not be enlarged.
    for (const auto& c : std::vector<Case>{{"4000x3000", 1280, 960}, {"500x400", 500, 400}}) {
        SCOPED_TRACE(c.size);
        fs::path picture = dir_.path() / ("p" + c.size + ".jpg");
        std::string make = "convert -size " + c.size + " gradient:red-blue '" + picture.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
        std::string bytes = test::read_file(picture);
        {
            test::ScopedEnv trust("DRELT_CA_FILE", ts::test_ca());
            auto client = lib::service_client(30s);
            // The picture travels as base64 because raw bytes can't stand in a JSON string. The
            // script is tied to this user and must be in place before the core asks for the
            // picture.
            json body = {{"user", owner.user_id},
                         {"path", "/upload"},
                         {"answers", json::array({{{"base64", lib::base64(std::span<const std::uint8_t>(
                                                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))},
                                                   {"headers", {{"content-type", "image/jpeg"}}}}})}};
            ASSERT_TRUE(test::run((*client)->send({.method = "POST",
                                                   .url = ts::fake_ai() + "/test/script",
                                                   .headers = {"Content-Type: application/json"},
                                                   .body = body.dump()})));
        }
        // The core receives the reduction as a function, so the shell's real picture code is what
        // gets tested here.
        lib::ReducePicture reduce = [](std::span<const std::uint8_t> b) { return app::media_win::picture_webp(b); };
        boost::asio::thread_pool pool(1);
        auto url = take(talk::picture(*core, "a1", reduce, pool.get_executor()));
        ASSERT_TRUE(url) << url.error();
        // Checked before the prefix is cut off by its length, otherwise the rest would not be
        // plain base64.
        ASSERT_TRUE(url->starts_with("data:image/webp;base64,"));
        fs::path out = dir_.path() / "out.webp";
        std::string b64 = url->substr(std::string("data:image/webp;base64,").size());
        test::write_file(out.string() + ".b64", b64);
        std::string decode = "base64 -d '" + out.string() + ".b64' > '" + out.string() + "'";
        ASSERT_EQ(std::system(decode.c_str()), 0);
        // Each dimension goes to its own file, so each can be read back as a single number; stoi
        // stops at the trailing line break.
        std::string probe = "vipsheader -f width '" + out.string() + "' > '" + out.string() + ".w' && vipsheader -f height '" +
                            out.string() + "' > '" + out.string() + ".h'";
        ASSERT_EQ(std::system(probe.c_str()), 0);
        EXPECT_EQ(std::stoi(test::read_file(out.string() + ".w")), c.width);
        EXPECT_EQ(std::stoi(test::read_file(out.string() + ".h")), c.height);
    }
}

}  // namespace
}  // namespace drelt::core
