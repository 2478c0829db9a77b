// Sign-in, restart and the live chat list against the test homeserver, the peer and the Secret Service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "../support.hpp"
#include "drelt/core/journal.hpp"
#include "drelt/core/lib.hpp"
#include "drelt/core/room_cmds.hpp"
#include "drelt/core/session.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

class SignInLive : public ::testing::Test {
protected:
    SignInLive()
        : data_("XDG_DATA_HOME", dir_.path().string()),
          hs_("DRELT_HOMESERVER", ts::homeserver_tls()),
          ca_("DRELT_CA_FILE", ts::test_ca()),
          work_(io_.get_executor()),
          thread_([this] { io_.run(); }) {
        session_timing().refresh_pause = 200ms;
        session_timing().saved_room_delay = 300ms;
        session_timing().recovery_pause = 200ms;
        secret_delete(session_entry);
        secret_delete(db_key_entry);
    }
    ~SignInLive() override {
        for (auto& c : cores_) stop(c);
        work_.reset();
        io_.stop();
        thread_.join();
        secret_delete(session_entry);
        secret_delete(db_key_entry);
    }

    std::shared_ptr<Core> new_core() {
        auto core = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, payload);
        });
        cores_.push_back(core);
        return core;
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
        return f.get();
    }
    Status run_status(asio::awaitable<Status> task) {
        auto wrapped = [](asio::awaitable<Status> t) -> asio::awaitable<std::optional<std::string>> {
            auto s = co_await std::move(t);
            co_return s ? std::nullopt : std::optional<std::string>(s.error());
        };
        auto r = run(wrapped(std::move(task)));
        if (r) return fail(*r);
        return Status{};
    }

    // What a sign-out does to the core, so the old session's tasks end before the next test step.
    void stop(const std::shared_ptr<Core>& core) {
        const auto mark = test::journal_mark();
        const bool running = core->state().phase != "starting" && core->state().phase != "login";
        auto body = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
            c->raise_generation();
            if (auto s = co_await c->take_sync()) co_await s->stop();
            co_await c->take_client();
            co_return true;
        };
        run(body(core));
        // The old run's tasks let go of the store once they notice.
        if (running)
            eventually([&] {
                for (const auto& l : test::journal_lines_since(mark))
                    if (l.find("список чатов прежнего входа остановлен") != std::string::npos) return true;
                return false;
            }, 10s);
        std::this_thread::sleep_for(200ms);
    }

    static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return cond();
    }

    static const RoomRow* row_of(const CoreSnapshot& s, const std::string& id) {
        for (const auto& r : s.rooms)
            if (r.id == id) return &r;
        return nullptr;
    }

    test::TempDir dir_;
    test::ScopedEnv data_, hs_, ca_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<std::shared_ptr<Core>> cores_;
    std::mutex events_m_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

bool journal_has(std::size_t mark, const std::string& text) {
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(SignInLive, PasswordSignInSyncsAndARestartRestoresTheSession) {
    auto me = ts::register_user("si");
    auto core = new_core();
    std::vector<std::string> phases;
    const auto mark = test::journal_mark();

    std::string upper = me.localpart;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(run_status(login(core, "  @" + upper + ":elsewhere.org ", me.password)).ok());
    ASSERT_TRUE(eventually([&] {
        auto p = core->state().phase;
        if (phases.empty() || phases.back() != p) phases.push_back(p);
        return p == "need_key" || p == "ready";
    }));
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
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "device_id", "user_id"}));
    EXPECT_EQ(session["user_id"], me.user_id);
    EXPECT_EQ(**stored, nlohmann::ordered_json::parse(**stored).dump()) << "compact JSON";
    EXPECT_TRUE((**stored).starts_with("{\"user_id\":")) << "user_id first";
    auto key = secret_get(db_key_entry);
    ASSERT_TRUE(key.ok() && *key);
    EXPECT_TRUE(std::regex_match(**key, std::regex("[0-9a-f]{64}")));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "mx.new"));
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
    run(start(again));
    EXPECT_TRUE(journal_has(mark2, "сессия восстановлена"));
    EXPECT_TRUE(again->state().phase == "need_key" || again->state().phase == "ready");
    ASSERT_TRUE(eventually([&] { return row_of(again->state(), saved) != nullptr; }));
    std::this_thread::sleep_for(1500ms);  // past the saved-room task of the restart
    EXPECT_FALSE(journal_has(mark2, "избранное: комната заведена"));
    std::size_t saved_rows = 0;
    for (const auto& r : again->state().rooms) saved_rows += r.saved ? 1 : 0;
    EXPECT_EQ(saved_rows, 1u);
}

TEST_F(SignInLive, FailedSignInKeepsTheStoredSessionAndItsStore) {
    auto me = ts::register_user("sf");
    auto core = new_core();
    ASSERT_TRUE(run_status(login(core, me.localpart, me.password)).ok());
    ASSERT_TRUE(eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }));
    stop(core);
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
        test::ScopedEnv nowhere("DRELT_HOMESERVER", std::string("https://127.0.0.1:1"));
        auto unreachable = run_status(login(other, me.localpart, me.password));
        ASSERT_FALSE(unreachable.ok());
        EXPECT_EQ(unreachable.error(), "Имя или пароль не подошли");
    }
    EXPECT_EQ(other->state().phase, "starting");
    auto after = secret_get(session_entry);
    auto key_after = secret_get(db_key_entry);
    ASSERT_TRUE(after.ok() && *after);
    EXPECT_EQ(**after, **before);
    EXPECT_EQ(*key_after, *key_before);

    // The session and its store still open.
    auto restarted = new_core();
    run(start(restarted));
    EXPECT_NE(restarted->state().phase, "login");
    auto has_client = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> { co_return (co_await c->client()).ok(); };
    EXPECT_TRUE(run(has_client(restarted)));
}

}  // namespace
}  // namespace drelt::core::lib
