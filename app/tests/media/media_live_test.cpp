// The media commands against the test homeserver, the peer and the stand-in helper service: what the
// peer sends is fetched, decrypted, checked and answered as data URLs; a threat is refused; photos sent
// from the shell reach the peer as one gallery.
#include <gtest/gtest.h>

#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/media/media_library.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "commands/dispatcher.hpp"
#include "files/main_open.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"
#include "live_core.hpp"
#include "pictures.hpp"
#include "shell_live.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::app {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using core::test::ScopedEnv;

// The standard antivirus test string, joined at run time from pieces of 28 and 40 characters, so
// the unbroken text does not occur in this source. The sum, 68, is the size that the open_file
// call below passes.
std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

using test::Answered;

// Joins two users: me_ is signed in to the shell's core and runs the commands, bob_ is driven
// through the peer and sends or receives. Tests get a shared room from room_with_peer, pass files
// one way through send_from_peer, and read the outcome from command answers, the journal, the
// named events or the peer.
class MediaLive : public test::ShellLiveTest {
protected:
    // The order matters: the core must exist before sign_in, and sign_in must succeed before the
    // account is asked for. bob_ is registered and logged in last, so a failed start on this side
    // never leaves tests waiting for the peer.
    void SetUp() override {
        if (!make_core()) GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        me_ = ts::register_user("md");
        sign_in(me_);
        // A fatal assertion inside sign_in returns from sign_in only, not from SetUp. Without this
        // check the code below would go on with a core that has no client.
        if (HasFatalFailure()) return;
        // The core comes in as a parameter, not a capture, so the coroutine frame keeps its own
        // shared pointer across the suspension.
        auto get = [](std::shared_ptr<core::Core> c) -> asio::awaitable<std::shared_ptr<core::MatrixAccount>> {
            co_return std::dynamic_pointer_cast<core::MatrixAccount>(*(co_await c->client()));
        };
        account_ = run(get(core_));
        // The dynamic cast gives null when the core's client is not a Matrix account. Stopping
        // here keeps the helpers below from calling through an empty pointer.
        ASSERT_TRUE(account_);
        peer_ = std::make_unique<ts::Peer>("media");
        bob_ = ts::register_user("mdb");
        peer_->must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob_.localpart},
                     {"password", bob_.password}});
    }

    void two_photos_as_one_gallery(bool encrypted);

    // Returns a room that both sides are in. The peer creates it and invites me_, then the join
    // goes out as a plain API request on the core's own account, not through a shell command.
    std::string room_with_peer(bool encrypted) {
        const std::string room = peer_->must({{"cmd", "create_room"},
                                              {"name", encrypted ? "Шифр" : "Открыто"},
                                              {"invite", {me_.user_id}},
                                              {"encrypted", encrypted}})["room_id"];
        matrix::api::ApiRequest r;
        r.method = "POST";
        r.path = "/_matrix/client/v3/join/" + room;
        r.body = json::object();
        auto join = [](std::shared_ptr<core::MatrixAccount> a, matrix::api::ApiRequest q) -> asio::awaitable<bool> {
            co_return (co_await a->mx()->call(q)).ok();
        };
        EXPECT_TRUE(run(join(account_, r)));
        // A successful join only means that the server accepted it. The room enters the core's
        // state later, and a test that went on at once could open or use a room the core does not
        // know yet. A timeout is recorded as a failure, but the id is still returned.
        EXPECT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return true;
            return false;
        }));
        return room;
    }

    // What the peer's message says about its file: the media source as a timeline item carries it.
    json send_from_peer(const std::string& room, const std::string& name, const std::string& bytes,
                        const std::string& mime) {
        // The prefix keeps the peer's input apart from files a test writes in the same folder:
        // photo.png made by the test and peer-photo.png sent by the peer can stand side by side.
        fs::path file = dir_.path() / ("peer-" + name);
        core::test::write_file(file, bytes);
        json sent = peer_->must({{"cmd", "send_file"}, {"room", room}, {"path", file.string()}, {"name", name},
                                 {"mimetype", mime}});
        // In an encrypted room the peer's own copy of the content is not trusted as the answer. It
        // is replaced by what this session decrypts from the server, so the file keys used later
        // are those that really travelled. If that fails, the content is an empty object and the
        // result is a null url, after the failure was recorded.
        json content = sent["content"];
        if (content.contains("file")) content = decrypted_content(room, sent["event_id"]);
        if (content.contains("file")) return json{{"file", content["file"]}};
        return json{{"url", content["url"]}};
    }

    // The message as this session reads it: fetched from the server and decrypted by its own machine,
    // once the peer's room key has arrived.
    json decrypted_content(const std::string& room, const std::string& event_id) {
        matrix::api::ApiRequest r;
        r.path = matrix::api::path("/_matrix/client/v3/rooms/", matrix::api::Segment{room}, "/event/",
                                   matrix::api::Segment{event_id});
        auto get = [](std::shared_ptr<core::MatrixAccount> a, matrix::api::ApiRequest q) -> asio::awaitable<json> {
            auto got = co_await a->mx()->call(q);
            co_return got ? *got : json();
        };
        // Up to 120 rounds with a pause of 250 ms, so at least 30 seconds before giving up. The
        // event is fetched anew each round; a failed request gives a null json, which fails
        // is_object and simply costs one round.
        for (int i = 0; i < 120; ++i) {
            json event = run(get(account_, r));
            // The encryption machine may be absent, so the pointer is tested along with the event.
            // An undecryptable event is no error here, since the room key can arrive after the
            // message.
            if (auto e2ee = account_->e2ee(); e2ee && event.is_object())
                if (auto plain = e2ee->decrypt(room, event)) return plain->event["content"];
            std::this_thread::sleep_for(250ms);
        }
        ADD_FAILURE() << "the peer's message did not decrypt here";
        return json::object();
    }

    // A fetch's bytes, or its error text; ok tells which.
    struct Got {
        bool ok = false;
        std::string text;
    };
    // Runs a fetch to its end and flattens the result into one string plus a flag, so an assertion
    // can print the text whether it holds bytes or an error.
    Got got(asio::awaitable<Result<std::string, std::string>> task) {
        auto wrapped = [](asio::awaitable<Result<std::string, std::string>> t) -> asio::awaitable<Got> {
            // An awaitable can only be moved, and it can be awaited once. The task is therefore
            // moved at every hand-over, from the caller down to this line.
            auto r = co_await std::move(t);
            co_return r ? Got{true, *r} : Got{false, r.error()};
        };
        return run(wrapped(std::move(task)));
    }

    // me_ owns the shell's session, bob_ the peer's. Their tokens are also used for direct profile
    // requests, which go round both the shell and the peer.
    ts::Account me_, bob_;
    std::shared_ptr<core::MatrixAccount> account_;
    std::unique_ptr<ts::Peer> peer_;
};

