// Sign-in, restart and the live chat list against the test homeserver, the peer and the Secret Service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/alerts.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/cross_signing.hpp"
#include "drelt/matrix/secrets/signed_json.hpp"
#include "drelt/matrix/secrets/trust.hpp"
#include "drelt/testsupport/hold.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixture for tests that run a core against live services. The restart tests stop one core and
// then build a second, which finds the session entry, the database key and the store that the
// first one left behind.
class SignInLive : public test::LiveCoreTest {
protected:
    // An encrypted room the friend made, which we joined; answers once the friend saw us join.
    static std::string joined_encrypted_room(ts::Peer& friend_, const std::string& me, const std::string& token) {
        const std::string room =
            friend_.must({{"cmd", "create_room"}, {"invite", {me}}, {"encrypted", true}})["room_id"];
        ts::HttpOptions join;
        join.method = "POST";
        // The join goes out as a plain HTTP request with the given token, so a running core is not
        // told directly and has to learn of the room through its own sync.
        join.token = token;
        join.body = "{}";
        // A room id holds characters such as "!" and ":", so it is escaped before it goes into the
        // path. A refused join comes back as an empty string, which callers check before they use
        // the room.
        if (ts::http(ts::homeserver() + "/_matrix/client/v3/join/" + ts::url_escape(room), join).status != 200)
            return {};
        // Without this wait the friend could encrypt its next message for a member list that lacks
        // `me`, and the core under test would get no key for it.
        friend_.must({{"cmd", "wait_event"},
                      {"room", room},
                      {"type", "m.room.member"},
                      {"state_key", me},
                      {"content", {{"membership", "join"}}},
                      {"timeout_ms", 60000}});
        return room;
    }

    // Whether a client is in the core's slot.
    bool signed_in(const std::shared_ptr<Core>& core) {
        // The core is passed as a parameter and not captured, so the coroutine frame holds its own
        // shared_ptr and does not depend on the lambda object staying alive.
        return run([](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
            co_return (co_await c->client()).ok();
        }(core));
    }
};

// Plain substring search over the journal lines written since `mark`. A false answer speaks for
// this moment only, so a check that something did not happen has to come after the work that could
// have logged it.
bool journal_has(std::size_t mark, const std::string& text) {
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(SignInLive, PasswordSignInSyncsAndARestartRestoresTheSession) {
    auto me = ts::register_user("si");
    auto core = new_core();
    std::vector<std::string> phases;
    // Taken before the sign-in, so lines from earlier work cannot satisfy the checks below.
    const auto mark = test::journal_mark();

    // A localpart "ab1" is typed as "  @AB1:elsewhere.org ". The sign-in has to drop the spaces,
    // the "@" and the foreign server name and ignore the case. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    std::string upper = me.localpart;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(run_status(login(core, "  @" + upper + ":elsewhere.org ", me.password)).ok());
    // Each poll records the phase when it differs from the one before, so `phases` ends up as the
    // sequence seen, for example starting, syncing, need_key.
    ASSERT_TRUE(eventually([&] {
        auto p = core->state().phase;
        if (phases.empty() || phases.back() != p) phases.push_back(p);
        return p == "need_key" || p == "ready";
    }));
    // The first poll may still see the phase from before the sign-in took effect; then the second
    // entry is the one to test. It exists, because the wait above ends only after need_key or
    // ready was recorded.
    EXPECT_EQ(phases.front() == "login" || phases.front() == "starting" ? phases.at(1) : phases.front(), "syncing");
    EXPECT_EQ(core->state().recovery, "Disabled");
    EXPECT_TRUE(journal_has(mark, "вход выполнен, устройство заведено"));
    EXPECT_TRUE(journal_has(mark, "синхронизация запущена"));

    auto stored = secret_get(session_entry);
    ASSERT_TRUE(stored.ok() && *stored);
    auto session = json::parse(**stored);
    std::vector<std::string> keys;
    for (auto& [k, _] : session.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    // The whole list is compared, so an extra field in the stored entry fails the test just as a
    // missing one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "device_id", "user_id"}));
    EXPECT_EQ(session["user_id"], me.user_id);
    // ordered_json keeps the keys in their stored order, so parsing and dumping changes nothing in
    // a compact text. Blanks or line breaks between the fields would make the two differ.
    EXPECT_EQ(**stored, nlohmann::ordered_json::parse(**stored).dump()) << "compact JSON";
    // This looks at the raw text because `session` is a plain json object, which sorts its keys
    // and would list user_id last.
    EXPECT_TRUE((**stored).starts_with("{\"user_id\":")) << "user_id first";
    auto key = secret_get(db_key_entry);
    ASSERT_TRUE(key.ok() && *key);
    // regex_match has to cover the whole string: exactly 64 lower-case hex digits, which is 32
    // bytes.
    EXPECT_TRUE(std::regex_match(**key, std::regex("[0-9a-f]{64}")));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "mx.new"));
    // Neither the password nor the access token may appear in a line written during the sign-in.
    // The token is known only now, after the stored entry was parsed.
    for (const auto& l : test::journal_lines_since(mark)) {
        EXPECT_EQ(l.find(me.password), std::string::npos);
        EXPECT_EQ(l.find(session["access_token"].get<std::string>()), std::string::npos);
    }

    // The saved-messages room: made once, encrypted, first in the list.
    ASSERT_TRUE(eventually([&] {
        auto s = core->state();
        return !s.rooms.empty() && s.rooms.front().saved;
    }));
    const std::string saved = core->state().rooms.front().id;
    EXPECT_EQ(core->state().rooms.front().name, "Избранное");
    {
        // The service is held in a block of its own, so this test's reference to it is gone before
        // the core is stopped below.
        auto sync = run(core->sync_service());
        ASSERT_TRUE(sync);
        ASSERT_TRUE(eventually([&] {
            auto info = sync->rooms().get(saved);
            return info && info->is_encrypted();
        }));
    }
    EXPECT_TRUE(journal_has(mark, "избранное: комната заведена"));

    // A restart with the stored session, without asking again.
    stop(core);
    auto again = new_core();
    const auto mark2 = test::journal_mark();
    // The phase is read right after this without polling, so `start` has to have settled it by the
    // time it returns.
    run(start(again));
    EXPECT_TRUE(journal_has(mark2, "сессия восстановлена"));
    EXPECT_TRUE(again->state().phase == "need_key" || again->state().phase == "ready");
    ASSERT_TRUE(eventually([&] { return row_of(again->state(), saved) != nullptr; }));
    std::this_thread::sleep_for(1500ms);  // past the saved-room task of the restart
    EXPECT_FALSE(journal_has(mark2, "избранное: комната заведена"));
    // Counting the rows catches a second saved room that no journal line would reveal, such as one
    // brought in by the server.
    std::size_t saved_rows = 0;
    for (const auto& r : again->state().rooms) saved_rows += r.saved ? 1 : 0;
    EXPECT_EQ(saved_rows, 1u);
}

