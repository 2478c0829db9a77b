// A cold start with a stored session: from Core creation to the first `state` holding every row of a
// 1,000-room store. The homeserver is left unreachable, so the figure is the local part of a restart.
// Needs the Secret Service (tests/env/session --services keyring -- build/bench/bench-signin-restart).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/session.hpp"
#include "fixture.hpp"

template <typename F>
bool in_child(F&& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main() {
    using namespace std::chrono;
    namespace lib = drelt::core::lib;
    const int count = 1000;
    auto data = drelt::bench::scratch_dir("drelt-bench-restart");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("DRELT_HOMESERVER", "https://127.0.0.1:1", 1);
    const std::string passphrase = "bench-passphrase-bench-passphrase-bench";
    {
        auto store = drelt::matrix::store::Store::open(lib::store_dir(), passphrase);
        if (!store) {
            std::fprintf(stderr, "store did not open\n");
            return 1;
        }
        drelt::bench::seed_rooms(**store, count);
    }
    drelt::matrix::Session session{drelt::bench::own_user, "BENCHDEV", "bench-token", {}};
    // The Secret Service connection does not survive a fork: only children use it.
    if (!in_child([&] {
            return lib::secret_set(lib::db_key_entry, passphrase).ok() &&
                   lib::secret_set(lib::session_entry, drelt::matrix::session_to_json(session)).ok();
        })) {
        std::fprintf(stderr, "the Secret Service is not reachable\n");
        return 1;
    }
    const int runs = 5;
    double total = 0;
    for (int run = 0; run < runs; ++run) {
        // Each start in a process of its own, as a real restart is: the store's lock goes with it.
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) return 1;
        const pid_t child = fork();
        if (child > 0) {
            close(pipe_fd[1]);
            double ms = 0;
            if (read(pipe_fd[0], &ms, sizeof ms) != sizeof ms) ms = -1;
            close(pipe_fd[0]);
            waitpid(child, nullptr, 0);
            if (ms < 0) return 1;
            total += ms;
            std::printf("restart %d: %.1f ms to %d rows\n", run + 1, ms, count);
            continue;
        }
        close(pipe_fd[0]);
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        std::thread worker([&] { io.run(); });
        const auto t0 = steady_clock::now();
        auto core = drelt::core::Core::create({});
        boost::asio::co_spawn(io, lib::start(core), boost::asio::detached);
        while (core->state().rooms.size() < static_cast<std::size_t>(count)) std::this_thread::sleep_for(1ms);
        const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
        if (write(pipe_fd[1], &ms, sizeof ms) != sizeof ms) _exit(1);
        _exit(0);
    }
    std::printf("mean: %.1f ms\n", total / runs);
    in_child([] {
        lib::secret_delete(lib::session_entry);
        lib::secret_delete(lib::db_key_entry);
        return true;
    });
    std::filesystem::remove_all(data);
    return 0;
}