TEST_F(MediaLive, PhotoFileAndVoiceNoteFromThePeerArriveWholeInPlainAndEncryptedRooms) {
    fs::path png = dir_.path() / "photo.png";
    // Wider than the chat limit of 1280 on purpose: 1600 x 1000 scaled by 0.8 gives the 1280 x 800
    // checked below, so a picture passed through unchanged would fail.
    test::make_png(png, 1600, 1000);
    const std::string photo = test::read_bytes(png);
    // 9 + 300,000 + 7 bytes, so 300,016 in all, against 5,004 for the voice note.
    const std::string pdf = "%PDF-1.4\n" + std::string(300'000, 'x') + "\n%%EOF\n";
    const std::string voice = std::string("OggS") + std::string(5000, '\x01');

    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted room" : "plain room");
        const std::string room = room_with_peer(encrypted);
        json photo_src = send_from_peer(room, "photo.png", photo, "image/png");
        json file_src = send_from_peer(room, "report.pdf", pdf, "application/pdf");
        json voice_src = send_from_peer(room, "voice.ogg", voice, "audio/ogg");
        // The two rooms give sources of different shape: a "file" object with the keys in the
        // encrypted one, a bare "url" in the plain one. The commands below must accept both
        // without being told which it is.
        EXPECT_EQ(photo_src.contains("file"), encrypted);

        Answered shown = invoke("chat_photo", {{"src", photo_src}});
        ASSERT_TRUE(shown.ok) << shown.value;
        std::string type;
        // The photo is re-encoded for display, so it is judged by its type and dimensions and not
        // compared with the bytes that were sent.
        std::string webp = test::data_url_bytes(shown.value.get<std::string>(), &type);
        EXPECT_EQ(type, "image/webp");
        auto look = test::look_at(webp);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->width, 1280);
        EXPECT_EQ(look->height, 800);

        Answered heard = invoke("voice_file", {{"src", voice_src}});
        ASSERT_TRUE(heard.ok) << heard.value;
        // Unlike the photo, a voice note must come back byte for byte, under the type the peer
        // gave it.
        EXPECT_EQ(test::data_url_bytes(heard.value.get<std::string>(), &type), voice);
        EXPECT_EQ(type, "audio/ogg");

        // A file to open or save is streamed to disk in parts with progress, decrypted there.
        auto use = run(core::lib::media_use(core_));
        // Each round writes to its own name, so the encrypted round cannot pass on the file left
        // by the plain one.
        fs::path into = dir_.path() / (encrypted ? "got-enc.pdf" : "got.pdf");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
        // Collects every progress call by reference, so steps has to outlive the download. The
        // last pair is compared further down.
        core::lib::FetchProgressFn progress = [&](std::uint64_t got, std::uint64_t total) {
            steps.emplace_back(got, total);
        };
        auto fetched = run_error(core::lib::download_file_to(use.ctx, file_src, core::lib::MediaOrigin::received,
                                                             into, progress));
        ASSERT_FALSE(fetched) << *fetched;
        // In parts, on the Matrix client's own connection and trust, with no fallback to the library's road.
        EXPECT_NE(journal_text().find("файл частями: длина от сервера"), std::string::npos);
        EXPECT_EQ(journal_text().find("частями не пришла"), std::string::npos) << journal_text();
        EXPECT_EQ(test::read_bytes(into), pdf);
        // Exactly read and write for the owner: the mask takes in all nine permission bits, so a
        // bit for the group or others fails as well as a missing one.
        EXPECT_EQ(fs::status(into).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_FALSE(steps.empty());
        // The final report must have received equal to total, otherwise a progress bar would stop
        // short of full although the file is whole.
        EXPECT_EQ(steps.back().first, steps.back().second);
    }
}