// The rows of a fresh sign-in show once its first answer is stored, not a whole pause of the list later.
TEST_F(SignInLive, FirstAnswersRowsShowBeforeTheListsNextPause) {
    // The room is made before the core exists, so it belongs to the first answer and does not
    // arrive as a later change.
    auto me = ts::register_user("fr");
    const json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", "Первая"}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    // Long enough that a list waiting out its pause would miss the deadline; the session's end waits it out.
    session_timing().refresh_pause = 10s;
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    // The 8 s limit lies below the 10 s pause on purpose. Rows that waited for the next regular
    // pass would come at about 10 s and fail here, while rows shown on the first answer have
    // plenty of time.
    EXPECT_TRUE(eventually([&] { return row_of(core->state(), made["room_id"]) != nullptr; }, 8s));
}

// A fresh sign-in's rows come from the server's quick look while its first /v3/sync is still on its way;
// nothing that reads the stored state acts on them meanwhile, and the first answer takes over.
TEST_F(SignInLive, TheFirstScreenShowsTheRowsWhileTheFirstSyncIsOnItsWay) {
    auto me = ts::register_user("fs");
    const json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", "Первая"}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    const std::string room = made["room_id"];
    // The saved room is there already: this sign-in makes no room that tests beside it would see.
    const json saved = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom",
                                       {{"name", "Избранное"}, {"topic", "ru.dastrin.drelt.saved"}, {"preset", "private_chat"}});
    ASSERT_TRUE(saved.contains("room_id")) << saved.dump();
    // The core now talks to the test homeserver through the address where a Hold can catch its
    // requests. The rooms above were made before this, so their requests cannot be held up.
    test::ScopedEnv held("DRELT_HOMESERVER", ts::held_homeserver());
    auto core = new_core();
    const auto mark = test::journal_mark();
    std::shared_ptr<matrix::sync::SyncService> sync;
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task, and this task waits for the held answer. Inside the block the future would be
    // destroyed before `first`, and both would wait for ever.
    std::future<Status> opening;
    {
        // The method matters: the quick look also goes to a path ending in "/sync", but as a POST.
        // Holding just the GET stops the first full sync and lets the quick look through.
        ts::Hold first({.method = "GET", .path = "/sync"});
        ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
        // The rows are looked at after the sync request is known to be held; otherwise they could
        // have come from a first answer that was simply fast.
        ASSERT_TRUE(first.wait_caught());
        ASSERT_TRUE(eventually([&] { return row_of(core->state(), room) != nullptr; }));
        const auto s = core->state();
        EXPECT_EQ(row_of(s, room)->name, "Первая");
        // Exactly the two rooms made above. A third row would mean that the core had made a saved
        // room of its own without waiting for the first answer.
        ASSERT_EQ(s.rooms.size(), 2u);
        EXPECT_TRUE(s.rooms.front().saved);
        EXPECT_TRUE(journal_has(mark, "первый экран: чатов 2"));
        sync = run(core->sync_service());
        ASSERT_TRUE(sync);
        // The list in the state shows two rows while the sync service knows no room, which proves
        // that the rows did not come from the store.
        EXPECT_EQ(sync->rooms().size(), 0u) << "the room list is the store's";
        EXPECT_EQ(core->state().phase, "syncing");
        // A row clicked now opens once the first answer has stored its room.
        opening = std::async(std::launch::async, [&] { return run_status(open_chat(core, room)); });
    }
    // Both sides are checked together: the store has taken over with its two rooms, and the row
    // did not vanish when the quick look's rows were replaced.
    ASSERT_TRUE(eventually([&] { return sync->rooms().size() == 2 && row_of(core->state(), room) != nullptr; }));
    const Status opened = opening.get();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    EXPECT_FALSE(journal_has(mark, "избранное: комната заведена"));
}

// A server without the quick look: the first answer brings the rows as before.
TEST_F(SignInLive, WithoutTheQuickLookTheFirstAnswerBringsTheRows) {
    auto me = ts::register_user("nf");
    const json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", "Первая"}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    test::ScopedEnv held("DRELT_HOMESERVER", ts::held_homeserver());
    // The quick look is answered with the error a server gives for an endpoint it does not know.
    // The normal sync is a GET and is not touched by this filter.
    ts::Hold unknown({.method = "POST", .path = "org.matrix.simplified_msc3575/sync"},
                     ts::HoldFailure{404, "M_UNRECOGNIZED", "Unrecognized request"});
    auto core = new_core();
    const auto mark = test::journal_mark();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), made["room_id"]) != nullptr; }));
    // One caught request means that the core took the refusal as final and did not ask again while
    // the first sync was running.
    EXPECT_EQ(unknown.caught(), 1);
    EXPECT_FALSE(journal_has(mark, "первый экран"));
}

// The account's saved room, made on another device whose write of its id never got through: known only by
// its topic. A fresh sign-in whose first sync outlasts the saved-room pause finds it all the same.
TEST_F(SignInLive, SlowFirstSyncStillFindsTheSavedRoomKnownByItsTopic) {
    // The room is created by a bare client call that writes no account data, so its id is recorded
    // nowhere. The topic is what a later sign-in can recognise it by.
    auto me = ts::register_user("sv");
    const json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom",
                                      {{"name", "Избранное"}, {"topic", "ru.dastrin.drelt.saved"}, {"preset", "private_chat"}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    const std::string saved = made["room_id"];
    test::ScopedEnv held("DRELT_HOMESERVER", ts::held_homeserver());
    auto core = new_core();
    const auto mark = test::journal_mark();
    // Taken after the room above was made, so a createRoom found past this mark can only come from
    // the core.
    const long passed = ts::passed_mark();
    {
        ts::Hold first({.method = "GET", .path = "/sync"});
        ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
        ASSERT_TRUE(first.wait_caught());
        // Three times the delay, so the saved-room task is due while no room is stored yet. If it
        // decided at that point, it would find nothing and create a second saved room.
        std::this_thread::sleep_for(3 * session_timing().saved_room_delay);  // the pause goes by meanwhile
    }
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), saved) != nullptr; }));
    std::this_thread::sleep_for(1500ms);  // past the saved-room task
    EXPECT_FALSE(journal_has(mark, "избранное: комната заведена"));
    // The journal check above relies on the core's own words; this one looks at the requests
    // themselves, so a room made without a log line is caught too.
    EXPECT_TRUE(ts::passed_since(passed, {"/createRoom"}).empty());
    std::size_t saved_rows = 0;
    for (const auto& r : core->state().rooms) saved_rows += r.saved ? 1 : 0;
    EXPECT_EQ(saved_rows, 1u);
}

