#pragma once
// A core of the shell's commands against the test homeserver and the fake helper service: the commands go
// through the dispatcher as the page sends them, the core's events are kept, and the session is stopped
// before the core goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "answer_of.hpp"
#include "live_core.hpp"

namespace drelt::app::test {

class ShellLiveTest : public core::test::LiveCoreTest {
protected:
    ShellLiveTest()
        : service_("DRELT_SERVICE_URL",
                   std::getenv("DRELT_TEST_FAKE") ? std::getenv("DRELT_TEST_FAKE") : "") {}
    ~ShellLiveTest() override {
        if (!core_) return;
        run(core::lib::close_chat(core_));
        auto body = [](std::shared_ptr<core::Core> c) -> boost::asio::awaitable<bool> {
            c->raise_generation();
            if (auto s = co_await c->take_sync()) co_await s->stop();
            co_await c->take_client();
            co_return true;
        };
        run(body(core_));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // False (the test skipped) without the homeserver and the fake service.
    bool make_core() {
        if (!std::getenv("DRELT_TEST_FAKE") || !std::getenv("DRELT_TEST_HS")) {
            skipped_ = true;
            return false;
        }
        core_ = core::Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, nlohmann::json::parse(payload.dump()));
        });
        dispatcher_ = std::make_unique<Dispatcher>(Context{core_, nullptr}, io_.get_executor());
        return true;
    }

    // Signs in and waits until the session runs.
    void sign_in(const testsupport::Account& account) {
        ASSERT_FALSE(run_error(core::lib::login(core_, account.localpart, account.password)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto phase = core_->state().phase;
            if (phase == "need_key" || phase == "ready") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the session did not start";
    }

    Answered invoke(const std::string& name, nlohmann::json args) {
        Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        return answer_of(*dispatcher_, std::move(inv));
    }

    std::vector<nlohmann::json> events_named(const std::string& name) {
        std::lock_guard lk(events_m_);
        std::vector<nlohmann::json> found;
        for (const auto& [n, payload] : events_)
            if (n == name) found.push_back(payload);
        return found;
    }

    // The process journal's lines of this test (the journal stays in the run's scratch folder).
    std::string journal_text() {
        std::string all;
        for (const auto& l : core::test::journal_lines_since(journal_mark_)) all += l + "\n";
        return all;
    }

    bool skipped_ = false;
    std::size_t journal_mark_ = core::test::journal_mark();
    core::test::ScopedEnv service_;
    std::shared_ptr<core::Core> core_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::mutex events_m_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace drelt::app::test
