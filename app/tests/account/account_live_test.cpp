// The account commands through the command layer, signed in to the test homeserver with the stand-in
// helper service: the profile and its name section, the own photo, the contacts list, blocking,
// findability, privacy, aliases and muting as the homeserver then holds them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/http.hpp"
#include "commands/dispatcher.hpp"
#include "files/produced.hpp"
#include "live_core.hpp"
#include "pictures.hpp"

namespace drelt::app {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::ScopedEnv;
using nlohmann::json;

// The outcome of one command as `invoke` collects it. The text is kept beside the parsed value
// because nlohmann::json sorts object keys, so only `raw` can show the order in which the answer
// was written. A command that never answers gives `ok` false, the value "no answer" and an empty
// `raw`.
struct Answered {
    bool ok = false;
    json value;       // the answer, or the error text as a JSON string
    std::string raw;  // the answer's JSON text, keys in the writer's order
};

// Each test runs as a freshly registered user with its own core and dispatcher, so account data,
// blocks and mutes begin empty and the tests can compare whole lists and objects.
class AccountLive : public core::test::LiveCoreTest {
protected:
    // The service address is put in place before `SetUp` creates the core. An unset variable makes
    // getenv return null, which must not be passed on as text; the fallback stands in until
    // `SetUp` skips the test.
    AccountLive()
        : service_("DRELT_SERVICE_URL",
                   std::getenv("DRELT_TEST_FAKE") ? std::getenv("DRELT_TEST_FAKE") : "") {}
    // A skipped test never creates a core, hence the check. The session ends here, in the
    // destructor's body, while the dispatcher and the account are still alive.
    ~AccountLive() override {
        if (core_) end_session(core_);
    }