TEST_F(SignInLive, FailedSignInKeepsTheStoredSessionAndItsStore) {
    auto me = ts::register_user("sf");
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }));
    stop(core);
    // Both entries are remembered: the session and the database key are of use only as a pair, so
    // a failed sign-in that replaced one of them would lock the user out of the store.
    const auto before = secret_get(session_entry);
    const auto key_before = secret_get(db_key_entry);
    ASSERT_TRUE(before.ok() && *before);

    auto other = new_core();
    const auto mark = test::journal_mark();
    auto wrong = run_status(login(other, me.localpart, "not the password"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Имя или пароль не подошли");
    EXPECT_TRUE(journal_has(mark, "вход не удался: "));
    {
        // For this block the core is sent to a place where no homeserver answers. The user gets
        // the same text as for a wrong password. The scope ends before the restart below, which
        // needs the real server again.
        test::ScopedEnv nowhere("DRELT_HOMESERVER", std::string("https://127.0.0.1:1"));
        auto unreachable = run_status(login(other, me.localpart, me.password));
        ASSERT_FALSE(unreachable.ok());
        EXPECT_EQ(unreachable.error(), "Имя или пароль не подошли");
    }
    // This core was never started, so "starting" is the phase it was built with. A failed sign-in
    // leaves it there and does not move on to "syncing" or "login".
    EXPECT_EQ(other->state().phase, "starting");
    auto after = secret_get(session_entry);
    auto key_after = secret_get(db_key_entry);
    ASSERT_TRUE(after.ok() && *after);
    EXPECT_EQ(**after, **before);
    EXPECT_EQ(*key_after, *key_before);

    // The session and its store still open.
    auto restarted = new_core();
    // Equal entries do not yet prove that the store survived. Starting from them does: the key has
    // to open the database and a client has to end up in the slot.
    run(start(restarted));
    EXPECT_NE(restarted->state().phase, "login");
    auto has_client = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> { co_return (co_await c->client()).ok(); };
    EXPECT_TRUE(run(has_client(restarted)));
}

TEST_F(SignInLive, ConcurrentSignInsRunOneAtATime) {
    auto me = ts::register_user("cc");
    auto core = new_core();
    auto both = [](std::shared_ptr<Core> c, std::string user, std::string pw) -> asio::awaitable<std::vector<std::string>> {
        // The first sign-in is spawned on the executor this coroutine runs on, so the two
        // interleave at their suspension points. The future is then polled with a zero timeout and
        // a yield in between, because a blocking `get` would hold up the thread that the first
        // sign-in needs in order to finish.
        auto first = asio::co_spawn(co_await asio::this_coro::executor, login(c, user, pw), asio::use_future);
        auto second = co_await login(c, user, pw);
        std::vector<std::string> out{second ? "ok" : second.error()};
        while (first.wait_for(0s) != std::future_status::ready) co_await test::yield_turns(1);
        auto f = first.get();
        out.push_back(f ? "ok" : f.error());
        co_return out;
    };
    auto answers = run(both(core, me.localpart, me.password));
    // Which of the two wins is not fixed, so the answers are sorted. "ok" comes first because
    // ASCII bytes sort before the bytes of Cyrillic letters in UTF-8.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "Уже вошли"}));
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    stop(core);
    // The refused sign-in must not have written its own session or database key over the winner's.
    // A mixed pair would show up here, as the restart could not open the store.
    auto again = new_core();
    run(start(again));
    EXPECT_EQ(again->state().phase, "need_key") << "the stored session and its store belong together";
}

using test::bootstrap_like_the_phone;
using test::set_up_by_the_phone;

// The key the phone handed over in a QR sign-in: applied once, as received, by the check at the session's
// start; a refused one asks the user to type it.
TEST_F(SignInLive, PhoneKeyIsAppliedOnceByTheCheckAndARefusedOneAsksForTheTypedKey) {
    auto [me, phone] = set_up_by_the_phone("pk");
    ASSERT_TRUE(phone.is_object()) << "the phone's set-up failed";

    auto refused = new_core();
    // The key is handed over before the sign-in, because the check at the start of the session is
    // what takes it. This one is malformed, so it is bound to be refused.
    refused->keep_phone_key("EsTz 1234 5678 9abc");
    const auto mark = test::journal_mark();
    ASSERT_TRUE(run_status(login(refused, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return refused->state().phase == "need_key"; }));
    EXPECT_EQ(refused->state().error, "Ключ с телефона не подошёл — введи его.");
    EXPECT_TRUE(journal_has(mark, "ключ восстановления с телефона не подошёл: "));
    EXPECT_FALSE(link::take_phone_key(*refused)) << "a phone key is tried once";
    stop(refused);
    // With both entries gone the second half begins like a new device, with no session and no key
    // left from the refused attempt.
    lib::secret_delete(lib::session_entry);
    lib::secret_delete(lib::db_key_entry);

    auto core = new_core();
    core->keep_phone_key(phone["recovery_key"].get<std::string>());
    const auto mark2 = test::journal_mark();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "ready"; }));
    // `recovery` keeps what the pass found first; the journal has it before the phone's key.
    EXPECT_EQ(core->state().recovery, "Incomplete");
    {
        const auto lines = test::journal_lines_since(mark2);
        // Gives the first line that contains the text, or `lines.end()`. The iterators all point
        // into the one copy `lines`, so they can be compared to tell which line came first.
        auto at = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        // Both lines must be found before their order means anything. `lines.end()` lies behind
        // every line, so a missing "accepted" line would otherwise pass the comparison below.
        ASSERT_NE(at("ключ восстановления: Incomplete"), lines.end());
        ASSERT_NE(at("ключ восстановления с телефона принят"), lines.end());
        EXPECT_LT(at("ключ восстановления: Incomplete"), at("ключ восстановления с телефона принят"));
        EXPECT_EQ(at("ключ восстановления: Enabled"), lines.end()) << "one state line per pass";
    }
    EXPECT_FALSE(link::take_phone_key(*core));
    for (const auto& l : test::journal_lines_since(mark2))
        EXPECT_EQ(l.find(phone["recovery_key"].get<std::string>()), std::string::npos) << "the key reached the journal";

    // A key still waiting when the session ends goes with it.
    core->keep_phone_key("left over");
    // Raising the generation is enough to drop the key; no core has to be stopped for it.
    core->raise_generation();
    EXPECT_FALSE(link::take_phone_key(*core));
}