// An encrypted room is used, so the verdict concerns the decrypted content: the server only holds
// ciphertext, in which the signature could not be found.
TEST_F(MediaLive, ThreatIsRefusedAndItsVerdictIsKeptInScanJson) {
    const std::string room = room_with_peer(true);
    json src = send_from_peer(room, "eicar.com.txt", eicar(), "text/plain");
    json clean = send_from_peer(room, "notes.txt", "просто текст", "text/plain");

    // The command is given the harmless name notes.txt for the bad source, so the refusal cannot
    // rest on the name passed in.
    Answered refused = invoke("open_file", {{"src", src}, {"name", "notes.txt"}, {"key", src.dump()}, {"size", 68}});
    ASSERT_FALSE(refused.ok);
    // The error is machine-readable: the prefix "danger:" followed by the signature's name. The
    // photo command below must give the same text for the same source, although it would otherwise
    // report a picture that did not arrive.
    EXPECT_EQ(refused.value, "danger:Eicar-Test-Signature");
    Answered photo = invoke("chat_photo", {{"src", src}});
    ASSERT_FALSE(photo.ok);
    EXPECT_EQ(photo.value, "danger:Eicar-Test-Signature");
    // A refused file must leave nothing in the folder that open_file would use for this source.
    EXPECT_FALSE(fs::exists(dir_.path() / "drelt" / "cache" / "open" / main::cache_folder_name(src)));

    auto use = run(core::lib::media_use(core_));
    // Fetching the clean file gives it a verdict too, which the checks of scan.json and the repeat
    // without the service both need.
    auto bytes = got(core::lib::fetch_file(use.ctx, clean, core::lib::MediaOrigin::received));
    ASSERT_TRUE(bytes.ok) << bytes.text;

    json kept = json::parse(core::test::read_file(dir_.path() / "drelt" / "scan.json"));
    // Verdicts are keyed by the media address. In an encrypted room it sits inside the "file"
    // object, not at the top of the source.
    const std::string bad_key = src["file"]["url"], good_key = clean["file"]["url"];
    ASSERT_TRUE(kept.contains(bad_key));
    EXPECT_NE(kept[bad_key].get<std::string>().find(" bad:Eicar-Test-Signature"), std::string::npos);
    ASSERT_TRUE(kept.contains(good_key));
    // A stored value is some leading text, a space, then "ok" or "bad:" with the signature.
    // Cutting at the first space compares the verdict alone and leaves the leading part open.
    EXPECT_EQ(kept[good_key].get<std::string>().substr(kept[good_key].get<std::string>().find(' ')), " ok");

    // The service gone, the second look is the cache's: the threat is still refused, the clean file shown,
    // and nobody was asked (no "не проверено" line).
    ScopedEnv gone("DRELT_SERVICE_URL", "https://127.0.0.1:9");
    // The voice road is taken this time, though the verdict came from open_file and chat_photo.
    // One stored verdict must serve every way of fetching the same source.
    auto again = got(core::lib::fetch_voice(use.ctx, src, core::lib::MediaOrigin::received));
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.text, "danger:Eicar-Test-Signature");
    auto clean_again = got(core::lib::fetch_file(use.ctx, clean, core::lib::MediaOrigin::received));
    ASSERT_TRUE(clean_again.ok) << clean_again.text;
    EXPECT_EQ(clean_again.text, "просто текст");
    EXPECT_EQ(journal_text().find("не проверено"), std::string::npos);
}

