// One session's end and the next one's start, against the test homeserver through the holding proxy: what
// the wipe takes, a recovery check and a session start that a sign-out overtakes, and the revoked-session
// watcher against a soft logout and a token refused while this computer signs out itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "drelt/core/account/signout.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/chat/hidden.hpp"
#include "drelt/core/chats/alerts.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/vault/vault.hpp"
#include "drelt/testsupport/hold.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// Every session of these tests talks to the homeserver through the holding proxy; two run-time threads, so
// a test may wait on one while the other serves the core.
class Lifecycle : public test::LiveCoreTest {
protected:
    Lifecycle() : LiveCoreTest(2), held_("DRELT_HOMESERVER", ts::held_homeserver()) {}
    ~Lifecycle() override { session_timing().client_in = nullptr; }

    bool sync_in_slot(const std::shared_ptr<Core>& core) {
        auto has = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> { co_return bool(co_await c->sync_service()); };
        return run(has(core));
    }

    test::ScopedEnv held_;
};

TEST_F(Lifecycle, TheWipeTakesTheAccountsListsHiddenMessagesMissedCallsVaultRoomAndSetAsideStores) {
    auto who = ts::register_user("wipe");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    const fs::path data = lib::data_dir();
    ASSERT_TRUE(lists::apply_op(*core, "shop", {{"op", "add_shop"}, {"name", "молоко"}}));
    ASSERT_TRUE(chat::hidden_events().hide("$hidden-by-this-account"));
    lib::mark_missed_call(*core, "!missed:localhost");
    vault::save(core->vault(), std::string("!vault:localhost"), false);
    core->hide_room("!removed:localhost");
    ASSERT_EQ(run_error(lib::write_account_json(*core, "ru.dastrin.drelt.folders", json{{"folders", json::array()}})),
              std::nullopt);
    for (const char* aside : {"mx.kept", "mx.kept.2"}) {
        fs::create_directories(data / aside);
        std::ofstream(data / aside / "drelt.sqlite3") << "an older account's store";
    }
    for (const char* f : {"lists.json", "hide.json", "missed.json", "vault.json"}) ASSERT_TRUE(fs::exists(data / f)) << f;
    account.reset();

    ASSERT_EQ(run_error(settings::logout(core)), std::nullopt);
    for (const char* gone : {"lists.json", "hide.json", "missed.json", "mx.kept", "mx.kept.2", "mx"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    // The vault file keeps only this computer's device id.
    const json vault_file = json::parse(test::read_file(data / "vault.json"), nullptr, false);
    EXPECT_TRUE(vault_file.is_object() && vault_file["room"].is_null()) << vault_file.dump();
    EXPECT_FALSE(vault::room_id(core->vault()));
    EXPECT_EQ(lists::view(*core)["shop"], json::array());
    EXPECT_FALSE(lists::room_id(*core));
    EXPECT_FALSE(chat::hidden_events().contains("$hidden-by-this-account"));
    EXPECT_TRUE(core->missed().empty());
    EXPECT_TRUE(core->hidden().empty());
    std::lock_guard lk(core->recent_writes().m);
    EXPECT_TRUE(core->recent_writes().by_type.empty());
}

TEST_F(Lifecycle, ARecoveryCheckOvertakenBySignOutAndNewSignInChangesNothingOfTheNewSession) {
    auto first = ts::register_user("checka");
    auto second = ts::register_user("checkb");
    auto core = new_core();
    const auto start = test::journal_mark();
    {
        // The first account's sync is refused, so its store never learns its recovery state: its check
        // waits for one, pause after pause, while the account signs out and the next one signs in.
        ts::Hold no_sync({.method = "GET", .path = "/sync"}, ts::HoldFailure{502, "", "Bad Gateway"});
        ASSERT_EQ(run_error(lib::login(core, first.localpart, first.password)), std::nullopt);
        ASSERT_TRUE(no_sync.wait_caught(1));
        ASSERT_TRUE(eventually([&] { return core->state().phase == "syncing"; }));
        ASSERT_EQ(run_error(settings::logout(core)), std::nullopt);
    }
    auto account = sign_in_as(core, second);
    ASSERT_TRUE(account);
    ASSERT_TRUE(eventually([&] { return core->state().recovery == "Disabled"; }));
    const auto after = test::journal_mark();
    // The first check gives up waiting after 60 pauses; by then it would have written its findings.
    std::this_thread::sleep_for(60 * session_timing().recovery_pause + 2s);
    const auto state = core->state();
    EXPECT_EQ(state.phase, "need_key");
    EXPECT_EQ(state.recovery, "Disabled") << "the first account's check named its own state";
    EXPECT_EQ(lines_with(test::journal_lines_since(after), "ключ восстановления: "), 0u);
    EXPECT_EQ(lines_with(test::journal_lines_since(start), "ключ восстановления: "), 1u);
}

TEST_F(Lifecycle, ASignOutWhileTheSessionStartsLeavesNoSyncRunning) {
    auto who = ts::register_user("startout");
    auto core = new_core();
    // The sign-out comes in the moment between the client going into its slot and the sync service being
    // built; this run-time thread waits for it while the other one runs it.
    session_timing().client_in = [this, core] {
        auto out = asio::co_spawn(io_, settings::logout(core), asio::use_future);
        EXPECT_TRUE(out.get());
    };
    const auto mark = test::journal_mark();
    ASSERT_EQ(run_error(lib::login(core, who.localpart, who.password)), std::nullopt);
    // The run goes on to its sync service and ends there.
    ASSERT_TRUE(eventually([&] {
        const auto lines = test::journal_lines_since(mark);
        return lines_with(lines, "синхронизация прежнего входа остановлена") + lines_with(lines, "синхронизация запущена");
    }, 30s));
    EXPECT_EQ(lines_with(test::journal_lines_since(mark), "синхронизация запущена"), 0u);
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_FALSE(signed_in(core));
    EXPECT_FALSE(sync_in_slot(core)) << "a sync service of the wiped session";
}

TEST_F(Lifecycle, ASoftLogoutKeepsTheSessionAndTheDataFolder) {
    auto who = ts::register_user("soft");
    auto core = new_core();
    ASSERT_TRUE(sign_in_as(core, who));
    const auto mark = test::journal_mark();
    {
        ts::Hold soft({.method = "GET", .path = "/sync"},
                      ts::HoldFailure{401, "M_UNKNOWN_TOKEN", "Token expired", true});
        ASSERT_TRUE(soft.wait_caught(1));
        ASSERT_TRUE(eventually([&] {
            return lines_with(test::journal_lines_since(mark), "сервер просит войти заново (мягкий выход)") > 0;
        }, 30s));
    }
    std::this_thread::sleep_for(1s);
    const auto lines = test::journal_lines_since(mark);
    EXPECT_EQ(lines_with(lines, "доступ закрыт с другого устройства"), 0u);
    EXPECT_EQ(lines_with(lines, "вход стёрт"), 0u);
    EXPECT_NE(core->state().phase, "login");
    EXPECT_TRUE(signed_in(core));
    EXPECT_TRUE(lib::secret_get(lib::session_entry).value());
    EXPECT_TRUE(fs::exists(lib::store_dir()));
}

TEST_F(Lifecycle, ATokenRefusedWhileSigningOutStartsNoSecondWipe) {
    auto who = ts::register_user("refused");
    auto core = new_core();
    ASSERT_TRUE(sign_in_as(core, who));
    const std::uint64_t before = core->generation();
    const auto mark = test::journal_mark();
    {
        ts::Hold refused({.method = "POST", .path = "/logout"},
                         ts::HoldFailure{401, "M_UNKNOWN_TOKEN", "Unknown access token", false});
        EXPECT_EQ(run_error(settings::logout(core)), std::nullopt);
        EXPECT_EQ(refused.caught(), 1);
    }
    std::this_thread::sleep_for(1s);
    const auto lines = test::journal_lines_since(mark);
    EXPECT_EQ(lines_with(lines, "вышел из аккаунта: сессия, переписка и черновики стёрты"), 1u);
    EXPECT_EQ(lines_with(lines, "доступ закрыт с другого устройства: вход стирается"), 0u);
    EXPECT_EQ(core->generation(), before + 1) << "one wipe";
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_EQ(core->state().error, "");
    EXPECT_FALSE(fs::exists(lib::store_dir()));
}

}  // namespace
}  // namespace drelt::core