// History whose keys this device finds only in the backup: once the key is typed, the open chat and the
// chat row show it readable without reopening anything.
TEST_F(SignInLive, RecoveredHistoryReachesTheOpenChatAndTheChatRow) {
    auto [me, phone] = set_up_by_the_phone("rh");
    ASSERT_TRUE(phone.is_object()) << "the phone's set-up failed";
    const std::string room = phone["room_id"];

    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), room) != nullptr; }));
    // The row exists but cannot show the text yet. Without this check the test would also pass if
    // the device had been able to read the history from the start.
    EXPECT_NE(row_of(core->state(), room)->last, "second secret line");
    ASSERT_FALSE(run_error(open_chat(core, room)));
    // Searches the dumped payload of all timeline events received so far, not the current view, so
    // once true it stays true. The lock guards `events_` while the core may still be adding to it.
    auto timeline_says = [&](const std::string& text) {
        std::lock_guard lk(events_m_);
        for (const auto& [name, payload] : events_)
            if (name == "timeline" && payload.dump().find(text) != std::string::npos) return true;
        return false;
    };
    // Fixes the starting point: the chat is open and no event has carried the readable text, so a
    // later hit must be due to the recovery.
    EXPECT_FALSE(timeline_says("second secret line"));

    ASSERT_TRUE(run_status(recover(core, phone["recovery_key"].get<std::string>())).ok());
    EXPECT_TRUE(eventually([&] { return timeline_says("first secret line") && timeline_says("second secret line"); }))
        << "the open chat did not follow the keys from the backup";
    EXPECT_TRUE(eventually([&] {
        // `row_of` gives a pointer into the state it is handed, so the copy is kept in a local
        // variable for as long as the row is used.
        const auto state = core->state();
        const RoomRow* r = row_of(state, room);
        return r && r->last == "second secret line";
    })) << "the chat row kept its encrypted preview";
    run(close_chat(core));
}