// The service being out of reach must not cost the user the file: it is delivered with a journal
// line, and nothing is stored that could later pass for a verdict.
TEST_F(MediaLive, ServiceDownStillDeliversAndAsksAgainOnlyAfterThePause) {
    const std::string room = room_with_peer(false);
    json src = send_from_peer(room, "doc.txt", "содержимое", "text/plain");
    // Set before the first fetch, so no verdict for this source can exist yet. The guard holds for
    // the rest of the test, second fetch included.
    ScopedEnv gone("DRELT_SERVICE_URL", "https://127.0.0.1:9");
    auto use = run(core::lib::media_use(core_));
    auto first = got(core::lib::fetch_file(use.ctx, src, core::lib::MediaOrigin::received));
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, "содержимое");
    std::string text = journal_text();
    EXPECT_NE(text.find("не проверено: "), std::string::npos);
    const auto lines = [](const std::string& t) {
        std::size_t n = 0;
        // Counts occurrences by restarting the search one byte after the last hit. The loop ends
        // when find returns npos.
        for (std::size_t at = t.find("не проверено"); at != std::string::npos; at = t.find("не проверено", at + 1)) ++n;
        return n;
    };
    // The count after the first fetch is the baseline, so the test does not depend on how many
    // lines a single attempt writes. Only growth during the second fetch would fail it.
    const std::size_t asked = lines(text);
    auto second = got(core::lib::fetch_file(use.ctx, src, core::lib::MediaOrigin::received));
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(lines(journal_text()), asked) << "within 10 minutes the service is not asked again";
    EXPECT_FALSE(fs::exists(dir_.path() / "drelt" / "scan.json")) << "an unknown verdict is never stored";
}

