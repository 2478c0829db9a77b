// The open chat's feed against the test homeserver and a peer that writes into the rooms.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "../live_core.hpp"
#include "drelt/core/lib.hpp"
#include "drelt/core/open.hpp"
#include "drelt/core/room_cmds.hpp"
#include "drelt/core/session.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using Event = std::pair<std::string, nlohmann::ordered_json>;

class OpenChatLive : public test::LiveCoreTest {
protected:
    ~OpenChatLive() override {
        if (core_) {
            run(close_chat(core_));
            auto body = [](std::shared_ptr<Core> c) -> asio::awaitable<bool> {
                c->raise_generation();
                if (auto s = co_await c->take_sync()) co_await s->stop();
                co_await c->take_client();
                co_return true;
            };
            run(body(core_));
            std::this_thread::sleep_for(500ms);
        }
    }

    std::optional<std::string> run_status(asio::awaitable<Status> task) { return run_error(std::move(task)); }
    // The answer of `older`: the flag, or the error text.
    std::pair<std::optional<bool>, std::string> run_older() {
        auto wrapped = [](std::shared_ptr<Core> c) -> asio::awaitable<std::pair<std::optional<bool>, std::string>> {
            auto r = co_await older(c);
            if (!r) co_return std::pair<std::optional<bool>, std::string>{std::nullopt, r.error()};
            co_return std::pair<std::optional<bool>, std::string>{*r, ""};
        };
        return run(wrapped(core_));
    }
    static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return cond();
    }

    // Signs a new user in, and has the peer make a group with it joined.
    void sign_in() {
        me_ = ts::register_user("oc");
        core_ = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, payload);
        });
        ASSERT_FALSE(run_status(login(core_, me_.localpart, me_.password)));
        ASSERT_TRUE(eventually([&] { return core_->state().phase == "need_key" || core_->state().phase == "ready"; }));
        auto get = [](std::shared_ptr<Core> c) -> asio::awaitable<std::shared_ptr<MatrixAccount>> {
            co_return std::dynamic_pointer_cast<MatrixAccount>(*(co_await c->client()));
        };
        account_ = run(get(core_));
        ASSERT_TRUE(account_);
    }
    std::string group_with_peer(ts::Peer& peer, const std::string& name) {
        const std::string room =
            peer.must({{"cmd", "create_room"}, {"name", name}, {"invite", {me_.user_id}}})["room_id"];
        matrix::api::ApiRequest r;
        r.method = "POST";
        r.path = "/_matrix/client/v3/join/" + room;
        r.body = json::object();
        auto send = [](std::shared_ptr<MatrixAccount> a, matrix::api::ApiRequest q) -> asio::awaitable<bool> {
            co_return (co_await a->mx()->call(q)).ok();
        };
        EXPECT_TRUE(run(send(account_, r)));
        EXPECT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return true;
            return false;
        }));
        return room;
    }

    std::vector<Event> events_named(const std::string& name, const std::string& room) {
        std::lock_guard lk(events_m_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.first == name && e.second.contains("room") && e.second["room"] == room) out.push_back(e);
        return out;
    }
    static std::vector<std::string> bodies(const nlohmann::ordered_json& timeline) {
        std::vector<std::string> out;
        for (const auto& item : timeline["items"])
            if (item.contains("body") && item["kind"] == "text") out.push_back(item["body"].get<std::string>());
        return out;
    }

    ts::Account me_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<MatrixAccount> account_;
    std::mutex events_m_;
    std::vector<Event> events_;
};

TEST_F(OpenChatLive, BadIdsAreRefused) {
    sign_in();
    ASSERT_TRUE(core_);
    EXPECT_EQ(run_status(open_chat(core_, "room:localhost")), "неверный адрес чата");
    EXPECT_EQ(run_status(open_chat(core_, "!nosuchroom:localhost")), "чата нет");
    auto answer = run_older();
    ASSERT_FALSE(answer.first);
    EXPECT_EQ(answer.second, "чат не открыт");
}