TEST_F(SignInLive, TypedRecoveryKeyMakesTheSessionReadyAndARestartKeepsIt) {
    // Both checks of the decryption are brought close together, so the test can wait for the
    // second one. They are set before the core exists, so its session starts with them.
    session_timing().first_check = 300ms;
    session_timing().second_check = 3s;
    auto me = ts::register_user("rk");
    json phone = bootstrap_like_the_phone(me);
    ASSERT_TRUE(phone.is_object()) << "the phone's set-up failed";
    const std::string shown = phone["recovery_key"];

    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    EXPECT_EQ(core->state().recovery, "Incomplete");

    const auto mark = test::journal_mark();
    auto wrong = run_status(recover(core, "EsTz 1234 5678"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Ключ не подошёл");
    EXPECT_TRUE(journal_has(mark, "ключ не подошёл: "));
    EXPECT_EQ(core->state().phase, "need_key");

    std::string typed = "  \n";
    // Rewrites the gaps between the groups the way a careless paste would: odd gaps become three
    // blanks, even ones a line break with a tab. "EsTz 1234 5678" turns into "EsTz
    // 1234\r\n\t5678". With the blanks added around it, the key must still be accepted.
    for (std::size_t at = 0, group = 0; at < shown.size(); ++at)
        if (shown[at] != ' ') typed.push_back(shown[at]);
        else typed += ++group % 2 == 0 ? "\r\n\t" : "   ";
    typed += "\n ";
    ASSERT_TRUE(run_status(recover(core, typed)).ok());
    EXPECT_TRUE(journal_has(mark, "ключ принят"));
    ASSERT_TRUE(eventually([&] { return core->state().phase == "ready"; }));
    EXPECT_EQ(core->state().recovery, "Enabled");
    // The phone's two messages, whose keys this device only finds in the backup.
    ASSERT_TRUE(eventually([&] { return core->state().check == "Из последних 2 шифрованных сообщений расшифровано 2"; },
                           20s))
        << core->state().check;
    EXPECT_TRUE(journal_has(mark, "устройство подписано ключом аккаунта"));
    // The check's second measurement, so its pass has let go of the session before the restart.
    ASSERT_TRUE(eventually([&] {
        // Each matching line adds one. The count has to reach two, since the first measurement
        // alone would leave the second still to run when the core is stopped.
        int n = 0;
        for (const auto& l : test::journal_lines_since(mark))
            n += l.find("проверка расшифровки: шифрованных 2, расшифровано 2") != std::string::npos;
        return n == 2;
    }, 20s));
    {
        std::lock_guard lk(events_m_);
        EXPECT_TRUE(std::any_of(events_.begin(), events_.end(), [](auto& e) { return e.first == "callrec_resume"; }));
    }

    // The server hands this device out signed by the account's self-signing key.
    auto stored = secret_get(session_entry);
    ASSERT_TRUE(stored.ok() && *stored);
    const json session = json::parse(**stored);
    const std::string device = session["device_id"];
    ts::HttpOptions o;
    o.method = "POST";
    o.token = session["access_token"];
    // An empty device list asks for all devices of the user, so the answer holds the new device
    // and the account's cross-signing keys together.
    o.body = json{{"device_keys", {{me.user_id, json::array()}}}}.dump();
    auto query = ts::http(ts::homeserver() + "/_matrix/client/v3/keys/query", o).json();
    auto own = matrix::secrets::identity_from_keys_query(query, me.user_id);
    ASSERT_TRUE(own);
    // The signature is verified from the server's copy of the keys. That proves the upload went
    // through, which the core's own journal line cannot.
    EXPECT_TRUE(matrix::secrets::device_cross_signed(query["device_keys"][me.user_id][device], *own));

    // A restart: the secrets come from the store, no key is asked for.
    stop(core);
    auto again = new_core();
    const auto mark2 = test::journal_mark();
    run(start(again));
    EXPECT_TRUE(journal_has(mark2, "сессия восстановлена"));
    EXPECT_TRUE(journal_has(mark2, "ключ восстановления: Enabled"));
    EXPECT_EQ(again->state().recovery, "Enabled");
    EXPECT_EQ(again->state().phase, "ready");

    // A room key this device gets afterwards goes into the backup, next to the phone's two.
    auto bob = ts::register_user("rb");
    ts::Peer friend_("rb");
    friend_.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    // The token read before the restart is used again: a restored session keeps its device and
    // token, so the join counts for the same account.
    const std::string room = joined_encrypted_room(friend_, me.user_id, o.token);
    ASSERT_FALSE(room.empty());
    friend_.must({{"cmd", "send_text"}, {"room", room}, {"body", "после восстановления"}});
    // The message must be readable first. That shows the room key has arrived, and only a key the
    // device holds can go into the backup.
    ASSERT_TRUE(eventually([&] {
        const auto state = again->state();
        const RoomRow* r = row_of(state, room);
        return r && r->last == "после восстановления";
    })) << (row_of(again->state(), room) ? row_of(again->state(), room)->last : std::string("no row"));
    ts::HttpOptions version;
    version.token = o.token;
    // Two keys from the phone and one from this room make 3. An answer without a count reads as 0
    // and is simply polled again.
    ASSERT_TRUE(eventually([&] {
        auto v = ts::http(ts::homeserver() + "/_matrix/client/v3/room_keys/version", version).json();
        return v.value("count", 0) == 3;
    }, 30s)) << ts::http(ts::homeserver() + "/_matrix/client/v3/room_keys/version", version).body;
    EXPECT_FALSE(journal_has(mark, "в резервную копию не ушли"));

    // The start of the key is searched for, so a shortened copy is found too. Three groups of four
    // make 12 characters, or 14 with the two blanks between them; both spellings are tried, as the
    // key was shown with blanks and typed with others.
    for (const auto& l : test::journal_lines_since(mark)) {
        std::string compact;
        for (char c : shown)
            if (c != ' ') compact += c;
        EXPECT_EQ(l.find(shown.substr(0, 14)), std::string::npos) << "no recovery key in the journal";
        EXPECT_EQ(l.find(compact.substr(0, 12)), std::string::npos);
    }
}

TEST_F(SignInLive, ABackupSignedByNoTrustedKeyIsNeitherReadNorWritten) {
    auto me = ts::register_user("rf");
    json phone = bootstrap_like_the_phone(me);
    ASSERT_TRUE(phone.is_object()) << "the phone's set-up failed";
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    // A room key of this device's own, which a backup in use would get.
    auto bob = ts::register_user("rg");
    ts::Peer friend_("rg");
    friend_.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string room = joined_encrypted_room(friend_, me.user_id, me.access_token);
    ASSERT_FALSE(room.empty());
    friend_.must({{"cmd", "send_text"}, {"room", room}, {"body", "до восстановления"}});
    // Once the text is readable, this device holds a room key that has not been backed up. Without
    // such a key an unused backup and a working one would look alike.
    ASSERT_TRUE(eventually([&] {
        const auto state = core->state();
        const RoomRow* r = row_of(state, room);
        return r && r->last == "до восстановления";
    }));

    // Someone with the account's password replaces the backup with one of their own key.
    namespace sec = matrix::secrets;
    // Two unrelated random keys: `foreign` is the backup's own key pair and `signer` signs its
    // description. Neither is known to the account.
    sec::Key32 foreign, signer;
    ASSERT_TRUE(sec::random_bytes(foreign.data(), 32));
    ASSERT_TRUE(sec::random_bytes(signer.data(), 32));
    json auth = {{"public_key", sec::base64_encode(*sec::x25519_public(foreign))}};
    // The signature is well formed and carries a plausible key id, but the public half of `signer`
    // is published nowhere. Only the question of trust can turn this backup down, not a missing or
    // unreadable signature.
    auth = *sec::sign_json(auth, me.user_id, "ed25519:PHONE", signer);
    ts::HttpOptions o;
    o.method = "POST";
    o.token = me.access_token;
    o.body = json{{"algorithm", sec::backup_algorithm}, {"auth_data", auth}}.dump();
    ASSERT_EQ(ts::http(ts::homeserver() + "/_matrix/client/v3/room_keys/version", o).status, 200);

    const auto mark = test::journal_mark();
    // The recovery itself succeeds, because the typed key still opens the secrets and the device
    // gets signed. Refusing the backup is a separate decision and shows only in the journal and
    // the phase.
    ASSERT_TRUE(run_status(recover(core, phone["recovery_key"].get<std::string>())).ok());
    EXPECT_TRUE(journal_has(mark, "устройство подписано ключом аккаунта"));
    EXPECT_TRUE(journal_has(mark, "резервная копия ключей не используется: "));
    EXPECT_FALSE(journal_has(mark, "из резервной копии взято ключей"));
    // The key in secret storage belongs to the old backup: a secret is missing for the current one.
    ASSERT_TRUE(eventually([&] { return journal_has(mark, "ключ восстановления: Incomplete"); }));
    EXPECT_EQ(core->state().phase, "need_key");
    std::this_thread::sleep_for(2500ms);  // a pass of the request loop, which would upload
    ts::HttpOptions get;
    get.token = me.access_token;
    auto version = ts::http(ts::homeserver() + "/_matrix/client/v3/room_keys/version", get).json();
    // The default of -1 keeps a failed or odd answer apart from a real count of 0, so the check
    // cannot pass by accident.
    EXPECT_EQ(version.value("count", -1), 0) << version.dump();
}

TEST_F(SignInLive, EncryptedRoomIsDecryptedAndStaysSoAfterARestart) {
    auto me = ts::register_user("e2");
    auto bob = ts::register_user("eb");
    auto core = new_core();
    const auto mark = test::journal_mark();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    auto account_of = [&](const std::shared_ptr<Core>& c) {
        // Takes the account out of the client slot and casts it to its concrete type. The result
        // is dereferenced unchecked, so it is called only after need_key, when a client is in
        // place.
        auto get = [](std::shared_ptr<Core> c) -> asio::awaitable<std::shared_ptr<MatrixAccount>> {
            co_return std::dynamic_pointer_cast<MatrixAccount>(*(co_await c->client()));
        };
        return run(get(c));
    };
    auto join = [&](const std::shared_ptr<Core>& c, const std::string& room) {
        // The join goes through the core's own client, so it uses the session that signed in and
        // not the token from the registration.
        auto send = [](std::shared_ptr<MatrixAccount> a, std::string room) -> asio::awaitable<bool> {
            matrix::api::ApiRequest r;
            r.method = "POST";
            r.path = "/_matrix/client/v3/join/" + room;
            r.body = json::object();
            auto got = co_await a->mx()->call(r);
            co_return got.ok();
        };
        return run(send(account_of(c), room));
    };

    ts::Peer phone("eb");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string room =
        phone.must({{"cmd", "create_room"}, {"invite", {me.user_id}}, {"encrypted", true}})["room_id"];
    ASSERT_TRUE(join(core, room));
    // The peer shares its room key with the members it knows of: our join first.
    phone.must({{"cmd", "wait_event"},
                {"room", room},
                {"type", "m.room.member"},
                {"state_key", me.user_id},
                {"content", {{"membership", "join"}}},
                {"timeout_ms", 60000}});
    // The checks that follow dereference the row directly, so it has to exist before they run.
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), room) != nullptr; }));
    phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "тайна один"}});
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), room)->last == "тайна один"; }))
        << row_of(core->state(), room)->last;

    // The session restored from the store keeps its device and keys: a new message still reads.
    stop(core);
    auto again = new_core();
    run(start(again));
    ASSERT_TRUE(eventually([&] { return row_of(again->state(), room) != nullptr; }));
    phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "тайна два"}});
    ASSERT_TRUE(eventually([&] { return row_of(again->state(), room)->last == "тайна два"; }))
        << row_of(again->state(), room)->last;

    auto stored = secret_get(session_entry);
    ASSERT_TRUE(stored.ok() && *stored);
    const auto token = json::parse(**stored)["access_token"].get<std::string>();
    // The mark is from before the first sign-in, so both runs are covered. The stem "тайна" is
    // common to both messages, so one search finds either text.
    for (const auto& l : test::journal_lines_since(mark)) {
        EXPECT_EQ(l.find(token), std::string::npos);
        EXPECT_EQ(l.find("тайна"), std::string::npos);
    }
    // Every key request of both runs got through, the device-list changes since the first run too.
    EXPECT_FALSE(journal_has(mark, "не прошёл"));
}