TEST_F(MediaLive, FacesAndAvatarsAreSmallPicturesOrNothing) {
    const std::string room = room_with_peer(false);
    fs::path png = dir_.path() / "face.png";
    test::make_png(png, 400, 300);
    json sent = peer_->must({{"cmd", "send_file"}, {"room", room}, {"path", png.string()}, {"mimetype", "image/png"}});
    // The room is plain, so the upload has a bare address. It is reused as a profile picture,
    // first for bob_ and then for carol.
    const std::string mxc = sent["content"]["url"];
    ts::HttpOptions put;
    put.method = "PUT";
    put.token = bob_.access_token;
    put.body = json{{"avatar_url", mxc}}.dump();
    // The avatar is set over the API with bob_'s own token, without help from the peer or the
    // shell, so the shell can learn of it only from the server.
    ASSERT_EQ(ts::http(ts::homeserver() + "/_matrix/client/v3/profile/" + ts::url_escape(bob_.user_id) + "/avatar_url",
                       put)
                  .status,
              200);

    // A member's picture is read from the open chat's member record: without an open chat there is none.
    Answered closed = invoke("face", {{"user", bob_.user_id}});
    ASSERT_FALSE(closed.ok);
    EXPECT_EQ(closed.value, "Чат не открыт.");
    ASSERT_FALSE(run_error(core::lib::open_chat(core_, room)));
    // The new picture reaches the member record with sync.
    Answered face;
    // A null answer means that the member record has no picture yet, so it counts as not ready.
    // face is captured by reference: the last answer is printed on failure and used after success.
    ASSERT_TRUE(eventually([&] {
        face = invoke("face", {{"user", bob_.user_id}});
        return face.ok && face.value.is_string();
    })) << face.value;
    std::string type;
    auto look = test::look_at(test::data_url_bytes(face.value.get<std::string>(), &type));
    ASSERT_TRUE(look);
    // The limit is 192 pixels and the source is 400 wide, so the full picture would be caught
    // here.
    EXPECT_LE(look->width, 96 * 2) << "a thumbnail, not the whole picture";
    // Looking up by user and by address must end in the same data URL, character for character.
    EXPECT_EQ(invoke("avatar", {{"mxc", mxc}}).value, face.value);

    // No picture, or not in this chat though the account has one: null.
    const auto carol = ts::register_user("mdc");
    // Copies method and body and changes only the token, so carol gets the very same picture. A
    // null answer for her can then only come from her not being in this chat.
    ts::HttpOptions own = put;
    own.token = carol.access_token;
    ASSERT_EQ(ts::http(ts::homeserver() + "/_matrix/client/v3/profile/" + ts::url_escape(carol.user_id) +
                           "/avatar_url",
                       own)
                  .status,
              200);
    // Two different reasons for null: me_ is in the chat without a picture, carol has one but is
    // not in the chat. Neither counts as an error, so ok stays true.
    for (const std::string& user : {me_.user_id, carol.user_id}) {
        Answered none = invoke("face", {{"user", user}});
        ASSERT_TRUE(none.ok) << none.value;
        EXPECT_TRUE(none.value.is_null()) << user;
    }
    // A text that is no user id is an error, unlike a user without a picture.
    EXPECT_FALSE(invoke("face", {{"user", "не пользователь"}}).ok);
    // With the chat closed, the next answer must still be about the picture and not the "Чат не
    // открыт." that face gives.
    run(core::lib::close_chat(core_));
    Answered bad = invoke("avatar", {{"mxc", "mxc://hs/../x"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "фото не пришло");
}

TEST_F(MediaLive, PlaceholderOfAReceivedMessageIsNeverFetched) {
    json src = {{"url", "mxc://send-queue.localhost/txn123-0"}};
    Answered shown = invoke("chat_photo", {{"src", src}});
    ASSERT_FALSE(shown.ok);
    EXPECT_EQ(shown.value, "картинка не пришла");
    // A media id with path steps in it gets the same answer as the placeholder above.
    Answered bad = invoke("chat_photo", {{"src", {{"url", "mxc://evil.example/../../_synapse/admin"}}}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "картинка не пришла");
}

// Two photos sent from the shell into a plain or an encrypted room, as the peer receives them.
void MediaLive::two_photos_as_one_gallery(bool encrypted) {
    const std::string room = room_with_peer(encrypted);
    // send_photos takes no room argument, so the photos go to the chat that is open. It has to be
    // opened before the command.
    auto open = core::lib::open_chat(core_, room);
    ASSERT_FALSE(run_error(std::move(open)));
    fs::path a = dir_.path() / "a.jpg", b = dir_.path() / "b.png";
    // Over the sending limit of 2560, while the second photo at 800 x 600 is under it, so one
    // gallery holds a reduced and an unreduced picture.
    test::make_jpeg(a, 3000, 2000);
    test::make_png(b, 800, 600);
    produced::add(a);  // as the photo dialog would
    produced::add(b);
    // Taken before sending. The wait below looks for events since this point; a mark taken
    // afterwards could already lie behind the message and the wait would time out.
    const json mark = peer_->must({{"cmd", "mark"}});

    Answered sent = invoke("send_photos", {{"paths", {a.string(), "file://" + b.string()}},
                                           {"raw", false},
                                           {"text", "Две фотографии"},
                                           {"html", nullptr},
                                           {"job", "job-7"}});
    ASSERT_TRUE(sent.ok) << sent.value;
    // Compares the raw text and not the parsed value, so the order of the keys and the absence of
    // spaces are fixed as well.
    EXPECT_EQ(sent.raw, R"({"sent":2,"total":2,"blocked":[]})");

    json arrived = peer_->must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                            {"sender", me_.user_id}, {"since", mark["seq"]}, {"timeout_ms", 60000}});
    const json& content = arrived["event"]["content"];
    ASSERT_EQ(content["msgtype"], "dm.diviridu.gallery") << content;
    EXPECT_EQ(content["body"], "Две фотографии");
    ASSERT_EQ(content["itemtypes"].size(), 2u);
    // 2560 / 3000 applied to 2000 gives 1706.67, rounded to 1707. The second photo keeps 800 x
    // 600.
    const auto fitted = media_win::fit_into({3000, 2000}, 2560);
    const std::pair<int, int> sizes[] = {{static_cast<int>(fitted.width), static_cast<int>(fitted.height)}, {800, 600}};
    for (int i = 0; i < 2; ++i) {
        const json& item = content["itemtypes"][i];
        EXPECT_EQ(item["itemtype"], "m.image");
        EXPECT_EQ(item["info"]["mimetype"], "image/webp");
        EXPECT_EQ(item["info"]["w"], sizes[i].first);
        EXPECT_EQ(item["info"]["h"], sizes[i].second);
        fs::path copy = dir_.path() / ("peer-got-" + std::to_string(i));
        // The peer may leave the flag out for a plain event, so a missing one is read as false.
        EXPECT_EQ(arrived["event"].value("encrypted", false), encrypted);
        EXPECT_EQ(item.contains("url"), !encrypted) << "a file in an encrypted room went up in clear";
        // For an encrypted room the peer needs the whole "file" object, because the keys are in
        // it. For a plain room the address is enough.
        const json source = encrypted ? json{{"file", item["file"]}} : json{{"mxc", item["url"]}};
        json request{{"cmd", "download"}, {"path", copy.string()}};
        request.update(source);
        json dl = peer_->must(request);
        EXPECT_EQ(dl["size"], item["info"]["size"]);
        // The copy must decode as a picture, which in the encrypted room also shows that the keys
        // in the message fit the uploaded file.
        auto look = test::look_at_file(copy);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->width, sizes[i].first);
    }

    std::vector<double> fracs;
    for (const auto& e : events_named("outbox")) {
        EXPECT_EQ(e["job"], "job-7");
        // Photos report the "up" stage only. Documents begin with "scan", as the infected document
        // test checks.
        EXPECT_EQ(e["stage"], "up");
        fracs.push_back(e["frac"].get<double>());
    }
    // Fatal, because back() on an empty vector is undefined. Two values are the least that can
    // show a rise.
    ASSERT_GE(fracs.size(), 2u);
    EXPECT_TRUE(std::is_sorted(fracs.begin(), fracs.end()));
    EXPECT_DOUBLE_EQ(fracs.back(), 1.0);
    // adjacent_find sees only neighbours, which is enough here: the check above has shown the
    // values sorted, so equal ones stand side by side.
    EXPECT_TRUE(std::adjacent_find(fracs.begin(), fracs.end()) == fracs.end()) << "each percent once";
    // The compressed copies are gone once the message is out.
    std::size_t left = 0;
    // With the error code, a missing "out" folder gives an end iterator instead of an exception,
    // and the count stays 0. A folder that was removed or never made therefore passes too.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "drelt" / "out", ec))
        if (e.is_regular_file()) ++left;
    EXPECT_EQ(left, 0u);
}

