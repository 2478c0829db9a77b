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

}  // namespace
}  // namespace drelt::core::lib
