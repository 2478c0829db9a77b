#pragma once
// A core session against the test homeserver: its own data folder, the environment's homeserver and
// authority, a run-time thread, short session pauses, and the credential entries cleared before and after.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "drelt/core/lib.hpp"
#include "drelt/core/session.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "support.hpp"

namespace drelt::core::test {

class LiveCoreTest : public ::testing::Test {
protected:
    LiveCoreTest()
        : data_("XDG_DATA_HOME", dir_.path().string()),
          hs_("DRELT_HOMESERVER", testsupport::homeserver_tls()),
          ca_("DRELT_CA_FILE", testsupport::test_ca()),
          work_(io_.get_executor()),
          thread_([this] { io_.run(); }) {
        using namespace std::chrono_literals;
        session_timing().refresh_pause = 200ms;
        session_timing().saved_room_delay = 300ms;
        session_timing().recovery_pause = 200ms;
        lib::secret_delete(lib::session_entry);
        lib::secret_delete(lib::db_key_entry);
    }
    // Derived fixtures stop their cores first; their destructors run before this one.
    ~LiveCoreTest() override {
        work_.reset();
        io_.stop();
        thread_.join();
        lib::secret_delete(lib::session_entry);
        lib::secret_delete(lib::db_key_entry);
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto f = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        return f.get();
    }
    // The error text of a failed operation, or none.
    std::optional<std::string> run_error(boost::asio::awaitable<Status> task) {
        auto wrapped = [](boost::asio::awaitable<Status> t) -> boost::asio::awaitable<std::optional<std::string>> {
            auto s = co_await std::move(t);
            co_return s ? std::nullopt : std::optional<std::string>(s.error());
        };
        return run(wrapped(std::move(task)));
    }

    TempDir dir_;
    ScopedEnv data_, hs_, ca_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace drelt::core::test