TEST_F(MediaLive, TwoPhotosFromTheShellReachThePeerAsOneGalleryWithOutboxRisingToOne) {
    two_photos_as_one_gallery(false);
}

TEST_F(MediaLive, TwoPhotosFromTheShellIntoAnEncryptedRoomAreSealedAndReadByThePeer) {
    two_photos_as_one_gallery(true);
}

TEST_F(MediaLive, InfectedDocumentIsLeftOutAndTheRestGoesAsOneFile) {
    const std::string room = room_with_peer(false);
    auto open = core::lib::open_chat(core_, room);
    ASSERT_FALSE(run_error(std::move(open)));
    fs::path bad = dir_.path() / "bad.txt", good = dir_.path() / "good.pdf";
    core::test::write_file(bad, eicar());
    core::test::write_file(good, "%PDF-1.4\n%%EOF\n");
    produced::add(bad);
    produced::add(good);
    const json mark = peer_->must({{"cmd", "mark"}});
    // The infected file comes first in the list, so the good one goes out only if the command
    // carries on after a block.
    Answered sent = invoke("send_docs", {{"paths", {bad.string(), good.string()}},
                                         {"text", ""},
                                         {"html", nullptr},
                                         {"job", "docs"}});
    ASSERT_TRUE(sent.ok) << sent.value;
    // total counts both chosen files, sent only the one that left. Each blocked entry pairs the
    // file name with the signature, and the command as a whole still succeeds.
    EXPECT_EQ(sent.raw, R"({"sent":1,"total":2,"blocked":[["bad.txt","Eicar-Test-Signature"]]})");
    json arrived = peer_->must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                            {"sender", me_.user_id}, {"since", mark["seq"]}, {"timeout_ms", 60000}});
    // The one remaining file travels as an ordinary m.file message, not as a gallery of one. With
    // an empty text its body is the file name.
    EXPECT_EQ(arrived["event"]["content"]["msgtype"], "m.file") << arrived;
    EXPECT_EQ(arrived["event"]["content"]["body"], "good.pdf");
    auto scans = events_named("outbox");
    ASSERT_FALSE(scans.empty());
    // The first event must be the scan, so checking is reported before any upload progress.
    EXPECT_EQ(scans.front()["stage"], "scan");
    EXPECT_TRUE(fs::exists(bad)) << "the user's own files stay";
    EXPECT_NE(journal_text().find("не отправлен опасный файл: Eicar-Test-Signature"), std::string::npos);
}

}  // namespace
}  // namespace drelt::app
