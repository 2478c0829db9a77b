#pragma once
// A core session against the test homeserver: its own data folder, the environment's homeserver and
// authority, run-time threads (one unless asked for more), short session pauses, and the credential
// entries cleared before and after.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/run_task.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "support.hpp"

namespace drelt::core::test {

class LiveCoreTest : public ::testing::Test {
protected:
    explicit LiveCoreTest(unsigned threads = 1)
        : data_("XDG_DATA_HOME", dir_.path().string()),
          hs_("DRELT_HOMESERVER", testsupport::homeserver_tls()),
          ca_("DRELT_CA_FILE", testsupport::test_ca()),
          work_(io_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
        using namespace std::chrono_literals;
        session_timing().refresh_pause = 200ms;
        session_timing().saved_room_delay = 300ms;
        session_timing().recovery_pause = 200ms;
        lib::secret_delete(lib::session_entry);
        lib::secret_delete(lib::db_key_entry);
    }
    // Derived fixtures stop their own cores first; their destructors run before this one.
    ~LiveCoreTest() override {
        for (auto& c : cores_) stop(c);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        lib::secret_delete(lib::session_entry);
        lib::secret_delete(lib::db_key_entry);
    }

    // A core whose events are recorded in events_; stopped when the test ends.
    std::shared_ptr<Core> new_core() {
        auto core = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, payload);
        });
        cores_.push_back(core);
        return core;
    }

    Status run_status(boost::asio::awaitable<Status> task) {
        if (auto r = run_error(std::move(task))) return fail(*r);
        return Status{};
    }

    // Whether the condition holds within the limit, looked at every 100 ms.
    static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return cond();
    }

    // What a sign-out does to a core: its chat closed, the session's tasks told to end, sync stopped and
    // the client taken; a short pause lets their last steps finish before the next test.
    void end_session(const std::shared_ptr<Core>& core) {
        auto body = [](std::shared_ptr<Core> c) -> boost::asio::awaitable<bool> {
            co_await lib::close_chat(c);
            c->raise_generation();
            if (auto s = co_await c->take_sync()) co_await s->stop();
            co_await c->take_client();
            co_return true;
        };
        run(body(core));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Whether the core's client slot holds a client.
    bool signed_in(const std::shared_ptr<Core>& core) {
        auto has = [](std::shared_ptr<Core> c) -> boost::asio::awaitable<bool> {
            co_return (co_await c->client()).ok();
        };
        return run(has(core));
    }

    // The signed-in Matrix account behind the core's client slot; none before sign-in.
    std::shared_ptr<MatrixAccount> account_of(const std::shared_ptr<Core>& core) {
        auto get = [](std::shared_ptr<Core> c) -> boost::asio::awaitable<std::shared_ptr<MatrixAccount>> {
            auto client = co_await c->client();
            co_return client ? std::dynamic_pointer_cast<MatrixAccount>(*client) : nullptr;
        };
        return run(get(core));
    }

    // Signs the core in as the account and waits for its session to run; none when that fails.
    std::shared_ptr<MatrixAccount> sign_in_as(const std::shared_ptr<Core>& core, const testsupport::Account& who) {
        if (run_error(lib::login(core, who.localpart, who.password))) return nullptr;
        if (!eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }))
            return nullptr;
        return account_of(core);
    }

    // Logs the peer in as a fresh user of the test homeserver.
    static testsupport::Account peer_login(testsupport::Peer& peer, const std::string& prefix) {
        auto who = testsupport::register_user(prefix);
        peer.must({{"cmd", "login"},
                   {"homeserver", testsupport::homeserver()},
                   {"user", who.localpart},
                   {"password", who.password}});
        return who;
    }

    // The chat row of the room in the run state, or none.
    static const RoomRow* row_of(const CoreSnapshot& s, const std::string& id) {
        for (const auto& r : s.rooms)
            if (r.id == id) return &r;
        return nullptr;
    }

    // A client-server request through the account's own client; whether it answered 2xx.
    bool call_ok(const std::shared_ptr<MatrixAccount>& account, const std::string& method, const std::string& path,
                 nlohmann::json body = nlohmann::json::object()) {
        matrix::api::ApiRequest r;
        r.method = method;
        r.path = path;
        r.body = std::move(body);
        auto send = [](std::shared_ptr<MatrixAccount> a, matrix::api::ApiRequest q) -> boost::asio::awaitable<bool> {
            co_return (co_await a->mx()->call(q)).ok();
        };
        return run(send(account, std::move(r)));
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return testsupport::run_task(io_.get_executor(), std::move(task));
    }
    // The error text of a failed operation, or none.
    std::optional<std::string> run_error(boost::asio::awaitable<Status> task) {
        auto wrapped = [](boost::asio::awaitable<Status> t) -> boost::asio::awaitable<std::optional<std::string>> {
            auto s = co_await std::move(t);
            co_return s ? std::nullopt : std::optional<std::string>(s.error());
        };
        return run(wrapped(std::move(task)));
    }

    // A sign-out that also waits until the old session has let go of its store and its chat list has
    // stopped, for a test whose next core starts over the same data folder.
    void stop(const std::shared_ptr<Core>& core) {
        const auto mark = journal_mark();
        const bool running = core->state().phase != "starting" && core->state().phase != "login";
        auto body = [](std::shared_ptr<Core> c) -> boost::asio::awaitable<std::weak_ptr<Client>> {
            c->raise_generation();
            if (auto s = co_await c->take_sync()) co_await s->stop();
            std::weak_ptr<Client> old = co_await c->take_client();
            co_return old;
        };
        const std::weak_ptr<Client> old = run(body(core));
        // A request of the old run still under way (the saved-messages room, say) keeps its store open;
        // the next core may only start once the last holder let go.
        eventually([&] { return old.expired(); });
        // The old run's tasks let go of the store once they notice.
        if (running)
            eventually(
                [&] {
                    for (const auto& l : journal_lines_since(mark))
                        if (l.find("список чатов прежнего входа остановлен") != std::string::npos) return true;
                    return false;
                },
                std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    TempDir dir_;
    ScopedEnv data_, hs_, ca_;
    std::vector<std::shared_ptr<Core>> cores_;
    std::mutex events_m_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

#ifdef DRELT_SECRETS_PEER
// The phone's set-up of the account: cross-signing, secret storage, key backup, encrypted history; null
// when that failed.
inline nlohmann::json bootstrap_like_the_phone(const testsupport::Account& account) {
    const std::string command = "node '" + std::string(DRELT_SECRETS_PEER) + "' '" + testsupport::homeserver() +
                                "' '" + account.localpart + "' '" + account.password + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

// A user whose phone set up cross-signing, secret storage and the key backup (null when that failed); the
// check's measurements come quickly.
inline std::pair<testsupport::Account, nlohmann::json> set_up_by_the_phone(const std::string& prefix) {
    using namespace std::chrono_literals;
    session_timing().first_check = 300ms;
    session_timing().second_check = 300ms;
    auto me = testsupport::register_user(prefix);
    nlohmann::json phone = bootstrap_like_the_phone(me);
    return {std::move(me), std::move(phone)};
}
#endif

}  // namespace drelt::core::test