TEST_F(SignInLive, TwoUsersChatListFollowsThePeer) {
    auto me = ts::register_user("cl");
    auto bob = ts::register_user("bob");
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    // Called on the spot, so `account` is the pointer itself. It stays valid for the whole test
    // because this core is not restarted.
    auto account = [&] {
        auto get = [](std::shared_ptr<Core> c) -> asio::awaitable<std::shared_ptr<MatrixAccount>> {
            co_return std::dynamic_pointer_cast<MatrixAccount>(*(co_await c->client()));
        };
        return run(get(core));
    }();
    auto call = [&](matrix::api::ApiRequest req) {
        // A failed call comes back as an object with one field "failed" and not as an error, so
        // callers can test with `contains("failed")` and a successful answer passes through
        // unchanged.
        auto send = [](std::shared_ptr<MatrixAccount> a, matrix::api::ApiRequest r) -> asio::awaitable<json> {
            auto got = co_await a->mx()->call(r);
            co_return got ? *got : json{{"failed", got.error().describe()}};
        };
        return run(send(account, std::move(req)));
    };
    auto join = [&](const std::string& room) {
        matrix::api::ApiRequest r;
        r.method = "POST";
        r.path = "/_matrix/client/v3/join/" + room;
        r.body = json::object();
        return call(r);
    };
    // Every send needs a new transaction id: t1, t2 and so on. The server takes a repeated one as
    // a retry of the same message and would not add a second event.
    int txn = 0;
    auto send_text = [&](const std::string& room, const std::string& body) {
        matrix::api::ApiRequest r;
        r.method = "PUT";
        r.path = "/_matrix/client/v3/rooms/" + room + "/send/m.room.message/t" + std::to_string(++txn);
        r.body = json{{"msgtype", "m.text"}, {"body", body}};
        // A failed send has no event_id, so the conversion throws and the test ends here instead
        // of going on with an empty id.
        return call(r)["event_id"].get<std::string>();
    };

    ts::Peer phone("bob");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string group =
        phone.must({{"cmd", "create_room"}, {"name", "Группа"}, {"invite", {me.user_id}}})["room_id"];
    const std::string dm = phone.must({{"cmd", "create_room"},
                                       {"invite", {me.user_id}},
                                       {"is_direct", true},
                                       {"encrypted", true}})["room_id"];
    ASSERT_FALSE(join(group).contains("failed"));
    ASSERT_FALSE(join(dm).contains("failed"));
    {
        // The joins were plain API calls, so the test itself records the room as a direct chat.
        // The write replaces the whole map, which is fine here as bob's room is its one entry.
        matrix::api::ApiRequest r;
        r.method = "PUT";
        r.path = "/_matrix/client/v3/user/" + me.user_id + "/account_data/m.direct";
        r.body = json{{bob.user_id, {dm}}};
        call(r);
    }
    ASSERT_TRUE(eventually([&] {
        auto s = core->state();
        return row_of(s, group) && row_of(s, dm) && row_of(s, dm)->dm;
    }));
    std::this_thread::sleep_for(600ms);  // both rows seen by a pass, so new messages can alert

    // Text, then an encrypted message (decrypted by our machine): the encrypted one is newer and first after
    // the saved room.
    phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "первое\nвторое"}});
    phone.must({{"cmd", "send_text"}, {"room", dm}, {"body", "секрет"}});
    ASSERT_TRUE(eventually([&] {
        auto s = core->state();
        auto g = row_of(s, group);
        auto d = row_of(s, dm);
        return g && d && g->last == "первое" && d->last == "секрет";
    }));
    {
        auto s = core->state();
        std::vector<std::string> order;
        // The saved room is left out, since it stands first whatever its age. The rest must be
        // sorted by the newest message: the encrypted one was sent last.
        for (const auto& r : s.rooms)
            if (!r.saved) order.push_back(r.id);
        EXPECT_EQ(order, (std::vector<std::string>{dm, group}));
        EXPECT_EQ(row_of(s, group)->unread, 1u);
        EXPECT_EQ(row_of(s, dm)->peer, bob.user_id);
        // The latest message is bob's, and a tick belongs to one's own messages, so it stays 0.
        EXPECT_EQ(row_of(s, group)->tick, 0);
    }
    // Returns copies taken under the lock, so the result can be used after more events arrive. Its
    // size serves as a counter for the checks that no new alert came.
    auto alerts_for = [&](const std::string& room) {
        std::lock_guard lk(events_m_);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, p] : events_)
            if (name == "alert" && p["room"] == room) out.push_back(p);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !alerts_for(group).empty() && !alerts_for(dm).empty(); }, 10s));
    // In a group the text is preceded by the sender's name. In a direct chat the name is already
    // the title, so the body is the bare message.
    EXPECT_EQ(alerts_for(group).front()["body"], bob.localpart + ": первое\nвторое");
    EXPECT_EQ(alerts_for(dm).front()["body"], "секрет");
    EXPECT_EQ(alerts_for(dm).front()["title"], bob.localpart);

    // A photo and a file.
    const auto picture = dir_.path() / "p.png";
    // The eight bytes of the PNG signature are enough, as the row shows a word for the kind of
    // message and not the picture.
    test::write_file(picture, std::string("\x89PNG\r\n\x1a\n", 8));
    phone.must({{"cmd", "send_file"}, {"room", group}, {"path", picture.string()}, {"mimetype", "image/png"}});
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), group)->last == "Фото"; }));
    const auto doc = dir_.path() / "notes.txt";
    test::write_file(doc, "notes");
    phone.must({{"cmd", "send_file"}, {"room", group}, {"path", doc.string()}, {"mimetype", "text/plain"}});
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), group)->last == "Файл"; }));

    // Own message: no alert; tick 1, then 2 when bob reads it, still 2 when his receipt moves past it.
    const auto before_own = alerts_for(group).size();
    const std::string mine = send_text(group, "моё");
    ASSERT_TRUE(eventually([&] {
        const auto state = core->state();
        const RoomRow* g = row_of(state, group);
        return g && g->last == "моё" && g->tick == 1;
    }));
    phone.must({{"cmd", "read_receipt"}, {"room", group}, {"event_id", mine}});
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), group)->tick == 2; }));
    // The receipt moves from the message to a later reaction and so no longer names the message.
    // It must still count as read up to there, otherwise the tick would fall from 2 back to 1. The
    // reaction must not become the row's text either.
    const std::string reaction =
        phone.must({{"cmd", "react"}, {"room", group}, {"event_id", mine}, {"key", "👍"}})["event_id"];
    phone.must({{"cmd", "read_receipt"}, {"room", group}, {"event_id", reaction}});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(row_of(core->state(), group)->last, "моё");
    EXPECT_EQ(row_of(core->state(), group)->tick, 2);
    EXPECT_EQ(alerts_for(group).size(), before_own);

    // A muted group alerts only when the message mentions the user.
    ASSERT_TRUE(run_status(write_account_json(*core, "ru.dastrin.drelt.mute", json{{"rooms", {group}}})).ok());
    phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "тихо"}});
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), group)->last == "тихо"; }));
    // Gives an alert that should not come the time to show up; checking at once would prove
    // nothing.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(alerts_for(group).size(), before_own);
    phone.must({{"cmd", "send_event"},
                {"room", group},
                {"type", "m.room.message"},
                {"content", {{"msgtype", "m.text"}, {"body", "эй"}, {"m.mentions", {{"user_ids", {me.user_id}}}}}}});
    // Exactly one more. If the muted text had raised an alert late, the count would be two higher
    // and this would not hold.
    ASSERT_TRUE(eventually([&] { return alerts_for(group).size() == before_own + 1; }, 10s));

    // A missed call counts one unread until the chat is read; the mark goes even when the receipt fails.
    const auto unread_before = row_of(core->state(), dm)->unread;
    mark_missed_call(*core, dm);
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), dm)->unread == unread_before + 1; }));
    // The mark is also written to disk, so it outlives the process.
    EXPECT_EQ(read_missed(missed_file()), (std::set<std::string>{dm}));
    ASSERT_TRUE(run_status(open_chat(core, dm)).ok());
    // The server is away just for this one call. The result is kept and judged after the server is
    // back, so nothing in between can leave it stopped.
    ts::control_homeserver("stop");
    auto r = run_status(read(core));
    ts::control_homeserver("start");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(core->missed().empty());
    EXPECT_TRUE(read_missed(missed_file()).empty());
    // Only the missed call's share goes. With one unread message before, the count runs 1, 2 and
    // back to 1, because the failed receipt leaves the message itself unread.
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), dm)->unread == unread_before; }));
    run(close_chat(core));
    EXPECT_EQ(run_status(read(core)).ok(), true) << "no chat open: nothing to do";
    EXPECT_FALSE(run_status(open_chat(core, "not a room")).ok());
}

