#pragma once
// What the core tests share: scratch folders, environment changes undone at scope end, running a
// coroutine to its end, and an in-memory account behind the core's account-data interface.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "drelt/core/state/client.hpp"

namespace drelt::core::test {

namespace asio = boost::asio;

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) a variable and puts the old state back when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Slot> out;
    std::exception_ptr failure;
    // Wrapped, so results without a default value (Result, guards) can come back.
    auto body = [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out.emplace(co_await std::move(task));
        }
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    return run(io, std::move(task));
}

// Gives other coroutines on the same executor a turn, as a network wait would.
inline asio::awaitable<void> yield_turns(int turns) {
    for (int i = 0; i < turns; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The account as the homeserver keeps it (server) and as this client's store saw it (local).
class MemoryAccount final : public AccountData {
public:
    std::map<std::string, std::string> server;
    std::map<std::string, std::string> local_copy;
    std::map<std::string, std::string> local_errors;  // type -> failure text of a local read
    std::map<std::string, std::string> fetch_errors;  // type -> failure text of a server read
    std::optional<std::string> refuse_puts;           // every PUT fails with this text
    int turns = 0;                                    // turns given away inside fetch and put
    std::vector<std::pair<std::string, std::string>> puts;

    // What sync delivers: the server's copy of a type lands in the local store.
    void sync(const std::string& type, const std::string& raw) { local_copy[type] = raw; }

    Result<RawContent, std::string> local(const std::string& type) override;
    asio::awaitable<Result<RawContent, std::string>> fetch(const std::string& type) override;
    asio::awaitable<Status> put(const std::string& type, const std::string& raw) override;
};

class MemoryClient final : public Client {
public:
    std::optional<std::string> token = "syt_test_token";
    MemoryAccount account;
    std::optional<std::string> access_token() const override { return token; }
    AccountData& account_data() override { return account; }
};

// A monotonic clock that moves only when told.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    void advance(std::chrono::milliseconds d) { now += d; }
};

// The process journal's files (pinned to a scratch data folder for the whole test run).
std::filesystem::path process_journal_dir();
// Lines added to the process journal's journal.log since the mark.
std::size_t journal_mark();
std::vector<std::string> journal_lines_since(std::size_t mark);

// Runs this test program again for one test, with DRELT_TEST_NO_BUS_CHILD set and the session bus pointing
// nowhere, so the credential store cannot be reached; answers its exit code, -1 when it did not end.
inline constexpr const char* no_bus_child = "DRELT_TEST_NO_BUS_CHILD";
int run_self_without_bus(const std::string& test);

}  // namespace drelt::core::test