    void SetUp() override {
        if (!std::getenv("DRELT_TEST_FAKE") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        me_ = ts::register_user("al");
        core_ = core::Core::create({});
        account_ = sign_in_as(core_, me_);
        ASSERT_TRUE(account_);
        dispatcher_ = std::make_unique<Dispatcher>(Context{core_, nullptr}, io_.get_executor());
    }

    // Turns the dispatcher's callback into a blocking call: the test thread sleeps until the
    // responder has filled `out`, or for at most 120 seconds.
    Answered invoke(const std::string& name, json args = json::object()) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answered> out;
        Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        inv.responder = Responder([&](bool ok, std::string text) {
            std::lock_guard lk(m);
            // Failures are parsed too, so an error text has to arrive as a quoted JSON string;
            // bare words would make the parse throw.
            out = Answered{ok, json::parse(text), text};
            cv.notify_all();
        });
        // The mutex is taken only after this call, so a command that answers at once on this same
        // thread can still lock it. The wait's predicate then finds the answer already there and
        // does not sleep.
        dispatcher_->invoke(std::move(inv));
        std::unique_lock lk(m);
        cv.wait_for(lk, 120s, [&] { return out.has_value(); });
        return out ? *out : Answered{false, "no answer"};
    }
    // The answer's value; a failed command fails the test.
    json must(const std::string& name, json args = json::object()) {
        // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
        // value. The test therefore runs on after a failure, with the error text as the value.
        Answered a = invoke(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value;
        return a.value;
    }
    // The counterpart of `must`: success fails the test. An answer that is not a string is
    // returned as its raw text, so the caller's comparison shows what came instead.
    std::string refusal(const std::string& name, json args) {
        Answered a = invoke(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << " answered " << a.raw;
        return a.value.is_string() ? a.value.get<std::string>() : a.raw;
    }

    // The signed-in user's own request to the homeserver; {"failed": …} when refused.
    json mine(const std::string& method, const std::string& path, const json& body = json::object()) {
        return ts::client_call(me_, method, path, body);
    }
    // The id holds "@" and ":" and goes in as one encoded path segment. `rest` brings its own
    // leading slash, unlike the field of `profile_path`.
    static std::string user_path(const ts::Account& who, const std::string& rest) {
        return "/_matrix/client/v3/user/" + matrix::api::encode_segment(who.user_id) + rest;
    }
    static std::string profile_path(const ts::Account& who, const std::string& field) {
        return "/_matrix/client/v3/profile/" + matrix::api::encode_segment(who.user_id) + "/" + field;
    }
    // An ASSERT here leaves only this helper, not the calling test; the failure is recorded and
    // the test goes on.
    void set_display_name(const ts::Account& who, const std::string& name) {
        ASSERT_FALSE(ts::client_call(who, "PUT", profile_path(who, "displayname"), {{"displayname", name}})
                         .contains("failed"));
    }

    // The stand-in helper service's controls for this account.
    json fake(const std::string& what) {
        auto r =
            ts::http(ts::fake_service() + "/_test/account/" + what + "?user=" + ts::url_escape(me_.user_id),
                     {.ca_file = ts::test_ca()});
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        return r.json();
    }
    void next_answer(const std::string& method, const std::string& path, long status,
                     const std::string& body) {
        json answer = {
            {"user", me_.user_id}, {"method", method}, {"path", path}, {"status", status}, {"body", body}};
        auto r = ts::http(ts::fake_service() + "/_test/account/next",
                          {.method = "POST", .body = answer.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }

    // A direct chat the other user starts with this one, joined and listed in the own m.direct.
    std::string direct_chat_with(const ts::Account& other) {
        json made = ts::client_call(
            other, "POST", "/_matrix/client/v3/createRoom",
            {{"invite", {me_.user_id}}, {"is_direct", true}, {"preset", "trusted_private_chat"}});
        const std::string room = made.value("room_id", "");
        EXPECT_FALSE(room.empty()) << made;
        EXPECT_FALSE(
            mine("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room)).contains("failed"));
        // Writing account data replaces the whole object, so the rooms gathered so far are sent
        // again each time; sending just the new one would drop the earlier peers from m.direct.
        direct_[other.user_id].push_back(room);
        EXPECT_FALSE(mine("PUT", user_path(me_, "/account_data/m.direct"), direct_).contains("failed"));
        // The join and the m.direct entry reach the core through its own sync, later than the
        // requests return. Callers may rely on the row being a direct chat with the right peer
        // once this helper is done.
        EXPECT_TRUE(eventually([&] {
            const auto state = core_->state();
            const auto* row = row_of(state, room);
            return row && row->dm && row->peer == other.user_id;
        })) << room;
        return room;
    }

    // The bytes the media repository holds under the address.
    std::string uploaded(const std::string& mxc) {
        // The lambda captures nothing and takes its arguments by value, so the coroutine's frame
        // owns them across the suspension. A malformed address or a failed download yields an
        // empty string, which the caller's check of the first bytes turns into a failure.
        auto get = [](std::shared_ptr<core::MatrixAccount> a,
                      std::string uri) -> asio::awaitable<std::string> {
            auto parsed = matrix::MxcUri::parse(uri);
            if (!parsed) co_return std::string();
            auto got = co_await a->mx()->download(*parsed);
            co_return got ? got->bytes : std::string();
        };
        return run(get(account_, mxc));
    }

    // The phone's contacts account data, once this device's sync has brought it.
    void phone_contacts(const json& users) {
        const json content = {{"users", users}};
        ASSERT_FALSE(mine("PUT", user_path(me_, "/account_data/ru.dastrin.drelt.contacts"), content)
                         .contains("failed"));
        // Waits until the local copy equals what was just written, so the command that follows
        // cannot work from an older list. The result and the optional inside it are both tested
        // before the text is parsed.
        ASSERT_TRUE(eventually([&] {
            auto local = account_->local("ru.dastrin.drelt.contacts");
            return local && *local && json::parse(**local) == content;
        }));
    }

    // The journal's messages since the mark, without the 20 characters that stand before each one.
    // A line shorter than that would make substr throw.
    static std::vector<std::string> said(std::size_t mark) {
        std::vector<std::string> out;
        for (const auto& l : core::test::journal_lines_since(mark)) out.push_back(l.substr(20));
        return out;
    }
    // The whole message must match, not a part of it, while other lines in between are tolerated.
    // Comparing `said` directly is stricter: it also proves that nothing else was journalled.
    static bool has_line(std::size_t mark, const std::string& line) {
        for (const auto& l : said(mark))
            if (l == line) return true;
        return false;
    }

    // Declared first and so destroyed last: the service address stays set until the fixture's
    // other members are gone.
    ScopedEnv service_;
    ts::Account me_;
    std::shared_ptr<core::Core> core_;
    std::shared_ptr<core::MatrixAccount> account_;
    std::unique_ptr<Dispatcher> dispatcher_;
    // The full m.direct content built up by `direct_chat_with`: user id to a list of room ids.
    json direct_ = json::object();
};

TEST_F(AccountLive, TheProfileNameAsReadAndAsSet) {
    struct Case {
        std::string display;
        std::string shown;
    };
    // A name made of nothing but blanks, the no-break space included, and a name equal to the user
    // id both count as no name; the answer then carries an empty string and the journal says
    // "нет".
    const Case cases[] = {
        {" \u00A0 ", ""},
        {me_.user_id, ""},
        // The homeserver trims a name it is given, so blanks kept around a name are for the rules' own test.
        {"Анна", "Анна"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        set_display_name(me_, c.display);
        // Taken after the name is set, so the exact comparison below sees just what `profile`
        // itself journals.
        const auto mark = core::test::journal_mark();
        Answered got = invoke("profile");
        ASSERT_TRUE(got.ok) << got.value;
        // Compared as text, which also fixes the key order user, name, avatar and an explicit null
        // for a missing photo.
        EXPECT_EQ(got.raw, R"({"user":")" + me_.user_id + R"(","name":)" + json(c.shown).dump() +
                               R"(,"avatar":null})");
        EXPECT_EQ(said(mark), std::vector<std::string>{std::string("профиль: имя ") +
                                                       (c.shown.empty() ? "нет" : "есть") + ", фото нет"});
    }

    // The count of requests the helper service has seen. It must stay the same across the refusal,
    // which shows that a blank name is turned down before the service is asked.
    const auto sent_before = fake("seen").size();
    EXPECT_EQ(refusal("set_name", {{"name", " \u00A0\t "}}), "Впиши имя.");
    EXPECT_EQ(fake("seen").size(), sent_before) << "nothing sent";
    EXPECT_EQ(mine("GET", profile_path(me_, "displayname"))["displayname"], "Анна");

    const auto mark = core::test::journal_mark();
    // Blanks at both ends go and the run of three inside becomes one, so "  Анна   Петрова " is
    // stored as "Анна Петрова", in the homeserver's profile and in the name section alike.
    EXPECT_EQ(must("set_name", {{"name", "  Анна   Петрова \u00A0"}}), nullptr);
    EXPECT_EQ(mine("GET", profile_path(me_, "displayname"))["displayname"], "Анна Петрова");
    EXPECT_EQ(fake("state")["sections"]["name"]["data"], json::parse(R"({"name":"Анна Петрова"})"));
    EXPECT_TRUE(has_line(mark, "имя в мессенджере сменено"));
    EXPECT_TRUE(has_line(mark, "раздел name записан"));

    // The display name counts: a section that will not take the name is only journalled.
    next_answer("PUT", "/account/name", 500, R"({"error":"x"})");
    const auto failed = core::test::journal_mark();
    EXPECT_EQ(must("set_name", {{"name", "Аня"}}), nullptr);
    EXPECT_EQ(mine("GET", profile_path(me_, "displayname"))["displayname"], "Аня");
    // The two stores now differ: the profile already says "Аня" while the refused section keeps
    // the previous name, and the command still reports success.
    EXPECT_EQ(fake("state")["sections"]["name"]["data"]["name"], "Анна Петрова");
    EXPECT_TRUE(
        has_line(failed, "! имя в аккаунт Дрелта не легло: Не сохранилось: служба Дрелта ответила 500."));
}

TEST_F(AccountLive, TheOwnPhotoIsASquareOfAtMost512) {
    struct Case {
        const char* name;
        int width, height, orientation;
        int side;
    };
    // The side is the smallest of width, height and 512: 1200x800 gives 512, 300x500 stays at 300
    // because nothing is enlarged, and 640x400 gives 400.
    const Case cases[] = {
        {"wide.jpg", 1200, 800, 0, 512},
        {"tall.jpg", 300, 500, 0, 300},
        // Stored lying on its side: red grows along the stored rows, which stand upright once turned.
        {"turned.jpg", 640, 400, 6, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_.path() / c.name;
        test::make_jpeg(file, c.width, c.height, c.orientation);
        produced::add(file);  // picked in the dialog
        const auto mark = core::test::journal_mark();
        json mxc = must("my_photo", {{"path", file.string()}});
        ASSERT_TRUE(mxc.is_string());
        EXPECT_EQ(mine("GET", profile_path(me_, "avatar_url"))["avatar_url"], mxc);
        EXPECT_EQ(must("profile")["avatar"], mxc);
        EXPECT_TRUE(has_line(mark, "своё фото сменено"));

        const std::string bytes = uploaded(mxc.get<std::string>());
        EXPECT_TRUE(bytes.starts_with("\xFF\xD8\xFF")) << "a JPEG";
        auto look = test::look_at(bytes);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->width, c.side);
        EXPECT_EQ(look->height, c.side);
        // Orientation 6 means the stored picture is shown after a quarter turn clockwise, so its
        // left edge becomes the top. With side 400 the strips are 50 pixels thick: red must differ
        // by more than 100 between top and bottom and by less than 20 between left and right. An
        // unturned picture would show the reverse.
        if (c.orientation) {
            const int strip = c.side / 8;
            auto top = test::look_at_area(bytes, 0, 0, c.side, strip);
            auto bottom = test::look_at_area(bytes, 0, c.side - strip, c.side, strip);
            auto left = test::look_at_area(bytes, 0, 0, strip, c.side);
            auto right = test::look_at_area(bytes, c.side - strip, 0, strip, c.side);
            EXPECT_GT(bottom->red - top->red, 100) << "upright: red runs from top to bottom";
            EXPECT_LT(std::abs(right->red - left->red), 20);
        }
    }

    const fs::path text = dir_.path() / "notes.txt";
    core::test::write_file(text, "это просто текст\n");
    produced::add(text);
    // Both paths are registered like a picked file, so the refusals below are about what lies
    // there: plain text in one case, no file at all in the other.
    produced::add(dir_.path() / "missing.jpg");
    EXPECT_EQ(refusal("my_photo", {{"path", text.string()}}), "Это не картинка.");
    EXPECT_EQ(refusal("my_photo", {{"path", (dir_.path() / "missing.jpg").string()}}), "Это не картинка.");

    const auto mark = core::test::journal_mark();
    // An explicit null path asks for removal, and so does leaving the path out. Removing when no
    // photo is left succeeds as well.
    Answered removed = invoke("my_photo", {{"path", nullptr}});
    ASSERT_TRUE(removed.ok) << removed.value;
    EXPECT_EQ(removed.raw, "null");
    EXPECT_EQ(must("profile")["avatar"], nullptr);
    EXPECT_TRUE(has_line(mark, "своё фото убрано"));
    EXPECT_EQ(must("my_photo"), nullptr) << "an absent path removes too";
}

TEST_F(AccountLive, TheContactsListJoinsChatPeersAndThePhonesContacts) {
    auto zoe = ts::register_user("alzoe");
    auto ann = ts::register_user("alann");
    auto blank = ts::register_user("alblank");
    auto ivan = ts::register_user("alivan");
    set_display_name(zoe, "zoe");
    set_display_name(ann, "Аня");
    // A blank name leaves nothing to show, so this user's row is expected to carry the local part
    // of the id.
    set_display_name(blank, " ");
    set_display_name(ivan, "Ёжик");
    json avatar =
        ts::client_call(ann, "PUT", profile_path(ann, "avatar_url"), {{"avatar_url", "mxc://localhost/ann"}});
    ASSERT_FALSE(avatar.contains("failed"));

    const std::string zoe_room = direct_chat_with(zoe);
    // The chat row's name wins for a peer who is also in the contacts: here the alias given to her.
    EXPECT_EQ(must("set_alias", {{"user", zoe.user_id}, {"alias", "  Зоя  "}}), nullptr);
    // The alias replaces the row's `name` while `real` keeps the profile name. The wait matters
    // because the contacts list takes its name for her from this row.
    ASSERT_TRUE(eventually([&] {
        const auto state = core_->state();
        const auto* row = row_of(state, zoe_room);
        return row && row->name == "Зоя" && row->real == "zoe";
    }));

    // A well-formed id that is never registered. It has no profile to read, yet it must still get
    // a row, named by its local part.
    const std::string nobody = "@alnobody" + std::to_string(getpid()) + ":" + ts::server_name();
    // Eight entries become five rows: the string that is no user id and the number are skipped,
    // and the second mention of ann is merged. Zoe is both a chat peer and a phone contact and
    // also appears once.
    phone_contacts(
        {ann.user_id, "not a user id", 5, zoe.user_id, blank.user_id, ivan.user_id, nobody, ann.user_id});
    const auto mark = core::test::journal_mark();
    Answered rows = invoke("contacts");
    ASSERT_TRUE(rows.ok) << rows.value;
    // The local part lies between "@" and the first colon: in "@alnobody42:host" the colon is at
    // 11, so 10 characters are taken from position 1.
    const std::string local_blank = blank.localpart, local_nobody = nobody.substr(1, nobody.find(':') - 1);
    // By lower-cased name as bytes: Latin first, then "а" (U+0430), "з" (U+0437), "ё" (U+0451).
    std::vector<std::string> expected = {
        R"({"user":")" + blank.user_id + R"(","name":")" + local_blank + R"(","avatar":null})",
        R"({"user":")" + nobody + R"(","name":")" + local_nobody + R"(","avatar":null})",
        R"({"user":")" + ann.user_id + R"(","name":"Аня","avatar":"mxc://localhost/ann"})",
        R"({"user":")" + zoe.user_id + R"(","name":"Зоя","avatar":null})",
        R"({"user":")" + ivan.user_id + R"(","name":"Ёжик","avatar":null})",
    };
    // Which of the two comes first depends on the generated ids. Both strings begin alike up to
    // the id, so comparing them whole orders them by local part.
    std::sort(expected.begin(), expected.begin() + 2);  // two local parts, in byte order
    std::string want = "[";
    for (std::size_t i = 0; i < expected.size(); ++i) want += (i ? "," : "") + expected[i];
    EXPECT_EQ(rows.raw, want + "]");
    EXPECT_TRUE(has_line(mark, "контакты для приглашения: 5"));
}

TEST_F(AccountLive, BlockingAndUnblocking) {
    auto bob = ts::register_user("albob");
    const auto mark = core::test::journal_mark();
    // The blanks around the id are deliberate: the core's own list shows the text unchanged at
    // first, while the homeserver receives the trimmed id.
    EXPECT_EQ(must("block", {{"user", " " + bob.user_id + " "}, {"on", true}}), nullptr);
    EXPECT_EQ(core_->state().blocked, std::vector<std::string>{" " + bob.user_id + " "})
        << "as received, at once";
    json ignored = mine("GET", user_path(me_, "/account_data/m.ignored_user_list"));
    EXPECT_TRUE(ignored["ignored_users"].contains(bob.user_id)) << ignored;
    EXPECT_TRUE(has_line(mark, "собеседник заблокирован"));
    // The later comparisons expect the trimmed id, so the test must not go on until the stored
    // list has replaced the text shown at first.
    ASSERT_TRUE(eventually([&] { return core_->state().blocked == std::vector<std::string>{bob.user_id}; }))
        << "the refresher's next pass shows the stored list";

    EXPECT_EQ(refusal("block", {{"user", me_.user_id}, {"on", true}}),
              "Не получилось: себя заблокировать нельзя");
    EXPECT_EQ(refusal("block", {{"user", "bob"}, {"on", true}}), "Неверный адрес.");
    EXPECT_FALSE(mine("GET", user_path(me_, "/account_data/m.ignored_user_list"))["ignored_users"].contains(
        me_.user_id));

    // Unblocking someone who was never blocked is no error: it is journalled as usual and bob's
    // entry stays.
    auto stranger = ts::register_user("alstranger");
    const auto unblock_mark = core::test::journal_mark();
    EXPECT_EQ(must("block", {{"user", stranger.user_id}, {"on", false}}), nullptr);
    EXPECT_TRUE(has_line(unblock_mark, "собеседник разблокирован"));
    EXPECT_EQ(core_->state().blocked, std::vector<std::string>{bob.user_id});

    EXPECT_EQ(must("block", {{"user", bob.user_id}, {"on", false}}), nullptr);
    EXPECT_TRUE(core_->state().blocked.empty());
    // After the last unblock the list is written as an empty object, not left out.
    EXPECT_EQ(mine("GET", user_path(me_, "/account_data/m.ignored_user_list"))["ignored_users"],
              json::object());
}

TEST_F(AccountLive, FindabilitySendsTheBookOfUnblockedContacts) {
    EXPECT_EQ(must("set_find", {{"mode", "contacts"}}), "contacts");
    EXPECT_EQ(fake("state")["book"], json::array()) << "no contacts: an empty book";
    EXPECT_EQ(fake("seen").back()["body"], R"({"book":[],"find":"contacts"})");

    auto amy = ts::register_user("alamy");
    auto bad = ts::register_user("albad");
    // The book draws on two sources: amy comes from a direct chat, the other two from the phone's
    // contacts.
    direct_chat_with(amy);
    const std::string zed = "@Zed:" + ts::server_name();
    phone_contacts({zed, bad.user_id});
    EXPECT_EQ(must("block", {{"user", bad.user_id}, {"on", true}}), nullptr);
    const auto mark = core::test::journal_mark();
    EXPECT_EQ(must("set_find", {{"mode", "contacts"}}), "contacts");
    // Bytes are compared without folding case, so "@Zed" comes before "@al…": "Z" is 0x5A and "a"
    // is 0x61.
    EXPECT_EQ(fake("state")["book"], json::array({zed, amy.user_id})) << "blocked left out, sorted by bytes";
    EXPECT_TRUE(has_line(mark, "кто может найти меня: contacts"));

    EXPECT_EQ(must("set_find", {{"mode", "all"}}), "all");
    // The book goes along only with the mode "contacts"; for "all" the request carries the mode
    // alone.
    EXPECT_EQ(fake("seen").back()["body"], R"({"find":"all"})");
    EXPECT_EQ(must("contact_me")["find"], "all");
    next_answer("POST", "/contact/find", 200, R"({"ok":true})");
    EXPECT_EQ(must("set_find", {{"mode", "none"}}), "none") << "an answer without find gives the asked mode";
    EXPECT_EQ(refusal("set_find", {{"mode", "friends"}}), "неизвестный выбор");
}

TEST_F(AccountLive, PrivacyAliasesAndMutingAsTheHomeserverHoldsThem) {
    EXPECT_EQ(must("privacy_modes"), json::parse(R"(["all","all","all"])"));
    // Content the commands below do not set: a per-room choice and an unrelated key. Both must
    // survive, so `set_privacy` has to merge its key into the stored object instead of writing a
    // new one.
    json stored = {{"rooms", {{"!g:localhost", "contacts"}}}, {"phone_only", 1}};
    ASSERT_FALSE(
        mine("PUT", user_path(me_, "/account_data/ru.dastrin.drelt.privacy"), stored).contains("failed"));
    EXPECT_EQ(must("set_privacy", {{"key", "groups"}, {"mode", "none"}}), nullptr);
    EXPECT_EQ(must("set_privacy", {{"key", "calls"}, {"mode", "contacts"}}), nullptr);
    EXPECT_EQ(
        mine("GET", user_path(me_, "/account_data/ru.dastrin.drelt.privacy")),
        json::parse(
            R"({"rooms":{"!g:localhost":"contacts"},"phone_only":1,"groups":"none","calls":"contacts"})"));
    // The modes come as a bare list in a fixed order, in which groups is second and calls is
    // third.
    EXPECT_EQ(must("privacy_modes"), json::parse(R"(["all","none","contacts"])"));
    // "rooms" does exist in the stored object but holds a map, not a mode, and the command refuses
    // it as a key.
    EXPECT_EQ(refusal("set_privacy", {{"key", "rooms"}, {"mode", "all"}}), "неизвестный выбор");

    EXPECT_EQ(must("set_muted", {{"room", "!a:localhost"}, {"muted", true}}), nullptr);
    EXPECT_EQ(must("set_muted", {{"room", "!b:localhost"}, {"muted", true}}), nullptr);
    // Unmuting takes out just this room; the other one stays in the core's state and in the
    // homeserver's copy.
    EXPECT_EQ(must("set_muted", {{"room", "!a:localhost"}, {"muted", false}}), nullptr);
    EXPECT_EQ(core_->state().muted, std::vector<std::string>{"!b:localhost"});
    EXPECT_EQ(mine("GET", user_path(me_, "/account_data/ru.dastrin.drelt.mute")),
              json::parse(R"({"rooms":["!b:localhost"]})"));

    // An alias is cut to 40 characters, so 50 become 40. A blank alias removes the user's entry
    // altogether, which is why the stored object below has no "@y:localhost".
    EXPECT_EQ(must("set_alias", {{"user", "@x:localhost"}, {"alias", std::string(50, 'x')}}), nullptr);
    EXPECT_EQ(must("set_alias", {{"user", "@y:localhost"}, {"alias", "Игрек"}}), nullptr);
    EXPECT_EQ(must("set_alias", {{"user", "@y:localhost"}, {"alias", "   "}}), nullptr);
    EXPECT_EQ(mine("GET", user_path(me_, "/account_data/ru.dastrin.drelt.aliases")),
              json::parse(R"({"users":{"@x:localhost":")" + std::string(40, 'x') + R"("}})"));
}

}  // namespace
}  // namespace drelt::app
