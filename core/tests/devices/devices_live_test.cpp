// The device list, remote sign-out, the revoked-session watcher, sign-out and the local wipe, against the
// test homeserver, the peer and the Secret Service.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "drelt/core/account/devices.hpp"
#include "drelt/core/account/signout.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/core/state/types.hpp"
#include "drelt/matrix/api/devices.hpp"
#include "drelt/testsupport/hold.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::devices {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* revoked_text = "Доступ к аккаунту закрыли с другого устройства. Чтобы вернуться, войди снова.";
constexpr const char* revoked_line = "доступ закрыт с другого устройства: вход стирается";
constexpr const char* wiped_line = "вход стёрт: сессия, переписка и черновики";

class DevicesLive : public test::LiveCoreTest {
protected:
    static bool has_line(const std::vector<std::string>& lines, std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    }
    static std::string own_device(const std::shared_ptr<MatrixAccount>& a) { return a->mx()->session()->device_id; }

    // The peer signed in as the account; answers its device id.
    static std::string peer_login_as(ts::Peer& peer, const ts::Account& who, const std::string& password,
                                     const std::string& device_name = "drelt test peer") {
        return peer.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", who.localpart},
                          {"password", password}, {"crypto", false}, {"device_name", device_name}})["device_id"];
    }

    // The rows, or none when the listing failed.
    static asio::awaitable<std::optional<std::vector<DeviceRow>>> rows_of(std::shared_ptr<Core> core) {
        auto rows = co_await list(std::move(core));
        co_return rows ? std::optional(std::move(*rows)) : std::nullopt;
    }
    std::optional<std::vector<DeviceRow>> list_of(const std::shared_ptr<Core>& core) { return run(rows_of(core)); }

    json records(const std::shared_ptr<MatrixAccount>& a) {
        auto read = [](std::shared_ptr<MatrixAccount> acc) -> asio::awaitable<json> {
            auto got = co_await types::account_data_of_kind(*acc, records_kind, true);
            co_return got && got->has_value() ? **got : json(nullptr);
        };
        return run(read(a));
    }

    // The password changed through the homeserver's own question, the other devices kept.
    void change_password(const std::shared_ptr<MatrixAccount>& a, const std::string& old_pw, const std::string& new_pw) {
        auto body = [](std::shared_ptr<MatrixAccount> acc, std::string old_p, std::string new_p) -> asio::awaitable<bool> {
            matrix::api::ApiRequest ask{.method = "POST", .path = "/_matrix/client/v3/account/password",
                                        .body = json{{"new_password", new_p}, {"logout_devices", false}}};
            auto first = co_await acc->mx()->call(ask);
            if (first) co_return true;
            auto challenge = matrix::api::uia_challenge(first.error());
            if (!challenge) co_return false;
            const std::string local(acc->mx()->user_id()->localpart());
            matrix::api::ApiRequest answer{
                .method = "POST", .path = "/_matrix/client/v3/account/password",
                .body = json{{"new_password", new_p},
                             {"logout_devices", false},
                             {"auth", matrix::api::password_auth(local, old_p, challenge->session)}}};
            co_return (co_await acc->mx()->call(answer)).ok();
        };
        ASSERT_TRUE(run(body(a, old_pw, new_pw)));
    }

    // A file or folder in the data folder, made with some content.
    fs::path put(const std::string& rel, bool folder) {
        const fs::path p = lib::data_dir() / rel;
        if (folder) {
            fs::create_directories(p);
            std::ofstream(p / "inside") << "x";
        } else {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "{}";
        }
        return p;
    }
};

