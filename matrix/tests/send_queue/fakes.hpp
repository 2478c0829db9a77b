#pragma once
// A scripted server and a clock that only moves when the queue waits, for the send queue tests.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/send_queue/send_queue.hpp"

namespace drelt::matrix::send_queue::test {

namespace asio = boost::asio;

struct SentEvent {
    std::string room_id;
    std::string txn_id;
    std::string event_type;
    json content;
};

class FakeTransport : public Transport {
public:
    explicit FakeTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Answers each send attempt; by default every send succeeds as "$" + txn id.
    std::function<Result<std::string, SendError>(const SentEvent&)> answer = [](const SentEvent& e) {
        return Result<std::string, SendError>("$" + e.txn_id);
    };
    bool encrypted = false;
    bool hold = false;  // sends wait until release()
    std::vector<SentEvent> attempts;
    std::vector<SentEvent> delivered;
    std::vector<std::string> uploads;

    void release() {
        hold = false;
        if (gate_) gate_->cancel();
    }

    asio::awaitable<Result<std::string, SendError>> send_event(std::string room_id, std::string txn_id,
                                                               std::string event_type,
                                                               json content) override {
        SentEvent e{std::move(room_id), std::move(txn_id), std::move(event_type), std::move(content)};
        attempts.push_back(e);
        while (hold) {
            if (!gate_) gate_.emplace(executor_, asio::steady_timer::time_point::max());
            co_await gate_->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto result = answer(e);
        if (result) delivered.push_back(e);
        co_return result;
    }

    asio::awaitable<Result<json, SendError>> upload(std::string, std::string bytes, std::string,
                                                    ProgressFn progress) override {
        uploads.push_back(bytes);
        progress(bytes.size() / 2, bytes.size());
        progress(bytes.size(), bytes.size());
        std::string url = "mxc://hs/m" + std::to_string(uploads.size());
        if (encrypted) co_return json{{"file", {{"url", url}, {"v", "v2"}, {"key", {{"k", "x"}}}}}};
        co_return json{{"url", url}};
    }

private:
    asio::any_io_executor executor_;
    // Made by the first held send only: a fake that outlives its loop holds nothing of it.
    std::optional<asio::steady_timer> gate_;
};

class FakeClock : public Clock {
public:
    std::int64_t now = 1'000'000;
    std::vector<Millis> sleeps;
    std::int64_t now_ms() override { return now; }
    asio::awaitable<void> sleep_for(Millis wait) override {
        sleeps.push_back(wait);
        now += wait.count();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
};

class TempFolder {
public:
    TempFolder() {
        path_ = std::filesystem::temp_directory_path() /
                ("drelt-sendq-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// Runs handlers one at a time until `done` holds or nothing is left to do (a queue that retries for
// ever always has something to do, so a bound ends the run).
inline bool run_until(asio::io_context& ctx, const std::function<bool()>& done) {
    for (int i = 0; i < 100'000 && !done(); ++i) {
        ctx.restart();
        if (ctx.poll_one() == 0) break;
    }
    return done();
}

}  // namespace drelt::matrix::send_queue::test
