// Sign-in rules that need no server: the typed name, the typed key, the phase after a sign-out.
#include <gtest/gtest.h>

#include "../support.hpp"
#include "drelt/core/lib.hpp"
#include "drelt/core/room_cmds.hpp"
#include "drelt/core/session.hpp"

namespace drelt::core::lib {
namespace {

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

TEST(SignIn, EmptyNameOrPasswordIsRefusedBeforeAnythingHappens) {
    auto core = Core::create({});
    const std::pair<const char*, const char*> cases[] = {{"", "pw"}, {"@", "pw"}, {"bob", ""}};
    for (const auto& [user, password] : cases) {
        auto got = test::run(login(core, user, password));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "Нужны имя и пароль");
    }
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "mx.new"));
}

TEST(Recovery, TypedKeyGroupsJoinedBySingleSpaces) {
    EXPECT_EQ(normalise_key("  EsTc\tabcd \n\n efgh  "), "EsTc abcd efgh");
    EXPECT_EQ(normalise_key(" \t\n "), "");
}

TEST(Recovery, ReadyNeverLandsOverASignOutDuringTheCheck) {
    auto core = Core::create({});
    core->set_syncing();
    const auto generation = core->generation();
    core->raise_generation();  // the sign-out's first step
    core->set_logged_out();
    EXPECT_FALSE(core->set_ready_for(generation));
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_TRUE(core->set_ready_for(core->generation()));
    EXPECT_EQ(core->state().phase, "ready");
}

TEST(Recovery, RecoverWithoutASessionAnswersNotSignedIn) {
    auto core = Core::create({});
    auto got = test::run(recover(core, "key"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "ещё не вошли");
}

TEST(SyncState, ConnectionLinesOnlyOnAChangeAndAnErrorIsNotOffline) {
    using State = matrix::sync::SyncState;
    using Kind = State::Kind;
    auto core = Core::create({});
    matrix::Broadcast<State> states;
    auto receiver = states.subscribe();
    for (auto k : {Kind::Offline, Kind::Offline, Kind::Offline, Kind::Running, Kind::Offline})
        states.publish(State{k, {}});
    states.publish(State{Kind::Error, "M_UNKNOWN: boom"});
    states.close();
    const auto mark = test::journal_mark();
    test::run(watch_sync_state(std::move(receiver), core, core->generation()));
    std::vector<std::string> lines;
    for (auto& l : test::journal_lines_since(mark)) lines.push_back(l.substr(l.find(' ', 11) + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"соединения нет", "соединение есть", "соединения нет",
                                               "! синхронизация встала: M_UNKNOWN: boom", "соединение есть"}));
    EXPECT_FALSE(core->state().offline);
}

TEST(SyncState, WatcherOfAnEarlierSessionEndsSilently) {
    using State = matrix::sync::SyncState;
    auto core = Core::create({});
    matrix::Broadcast<State> states;
    auto receiver = states.subscribe();
    const auto generation = core->generation();
    core->raise_generation();
    states.publish(State{State::Kind::Offline, {}});
    const auto mark = test::journal_mark();
    test::run(watch_sync_state(std::move(receiver), core, generation));
    EXPECT_TRUE(test::journal_lines_since(mark).empty());
    EXPECT_FALSE(core->state().offline);
}

}  // namespace
}  // namespace drelt::core::lib