TEST_F(DevicesLive, ListingPutsTheOwnRecordOnceAndKeepsAnAliasSetMeanwhile) {
    auto who = ts::register_user("devlist");
    ts::Peer peer;
    const std::string phone = peer_login_as(peer, who, who.password, "Дрелт");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    const std::string mine = own_device(account);
    // The start-of-session task has put the own record after a fresh read.
    ASSERT_TRUE(eventually([&] {
        auto r = records(account);
        return r.is_object() && r["devices"].contains(mine);
    }));
    EXPECT_EQ(records(account)["devices"][mine],
              (json{{"name", computer_name()}, {"kind", "computer"}}));

    // A record of a device long gone, and an alias set while the listing drops it: both changes stay.
    peer.must({{"cmd", "set_account_data"}, {"type", records_kind},
               {"content", {{"devices", {{"GONE", {{"name", "old"}}}, {mine, records(account)["devices"][mine]}}}}}});
    auto set_alias_now = [](std::shared_ptr<Core> c, std::string id) -> asio::awaitable<bool> {
        co_return (co_await alias(std::move(c), std::move(id), "  Мой телефон ")).ok();
    };
    auto listing = asio::co_spawn(io_, rows_of(core), asio::use_future);
    auto aliasing = asio::co_spawn(io_, set_alias_now(core, phone), asio::use_future);
    auto rows = listing.get();
    ASSERT_TRUE(aliasing.get());
    ASSERT_TRUE(rows);
    const json after = records(account);
    EXPECT_FALSE(after["devices"].contains("GONE"));
    EXPECT_EQ(after["devices"][phone]["alias"], "Мой телефон");

    const auto mark = test::journal_mark();
    rows = list_of(core);
    ASSERT_TRUE(rows);
    // This computer, the peer, and the device the registration made.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_TRUE((*rows)[0].mine);
    EXPECT_EQ((*rows)[0].id, mine);
    EXPECT_EQ((*rows)[0].kind, "computer");
    auto row = std::find_if(rows->begin(), rows->end(), [&](const DeviceRow& r) { return r.id == phone; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->kind, "phone");
    EXPECT_EQ(row->name, "Телефон");
    EXPECT_EQ(row->alias, "Мой телефон");
    // Nothing changed: no write.
    EXPECT_FALSE(has_line(test::journal_lines_since(mark), "записи устройств"));
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), "устройства: 3, с записью 2"));
}

TEST_F(DevicesLive, DeviceOffAsksThePasswordAndTellsTheAnswersApart) {
    auto who = ts::register_user("devoff");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    // A password that ends in a blank: the command sends it as typed.
    const std::string password = who.password + " ";
    change_password(account, who.password, password);
    ts::Peer peer;
    const std::string other = peer_login_as(peer, who, password);
    ASSERT_TRUE(run_status(alias(core, other, "ноут")));
    const auto mark = test::journal_mark();

    EXPECT_EQ(run_error(device_off(core, own_device(account), password)), "Это устройство — для него «Выйти».");
    EXPECT_FALSE(has_line(test::journal_lines_since(mark), "отключение"));

    struct Case {
        std::string password;
        std::optional<std::string> answer;
    };
    for (const Case& c : {Case{"wrong-one", "Пароль не подошёл."}, Case{"", std::nullopt},
                          Case{who.password, "Пароль не подошёл."}}) {
        const auto before = test::journal_mark();
        auto answer = run_error(device_off(core, other, c.password));
        ASSERT_TRUE(answer) << c.password;
        if (c.answer) {
            EXPECT_EQ(*answer, *c.answer);
        }
        // Both requests were made: the refusal is the second one's.
        EXPECT_TRUE(has_line(test::journal_lines_since(before), "отключение не вышло: ")) << c.password;
    }
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), "отключение не вышло: пароль не подошёл"));

    EXPECT_EQ(run_error(device_off(core, other, password)), std::nullopt);
    EXPECT_FALSE(records(account)["devices"].contains(other));
    auto rows = list_of(core);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [&](const DeviceRow& r) { return r.id == other; }));
    EXPECT_FALSE(peer.call({{"cmd", "get_account_data"}, {"type", records_kind}})["ok"].get<bool>());

    for (const auto& l : test::journal_lines_since(mark)) {
        EXPECT_EQ(l.find("wrong-one"), l.npos) << l;
        EXPECT_EQ(l.find(who.password), l.npos) << l;
    }
}

