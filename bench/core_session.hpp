#pragma once
// What the benchmarks of a signed-in core share: the io context with its two workers, a data folder of
// their own, the sign-in of a fresh user on the test homeserver, and the end of the run (the session
// ended, its secrets deleted, the folder removed).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "median.hpp"

namespace drelt::bench {

inline boost::asio::io_context& io() {
    static boost::asio::io_context context;
    return context;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io(), std::move(task), boost::asio::use_future).get();
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// Empty when it worked, else the error.
inline boost::asio::awaitable<std::string> status_text(boost::asio::awaitable<Status> task) {
    auto s = co_await std::move(task);
    co_return s ? std::string() : s.error();
}

// Whether the test services' variables are all set; prints why the benchmark stops when one is not.
inline bool services_set(const char* what, std::initializer_list<const char*> needs) {
    for (const char* need : needs)
        if (!std::getenv(need)) {
            std::printf("%s: needs the test services (scripts/bench); %s is not set\n", what, need);
            return false;
        }
    return true;
}

// One run of a benchmark: made after services_set, before any core.
class CoreRun {
public:
    // `folder` names the data folder (drelt-bench-<folder>-N in the temp folder); the homeserver and its
    // CA are the test services'.
    explicit CoreRun(const std::string& folder) {
        std::random_device rd;
        data = std::filesystem::temp_directory_path() / ("drelt-bench-" + folder + "-" + std::to_string(rd()));
        std::filesystem::create_directories(data);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("DRELT_HOMESERVER", std::getenv("DRELT_TEST_HS_TLS"), 1);
        setenv("DRELT_CA_FILE", std::getenv("DRELT_TEST_CA"), 1);
        for (int i = 0; i < 2; ++i) workers_.emplace_back([] { io().run(); });
    }
    CoreRun(const CoreRun&) = delete;
    CoreRun& operator=(const CoreRun&) = delete;

    // Registers a user named from `prefix` and signs a core with this sink in; false, with the reason
    // under `what` on stderr, when the sign-in fails.
    bool sign_in(const char* what, const std::string& prefix, drelt::core::EventSink sink = {}) {
        me = testsupport::register_user(prefix);
        core = drelt::core::Core::create(std::move(sink));
        const std::string failed = run(status_text(drelt::core::lib::login(core, me.localpart, me.password)));
        if (failed.empty()) return true;
        std::fprintf(stderr, "%s: sign-in failed: %s\n", what, failed.c_str());
        return false;
    }

    // What a sign-out does, then the secrets and the folder go; answers `code` for main's return.
    int finish(int code) {
        std::fflush(stdout);
        if (core) {
            run(end_session(core));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            core.reset();
        }
        drelt::core::lib::secret_delete(drelt::core::lib::session_entry);
        drelt::core::lib::secret_delete(drelt::core::lib::db_key_entry);
        guard_.reset();
        io().stop();
        for (auto& w : workers_) w.join();
        std::filesystem::remove_all(data);
        return code;
    }

    std::filesystem::path data;
    testsupport::Account me;
    std::shared_ptr<drelt::core::Core> core;

private:
    // The chat closed, the session's tasks told to end, sync stopped, the client taken.
    static boost::asio::awaitable<bool> end_session(std::shared_ptr<drelt::core::Core> c) {
        co_await drelt::core::lib::close_chat(c);
        c->raise_generation();
        if (auto s = co_await c->take_sync()) co_await s->stop();
        co_await c->take_client();
        co_return true;
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(io());
    std::vector<std::thread> workers_;
};

}  // namespace drelt::bench