// The homeserver is down for a while; it comes back however the test ends.
struct HomeserverDown {
    HomeserverDown() { ts::control_homeserver("stop"); }
    ~HomeserverDown() { up(); }
    void up() {
        // The exchange reads the flag and clears it in one step. A call by hand followed by the
        // destructor therefore starts the server once.
        if (std::exchange(down, false)) ts::control_homeserver("start");
    }
    bool down = true;
};

// A device that holds its secrets starts without its server: the store says what it knows, so the phase is
// "ready" and no key is asked for; when the server comes back the connection line follows.
TEST_F(SignInLive, OfflineStartOfASetUpDeviceIsReadyWithoutAKey) {
    auto [me, phone] = set_up_by_the_phone("os");
    ASSERT_TRUE(phone.is_object()) << "the phone's set-up failed";
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    const auto typed = test::journal_mark();
    ASSERT_TRUE(run_status(recover(core, phone["recovery_key"].get<std::string>())).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "ready"; }));
    // Both measurements must be over before the core is stopped, so no check is cut off half-way
    // and the store is in its settled state for the offline start.
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& l : test::journal_lines_since(typed))
            n += l.find("проверка расшифровки") != std::string::npos;
        return n == 2;
    }));
    stop(core);

    // Comes after the stop, so the first session ends with its server present and only the second
    // start is offline. It is declared before the new core, whose very first request must already
    // fail.
    HomeserverDown down;
    auto again = new_core();
    const auto mark = test::journal_mark();
    run(start(again));  // returns once the check has set the phase
    EXPECT_EQ(again->state().phase, "ready");
    EXPECT_EQ(again->state().recovery, "Enabled");
    EXPECT_TRUE(journal_has(mark, "ключ восстановления: Enabled"));
    EXPECT_FALSE(journal_has(mark, "ключ восстановления: Unknown"));
    // `start` may return before the lost connection has been noticed, so the flag is waited for,
    // while the phase above had to be right at once.
    ASSERT_TRUE(eventually([&] { return again->state().offline; }, 30s));
    EXPECT_TRUE(journal_has(mark, "соединения нет"));

    down.up();
    ASSERT_TRUE(eventually([&] { return !again->state().offline; }, 60s));
    EXPECT_TRUE(journal_has(mark, "соединение есть"));
    EXPECT_EQ(again->state().phase, "ready");
    EXPECT_FALSE(journal_has(mark, "ключ принят")) << "no key was typed";
}