TEST_F(DevicesLive, DeletedFromElsewhereWhileRunningTheSessionIsWipedAndANewSignInWatchesAgain) {
    auto who = ts::register_user("revoked");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    const std::string mine = own_device(account);
    std::vector<fs::path> gone = {lib::data_dir() / "mx"};
    for (const char* f : {"article", "feed-img", "out", "cache/open", "proto"}) gone.push_back(put(f, true));
    // The circle's cache holds this account's birth chart and reading, the lists its lists, the missed
    // calls and hidden messages its chats': they go with the session.
    for (const char* f : {"krug.json", "lists.json", "missed.json", "hide.json"}) gone.push_back(put(f, false));
    std::vector<fs::path> kept = {put("journal", true)};
    for (const char* f : {"prefs.json", "panel.json", "wall.jpg", "wall-af63dc4c8601ec8c.jpg", "vault.json"})
        kept.push_back(put(f, false));
    kept.push_back(put("kosmos", true));
    account.reset();

    ts::Peer peer;
    peer_login_as(peer, who, who.password);
    const auto mark = test::journal_mark();
    peer.must({{"cmd", "delete_device"}, {"device", mine}, {"password", who.password}});
    ASSERT_TRUE(eventually([&] { return core->state().phase == "login" && core->state().error == revoked_text; }));
    ASSERT_TRUE(eventually([&] { return has_line(test::journal_lines_since(mark), wiped_line); }, 10s));
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), revoked_line));
    EXPECT_FALSE(signed_in(core));
    EXPECT_EQ(lib::secret_get(lib::session_entry).value(), std::nullopt);
    EXPECT_EQ(lib::secret_get(lib::db_key_entry).value(), std::nullopt);
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

    // Signed in again: the new session has its own watcher, and the old one is over (the lines come once).
    auto again = sign_in_as(core, who);
    ASSERT_TRUE(again);
    const auto mark2 = test::journal_mark();
    peer.must({{"cmd", "delete_device"}, {"device", own_device(again)}, {"password", who.password}});
    again.reset();
    ASSERT_TRUE(eventually([&] { return core->state().phase == "login" && core->state().error == revoked_text; }));
    ASSERT_TRUE(eventually([&] { return has_line(test::journal_lines_since(mark2), wiped_line); }, 10s));
    std::this_thread::sleep_for(500ms);
    const auto lines = test::journal_lines_since(mark2);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(revoked_line) != l.npos; }), 1);
}

TEST_F(DevicesLive, DeletedWhileClosedIsNoticedAtTheFirstSync) {
    auto who = ts::register_user("closed");
    std::string mine;
    {
        auto core = new_core();
        auto account = sign_in_as(core, who);
        ASSERT_TRUE(account);
        mine = own_device(account);
        account.reset();
        stop(core);
    }
    ts::Peer peer;
    peer_login_as(peer, who, who.password);
    peer.must({{"cmd", "delete_device"}, {"device", mine}, {"password", who.password}});
    const auto mark = test::journal_mark();
    auto core = new_core();
    asio::co_spawn(io_, lib::start(core), asio::detached);
    ASSERT_TRUE(eventually([&] { return core->state().phase == "login" && core->state().error == revoked_text; }));
    ASSERT_TRUE(eventually([&] { return has_line(test::journal_lines_since(mark), wiped_line); }, 10s));
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), revoked_line));
    EXPECT_FALSE(fs::exists(lib::store_dir()));
    EXPECT_EQ(lib::secret_get(lib::session_entry).value(), std::nullopt);
}