TEST_F(OpenChatLive, TenQuickMessagesComeAsOneTimelineWithAllTen) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer peer("bob");
    auto bob = ts::register_user("ocb");
    peer.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string room = group_with_peer(peer, "Десять");
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    ASSERT_EQ(events_named("rights", room).size(), 1u);
    ASSERT_EQ(events_named("timeline", room).size(), 1u) << "the opening's own list";
    const auto opened = events_named("timeline", room).size();

    // A 10 s window: the peer's ten sends land in one or two sync answers, and the feed must gather
    // them however they are split.
    chat::collection_window() = 10s;
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back("сообщение " + std::to_string(i));
        peer.must({{"cmd", "send_text"}, {"room", room}, {"body", sent.back()}});
    }
    ASSERT_TRUE(eventually([&] { return events_named("timeline", room).size() > opened; }, 60s));
    std::this_thread::sleep_for(300ms);
    auto timelines = events_named("timeline", room);
    ASSERT_EQ(timelines.size(), opened + 1) << "one rebuild for the burst";
    auto got = bodies(timelines.back().second);
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(got.end() - 10, got.end()), sent);
    chat::collection_window() = 50ms;
}

TEST_F(OpenChatLive, AfterSwitchingNoEventOfTheOldChatArrives) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer peer("bob");
    auto bob = ts::register_user("ocs");
    peer.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string a = group_with_peer(peer, "Первая");
    const std::string b = group_with_peer(peer, "Вторая");
    ASSERT_FALSE(run_status(open_chat(core_, a)));
    peer.must({{"cmd", "send_text"}, {"room", a}, {"body", "в первую"}});
    ASSERT_TRUE(eventually([&] {
        auto t = events_named("timeline", a);
        auto got = t.empty() ? std::vector<std::string>{} : bodies(t.back().second);
        return !got.empty() && got.back() == "в первую";
    }));

    ASSERT_FALSE(run_status(open_chat(core_, b)));
    const auto a_events = events_named("timeline", a).size() + events_named("rights", a).size();
    peer.must({{"cmd", "send_text"}, {"room", a}, {"body", "снова в первую"}});
    peer.must({{"cmd", "send_text"}, {"room", b}, {"body", "во вторую"}});
    ASSERT_TRUE(eventually([&] {
        auto t = events_named("timeline", b);
        auto got = t.empty() ? std::vector<std::string>{} : bodies(t.back().second);
        return !got.empty() && got.back() == "во вторую";
    }));
    // The row shows the old room's message arrived, so its sync answer has been handled too.
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : core_->state().rooms)
            if (row.id == a) return row.last == "снова в первую";
        return false;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_named("timeline", a).size() + events_named("rights", a).size(), a_events);
    for (const auto& e : events_named("timeline", b))
        for (const auto& body : bodies(e.second)) EXPECT_NE(body, "снова в первую");
}

TEST_F(OpenChatLive, OlderReachesTheStartOfTheRoom) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer peer("bob");
    auto bob = ts::register_user("oco");
    peer.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string room = group_with_peer(peer, "История");
    for (int i = 0; i < 45; ++i) peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "старое " + std::to_string(i)}});
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : core_->state().rooms)
            if (row.id == room) return row.last == "старое 44";
        return false;
    }));
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    bool start = false;
    int pages = 0;
    while (!start && pages < 20) {
        auto answer = run_older();
        ASSERT_TRUE(answer.first) << answer.second;
        start = *answer.first;
        ++pages;
    }
    EXPECT_TRUE(start);
    ASSERT_TRUE(eventually([&] {
        auto t = events_named("timeline", room);
        auto got = t.empty() ? std::vector<std::string>{} : bodies(t.back().second);
        return !got.empty() && got.front() == "старое 0" && got.size() == 45;
    }));
}

}  // namespace
}  // namespace drelt::core::lib