// Each way a start can fail ends in the sign-in screen (or, for a broken store, in "syncing") with its line.
TEST_F(SignInLive, StartFailuresSayWhatHappenedAndKeepWhatIsStored) {
    {
        // With nothing stored there is no failure to report: the sign-in screen comes up with an
        // empty error line, unlike in the next case.
        auto core = new_core();
        const auto mark = test::journal_mark();
        run(start(core));
        EXPECT_EQ(core->state().phase, "login");
        EXPECT_EQ(core->state().error, "");
        EXPECT_TRUE(journal_has(mark, "сессии нет — нужен вход"));
        EXPECT_FALSE(signed_in(core));
    }
    {
        // Half a JSON object stands for a damaged entry. It is removed by hand at the end, because
        // the core leaves it alone and the next case needs a clean start.
        ASSERT_TRUE(secret_set(session_entry, "{\"user_id\": ").ok());
        auto core = new_core();
        const auto mark = test::journal_mark();
        run(start(core));
        EXPECT_EQ(core->state().phase, "login");
        EXPECT_EQ(core->state().error, "Войди заново");
        EXPECT_TRUE(journal_has(mark, "! сессия не восстановилась: "));
        auto kept = secret_get(session_entry);
        ASSERT_TRUE(kept.ok() && *kept);
        EXPECT_EQ(**kept, "{\"user_id\": ") << "the entry is not deleted";
        secret_delete(session_entry);
    }
    {
        // A store whose room records no longer open: the client runs, the sync service cannot be built.
        auto me = ts::register_user("sb");
        auto core = new_core();
        ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
        ASSERT_TRUE(eventually([&] { return !core->state().rooms.empty(); }));
        // The core has to let go of the database before the test opens the same file and writes to
        // it.
        stop(core);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((store_dir() / matrix::store::Store::database_file).c_str(), &db), SQLITE_OK);
        // One zero byte replaces every room's value, while the other tables stay whole, which is
        // why the client still comes up. SQLite reports success even for an update that matches no
        // row, so the proof of the damage is the journal line below.
        EXPECT_EQ(sqlite3_exec(db, "UPDATE rooms SET value = x'00'", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        auto broken = new_core();
        const auto mark = test::journal_mark();
        run(start(broken));
        EXPECT_TRUE(journal_has(mark, "! синхронизация не собралась: "));
        // The phase stays at "syncing" with an error text and does not go to "login": the session
        // is good, and signing in again is not what is asked of the user.
        EXPECT_EQ(broken->state().phase, "syncing");
        EXPECT_EQ(broken->state().error, "Синхронизация не запустилась");
        EXPECT_TRUE(signed_in(broken)) << "the client stays in its slot";
        EXPECT_FALSE(journal_has(mark, "синхронизация запущена"));
        EXPECT_FALSE(journal_has(mark, "ключ восстановления:")) << "no recovery check";
        broken->set_logged_out();  // no refresher to wait for when the fixture stops it
    }
}

// A message of one's own stands for its row from the moment it is queued, through a failure while offline,
// until the server's copy takes over; `read` sends nothing that would not move the own receipt forward; and
// presence asks about everyone at once and answers in the order asked.
TEST_F(SignInLive, OwnEchoesReadReceiptsAndPresenceOfTheChatList) {
    auto me = ts::register_user("ec");
    auto bob = ts::register_user("eb");
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key"; }));
    auto account = run([](std::shared_ptr<Core> c) -> asio::awaitable<std::shared_ptr<MatrixAccount>> {
        co_return std::dynamic_pointer_cast<MatrixAccount>(*(co_await c->client()));
    }(core));
    // The queue is used directly further down, so a missing account or queue ends the test here.
    ASSERT_TRUE(account && account->sending().queue);
    ts::Peer phone("eb");
    phone.must({{"cmd", "login"},
                {"homeserver", ts::homeserver()},
                {"user", bob.localpart},
                {"password", bob.password}});
    const std::string group =
        phone.must({{"cmd", "create_room"}, {"name", "Эхо"}, {"invite", {me.user_id}}})["room_id"];
    {
        ts::HttpOptions join;
        join.method = "POST";
        join.token = me.access_token;
        join.body = "{}";
        ASSERT_EQ(
            ts::http(ts::homeserver() + "/_matrix/client/v3/join/" + ts::url_escape(group), join).status,
            200);
    }
    // The event id is kept as the target of the reaction queued later.
    const std::string first =
        phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "привет"}})["event_id"];
    ASSERT_TRUE(eventually(
        [&] { return row_of(core->state(), group) && row_of(core->state(), group)->last == "привет"; }));

    // Queued while the server is away: the row shows it at once, own, with no tick, and keeps it failed.
    auto queue = account->sending().queue;
    {
        HomeserverDown down;
        // Queueing succeeds without a server. It only puts the message in line, and the failure
        // shows later in the state of its echo.
        ASSERT_TRUE(queue->send(group, "m.room.message", {{"msgtype", "m.text"}, {"body", "в пути"}}));
        ASSERT_TRUE(eventually([&] {
            const auto s = core->state();
            const RoomRow* r = row_of(s, group);
            return r && r->last == "в пути" && r->own_last && r->tick == 0 && r->ts > 0;
        }));
        // The wait reads the queue's own echo, as the row looks the same before and after the
        // failure: same text, tick 0. Without it the next checks might still be looking at a
        // message on its way.
        ASSERT_TRUE(eventually(
            [&] {
                auto e = queue->latest_echo(group);
                return e && e->state.kind == matrix::timeline::SendState::Kind::failed;
            },
            30s));
        std::this_thread::sleep_for(500ms);  // a pass or two with the failed echo
        EXPECT_EQ(row_of(core->state(), group)->last, "в пути");
        EXPECT_EQ(row_of(core->state(), group)->tick, 0);
        // A reaction on its way does not take the row over.
        ASSERT_TRUE(queue->send(
            group, "m.reaction",
            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", first}, {"key", "👍"}}}}));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(row_of(core->state(), group)->last, "в пути");
    }
    // Nothing here asks for another try: the server is back, and the queue has to send the failed
    // message by itself. Tick 1 marks the change from the echo to the server's copy.
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = core->state();
            const RoomRow* r = row_of(s, group);
            return r && r->last == "в пути" && r->tick == 1;
        },
        60s))
        << row_of(core->state(), group)->last;

    // The own receipt already past the latest message (on a reaction): `read` has nothing to send, so it
    // answers even with the server away; once a newer message came, it has to send and fails.
    const std::string latest =
        phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "последнее"}})["event_id"];
    const std::string reaction =
        phone.must({{"cmd", "react"}, {"room", group}, {"event_id", latest}, {"key", "🙂"}})["event_id"];
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), group)->last == "последнее"; }));
    // The receipt set next names this reaction, so the core must have stored it first to know that
    // it stands after the latest message.
    ASSERT_TRUE(eventually([&] {
        return account->store()->events().find(group, reaction).ok() &&
               account->store()->events().find(group, reaction)->has_value();
    }));
    {
        ts::HttpOptions receipt;
        // The receipt is set by a plain request under the account's other token, as if read on a
        // second device. The core learns of it through its sync, which the next wait confirms in
        // the store.
        receipt.method = "POST";
        receipt.token = me.access_token;
        receipt.body = "{}";
        ASSERT_EQ(ts::http(ts::homeserver() + "/_matrix/client/v3/rooms/" + ts::url_escape(group) +
                               "/receipt/m.read/" + ts::url_escape(reaction),
                           receipt)
                      .status,
                  200);
    }
    ASSERT_TRUE(eventually([&] {
        auto r = matrix::room::load_receipts(account->store()->state(), group);
        auto own = r ? r->of_user(me.user_id, "m.read", matrix::room::unthreaded) : std::nullopt;
        return own && own->event_id == reaction;
    }));
    ASSERT_TRUE(run_status(open_chat(core, group)).ok());
    {
        // The missing server works as a detector: a receipt that was sent would fail, so a good
        // answer means that nothing was sent.
        HomeserverDown down;
        EXPECT_TRUE(run_status(read(core)).ok()) << "a receipt was sent though it would not move forward";
    }
    phone.must({{"cmd", "send_text"}, {"room", group}, {"body", "ещё новее"}});
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), group)->last == "ещё новее"; }));
    {
        // The counterpart to the check above: the newest message lies past the receipt, so `read`
        // has to send and must report the failure.
        HomeserverDown down;
        EXPECT_FALSE(run_status(read(core)).ok()) << "the receipt would have moved forward";
    }
    run(close_chat(core));

    // Presence: in the order asked, the invalid text dropped, a user out of sight left out.
    ASSERT_TRUE(run_status(set_presence(core, true)).ok());
    const auto mark = test::journal_mark();
    auto seen = run(
        [](std::shared_ptr<Core> c, std::vector<std::string> users) -> asio::awaitable<std::optional<json>> {
            auto got = co_await presence(std::move(c), std::move(users));
            co_return got ? std::optional<json>(*got) : std::nullopt;
        }(core, {bob.user_id, "не адрес", me.user_id, "@ghost:" + ts::server_name()}));
    ASSERT_TRUE(seen);
    // Of the four asked, the text that is no user id is dropped and the unknown user gets no
    // answer, which leaves bob and the user, in that order.
    ASSERT_EQ(seen->size(), 2u) << seen->dump();
    // Only the place in the list is checked for bob. Whether he counts as online depends on his
    // own client, so his flag is left open.
    EXPECT_EQ((*seen)[0][0], bob.user_id);
    EXPECT_EQ((*seen)[1], json::array({me.user_id, true}));
    // The 4 counts every entry passed in, the invalid one included, while the 1 is just the
    // unknown user, whose lookup failed.
    EXPECT_TRUE(journal_has(mark, "в сети ли собеседник — не узнали у 1 из 4: "));
}

}  // namespace
}  // namespace drelt::core::lib