TEST_F(DevicesLive, LogoutWipesWithoutTheWatchersLinesAndAFolderThatWillNotGoIsSaid) {
    auto who = ts::register_user("logout");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    const fs::path out = put("out", true);
    const fs::path article = put("article", true);
    // A mount point cannot be removed, not even by root: the wipe says so and goes on.
    const bool mounted = ::mount("tmpfs", article.c_str(), "tmpfs", 0, nullptr) == 0;
    const fs::path prefs = put("prefs.json", false);
    account.reset();
    const auto mark = test::journal_mark();
    EXPECT_EQ(run_error(settings::logout(core)), std::nullopt);
    if (mounted) ::umount(article.c_str());
    std::this_thread::sleep_for(1s);
    const auto lines = test::journal_lines_since(mark);
    EXPECT_TRUE(has_line(lines, "вышел из аккаунта: сессия, переписка и черновики стёрты"));
    EXPECT_FALSE(has_line(lines, revoked_line));
    EXPECT_FALSE(has_line(lines, wiped_line));
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_EQ(core->state().error, "");
    EXPECT_FALSE(core->signing_out());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(lib::store_dir()));
    EXPECT_TRUE(fs::exists(prefs));
    EXPECT_EQ(lib::secret_get(lib::session_entry).value(), std::nullopt);
    EXPECT_EQ(lib::secret_get(lib::db_key_entry).value(), std::nullopt);
    if (mounted) EXPECT_TRUE(has_line(lines, "выход: папка не стёрлась"));
    else GTEST_SKIP() << "no mount here: the folder that will not go was not tried";

    EXPECT_EQ(run_error(settings::logout(core)), "Мессенджер ещё не подключился.");
}

// Through the holding proxy: a homeserver that limits the requests, or does not answer the sign-out.
class DevicesHeld : public DevicesLive {
protected:
    DevicesHeld() : held_("DRELT_HOMESERVER", ts::held_homeserver()) {}
    test::ScopedEnv held_;
};

TEST_F(DevicesHeld, ALimitedHomeserverIsToldApartByWhichRequestItRefused) {
    auto who = ts::register_user("devlimit");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    ts::Peer peer;
    const std::string other = peer_login_as(peer, who, who.password);
    const ts::HoldFailure limited{429, "M_LIMIT_EXCEEDED", "Too Many Requests"};
    {
        // The first request, before any password went out.
        ts::Hold first({.method = "POST", .path = "/delete_devices"}, limited);
        const auto mark = test::journal_mark();
        EXPECT_EQ(run_error(device_off(core, other, who.password)), "Сервер не ответил — попробуй позже.");
        EXPECT_TRUE(has_line(test::journal_lines_since(mark), "отключение: сервер ответил "));
    }
    {
        ts::Hold second({.method = "POST", .path = "/delete_devices", .body = "m.login.password"}, limited);
        const auto mark = test::journal_mark();
        EXPECT_EQ(run_error(device_off(core, other, who.password)), "Слишком много попыток — подожди минуту.");
        EXPECT_TRUE(has_line(test::journal_lines_since(mark), "отключение не вышло: много попыток"));
    }
    EXPECT_TRUE(peer.call({{"cmd", "get_account_data"}, {"type", records_kind}})["ok"].get<bool>());
}

TEST_F(DevicesHeld, LogoutWithoutAnAnswerKeepsTheSessionAndWorksOnceTheServerIsBack) {
    auto who = ts::register_user("devdown");
    auto core = new_core();
    auto account = sign_in_as(core, who);
    ASSERT_TRUE(account);
    account.reset();
    {
        ts::Hold down({.method = "POST", .path = "/logout"}, ts::HoldFailure{502, "", "Bad Gateway"});
        EXPECT_EQ(run_error(settings::logout(core)), "Нет соединения с сервером — выйти не получилось.");
        EXPECT_FALSE(core->signing_out());
        EXPECT_TRUE(signed_in(core));
        EXPECT_TRUE(lib::secret_get(lib::session_entry).value());
        EXPECT_TRUE(fs::exists(lib::store_dir()));
        EXPECT_NE(core->state().phase, "login");
    }
    EXPECT_EQ(run_error(settings::logout(core)), std::nullopt);
    EXPECT_EQ(core->state().phase, "login");
    EXPECT_FALSE(fs::exists(lib::store_dir()));
}

}  // namespace
}  // namespace drelt::core::devices
