// Sign-in rules that need no server: the typed name, the typed key, the phase after a sign-out.
#include <gtest/gtest.h>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/session/session.hpp"
#include "../support.hpp"

namespace drelt::core::lib {
namespace {

// Surrounding spaces go, Unicode ones included, then every leading @ and whatever follows the
// colon, and the rest is lower-cased, Cyrillic too. "  @@Alice:other.org " becomes
// "@@Alice:other.org", then "Alice", then "alice". With nothing before the colon the result is
// empty.
TEST(SignIn, TypedNameBecomesTheLocalpart) {
    const std::pair<const char*, const char*> cases[] = {
        {"  @@Alice:other.org ", "alice"},
        {"\u00A0ПЁТР\u3000", "пётр"},
        {"bob", "bob"},
        {"", ""},
        {"   ", ""},
        {"@@@", ""},
        {":server", ""},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(login_localpart(typed), want) << typed;
}

// A name of "@" isn't empty as typed but leaves an empty localpart, so the check has to come after
// the name is reduced.
TEST(SignIn, EmptyNameOrPasswordIsRefusedBeforeAnythingHappens) {
    auto core = Core::create({});
    const std::pair<const char*, const char*> cases[] = {{"", "pw"}, {"@", "pw"}, {"bob", ""}};
    for (const auto& [user, password] : cases) {
        auto got = test::run(login(core, user, password));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "Нужны имя и пароль");
    }
    // The refusal must come before a sign-in leaves anything on disk, so this directory must not
    // exist after the three attempts.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "mx.new"));
}

TEST(Recovery, TypedKeyGroupsJoinedBySingleSpaces) {
    // Each run of whitespace becomes one space, the edges are dropped and the letter case is kept.
    // The last literal is split in two on purpose: a hex escape takes in as many hex digits as
    // follow, and "abcd" written right after \x0C would be read as part of it.
    const std::pair<const char*, const char*> cases[] = {
        {"  EsTc\tabcd \n\n efgh  ", "EsTc abcd efgh"},
        {" \t\n ", ""},
        {"", ""},
        {"EsTc", "EsTc"},
        // No-break, ideographic, en and line-separator spaces, as a paste from a document brings them.
        {"\u00A0EsTc\u00A0abcd\u3000efgh\u2002\u2028ijkl\u00A0", "EsTc abcd efgh ijkl"},
        {"\r\nEsTc\x0B\x0C"
         "abcd\u0085",
         "EsTc abcd"},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(normalise_key(typed), want) << typed;
}

// A key check that began before a sign-out may finish after it. The generation it started with is
// then out of date, and set_ready_for must refuse it and leave the phase at "login".
TEST(Recovery, ReadyNeverLandsOverASignOutDuringTheCheck) {
    auto core = Core::create({});
    core->set_syncing();
    // Taken before the sign-out, as a check that is still running would hold it.
    const auto generation = core->generation();
    core->raise_generation();  // the sign-out's first step
    core->set_logged_out();
    EXPECT_FALSE(core->set_ready_for(generation));
    EXPECT_EQ(core->state().phase, "login");
    // The same call with the current generation succeeds from the same phase, which shows that the
    // refusal above came from the old number and not from being signed out.
    EXPECT_TRUE(core->set_ready_for(core->generation()));
    EXPECT_EQ(core->state().phase, "ready");
}

// A missing session comes back as an error result with a text for the user.
TEST(Recovery, RecoverWithoutASessionAnswersNotSignedIn) {
    auto core = Core::create({});
    auto got = test::run(recover(core, "key"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "ещё не вошли");
}

// The same answer as for recovery, given although the list of users isn't empty.
TEST(Presence, WithoutASessionIsNotSignedIn) {
    auto core = Core::create({});
    auto got = test::run(presence(core, {"@a:x"}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "ещё не вошли");
}

// The child half of the test below: the session bus points nowhere, so the credential store cannot answer.
TEST(StartChild, CredentialStoreOutOfReach) {
    // In an ordinary run the variable isn't set and the test is skipped, because its result
    // depends on the environment its parent prepares.
    if (!std::getenv(test::no_bus_child)) GTEST_SKIP() << "runs only as the child of the test below";
    auto core = Core::create({});
    // Taken before the start so that journal lines written earlier can't satisfy the search below.
    const auto mark = test::journal_mark();
    test::run(start(core));
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_EQ(core->state().error, "Хранилище секретов системы недоступно");
    bool line = false;
    for (const auto& l : test::journal_lines_since(mark))
        line = line || l.find("! хранилище секретов недоступно: ") != std::string::npos;
    EXPECT_TRUE(line);
}

// Runs the test above in a process of its own, so this one keeps its session bus. The name is
// passed as a string and has to follow any renaming of the child test.
TEST(Start, CredentialStoreOutOfReachAsksForTheSignInWithItsText) {
    EXPECT_EQ(test::run_self_without_bus("StartChild.CredentialStoreOutOfReach"), 0);
}

TEST(SyncState, ConnectionLinesOnlyOnAChangeAndAnErrorIsNotOffline) {
    using State = matrix::sync::SyncState;
    using Kind = State::Kind;
    auto core = Core::create({});
    matrix::Broadcast<State> states;
    auto receiver = states.subscribe();
    // Six states in all give five lines: three Offline in a row give one, Running and the next
    // Offline one each, and Error gives two, its own and the one saying the connection is there.
    for (auto k : {Kind::Offline, Kind::Offline, Kind::Offline, Kind::Running, Kind::Offline})
        states.publish(State{k, {}});
    states.publish(State{Kind::Error, "M_UNKNOWN: boom"});
    // The states are queued before the watcher starts. Closing the broadcast lets it work through
    // them and then finish, so the run below can return.
    states.close();
    const auto mark = test::journal_mark();
    test::run(watch_sync_state(std::move(receiver), core, core->generation()));
    std::vector<std::string> lines;
    // Drops the front of the journal line, up to the first space at or after index 11, leaving the
    // message. If there is no such space, npos + 1 wraps to 0 and the line is kept whole.
    for (auto& l : test::journal_lines_since(mark)) lines.push_back(l.substr(l.find(' ', 11) + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"соединения нет", "соединение есть", "соединения нет",
                                               "! синхронизация встала: M_UNKNOWN: boom", "соединение есть"}));
    // The last state was Error, which must clear the offline mark that the Offline before it had
    // set.
    EXPECT_FALSE(core->state().offline);
}

// Only a return of the connection while a key is asked for starts another recovery check.
TEST(SyncState, ConnectionBackWhileAKeyIsAskedForChecksAgain) {
    using State = matrix::sync::SyncState;
    using Kind = State::Kind;
    struct Case {
        const char* phase;
        std::vector<Kind> states;
        int checks;
    };
    // In the second case Error after Offline already counts as a return, Running after the next
    // Offline is another, and the repeated Running adds nothing, which makes 2.
    const Case cases[] = {
        {"need_key", {Kind::Offline, Kind::Running}, 1},
        {"need_key", {Kind::Offline, Kind::Error, Kind::Offline, Kind::Running, Kind::Running}, 2},
        {"need_key", {Kind::Running, Kind::Running}, 0},  // never offline: nothing came back
        {"ready", {Kind::Offline, Kind::Running}, 0},
        {"syncing", {Kind::Offline, Kind::Running}, 0},  // the first check is still on its way
    };
    for (const auto& c : cases) {
        auto core = Core::create({});
        // The starting point for every case; "need_key" and "ready" are then set on top of it, and
        // "syncing" stays as it is.
        core->set_syncing();
        if (std::string(c.phase) == "need_key") core->set_need_key();
        if (std::string(c.phase) == "ready") core->set_ready_for(core->generation());
        matrix::Broadcast<State> states;
        auto receiver = states.subscribe();
        for (auto k : c.states) states.publish(State{k, {}});
        states.close();
        int checks = 0;
        // The callback stands in for the recovery check, so the test counts how often the watcher
        // asks for one.
        test::run(watch_sync_state(std::move(receiver), core, core->generation(), [&] { ++checks; }));
        EXPECT_EQ(checks, c.checks) << c.phase << " after " << c.states.size() << " states";
    }
}

// The journal must say what went wrong without naming the chat. The two failures differ in the
// error's text and in the flag after it, and each gets its own wording.
TEST(SendQueue, FailuresAndSkippedOnesReachTheJournalWithoutTheRoom) {
    using matrix::send_queue::SendFailure;
    const SendFailure offline{"!secret:x", "t1", {"no connection", true, std::nullopt}};
    const SendFailure refused{"!secret:x", "t2", {"M_FORBIDDEN: not in room", false, std::nullopt}};
    struct Case {
        std::size_t capacity;
        std::vector<SendFailure> published;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {64,
         {offline, refused},
         {"! отправка не прошла, очередь чата встала: no connection",
          "! отправка не прошла, сообщение заперто, следующие в чате ждут: M_FORBIDDEN: not in room"}},
        // A watcher 5 behind hears of the 5 it lost, then of what is still queued.
        {2,
         {offline, offline, offline, offline, offline, offline, refused},
         {"! отправка не прошла, ошибок пропущено: 5",
          "! отправка не прошла, очередь чата встала: no connection",
          "! отправка не прошла, сообщение заперто, следующие в чате ждут: M_FORBIDDEN: not in room"}},
    };
    for (const auto& c : cases) {
        // With room for 2 and 7 published, the 5 oldest are lost and the last two remain, one
        // offline and one refused. That makes three lines, the count of lost ones first.
        matrix::Broadcast<SendFailure> failures(c.capacity);
        // Subscribing comes before publishing, so that the failures are waiting for this receiver
        // when the watcher starts.
        auto receiver = failures.subscribe();
        for (const auto& f : c.published) failures.publish(f);
        failures.close();
        const auto mark = test::journal_mark();
        test::run(watch_send_queue(std::move(receiver)));
        std::vector<std::string> lines;
        for (auto& l : test::journal_lines_since(mark)) lines.push_back(l.substr(l.find(' ', 11) + 1));
        EXPECT_EQ(lines, c.lines);
        // The room ID was chosen to be easy to spot, so a line that carried it would be caught
        // here.
        for (const auto& l : lines) EXPECT_EQ(l.find("!secret"), std::string::npos);
    }
}

TEST(SyncState, WatcherOfAnEarlierSessionEndsSilently) {
    using State = matrix::sync::SyncState;
    auto core = Core::create({});
    matrix::Broadcast<State> states;
    auto receiver = states.subscribe();
    // The watcher gets this number after it has been raised, so it belongs to a session that is
    // already over.
    const auto generation = core->generation();
    core->raise_generation();
    states.publish(State{State::Kind::Offline, {}});
    const auto mark = test::journal_mark();
    // The broadcast is never closed here, so the run returns because the generation no longer
    // matches, not because the states have ended.
    test::run(watch_sync_state(std::move(receiver), core, generation));
    EXPECT_TRUE(test::journal_lines_since(mark).empty());
    // The waiting Offline state must not reach the newer session's state either.
    EXPECT_FALSE(core->state().offline);
}

}  // namespace
}  // namespace drelt::core::lib
