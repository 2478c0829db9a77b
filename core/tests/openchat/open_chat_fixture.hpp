/*
 * Runs the core's open chat commands to completion and collects the events they raise, for the
 * tests to read afterwards. `sign_in` has to come first, since it fills the user, the core and the
 * account that the room helpers rely on. Those helpers let the peer create a room and invite the
 * user, join through the user's own account, then wait until the core's state shows the room.
 * Events are appended to one shared list by the core's callback and copied out under the same
 * mutex, filtered by room and name.
 */
#pragma once
// A signed-in core against the test homeserver that records every event it raises, and a peer that
// makes groups with it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chat/open_chat.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::lib {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using Event = std::pair<std::string, nlohmann::ordered_json>;

class OpenChatLive : public test::LiveCoreTest {
protected:
    // The core's callback writes into `events_` through `this`, so the session is ended here,
    // while the members still exist. The pointer is null when a test stops before `sign_in`.
    ~OpenChatLive() override {
        if (core_) end_session(core_);
    }

    std::optional<std::string> run_status(asio::awaitable<Status> task) { return run_error(std::move(task)); }
    // The answer of `older`: the flag, or the error text.
    std::pair<std::optional<bool>, std::string> run_older() {
        // The core is passed as a parameter rather than captured, so the coroutine holds its own
        // reference for as long as it runs. An empty flag means failure, which keeps an error
        // apart from a plain false.
        auto wrapped =
            [](std::shared_ptr<Core> c) -> asio::awaitable<std::pair<std::optional<bool>, std::string>> {
            auto r = co_await older(c);
            if (!r) co_return std::pair<std::optional<bool>, std::string>{std::nullopt, r.error()};
            co_return std::pair<std::optional<bool>, std::string>{*r, ""};
        };
        return run(wrapped(core_));
    }

    // Signs a new user in, and has the peer make a group with it joined.
    void sign_in() {
        me_ = ts::register_user("oc");
        // The lock allows events to be raised on another thread while a test reads the list.
        core_ = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, payload);
        });
        account_ = sign_in_as(core_, me_);
        // A failed ASSERT leaves only this function and the calling test goes on, so tests check
        // `core_` again themselves.
        ASSERT_TRUE(account_);
    }
    std::string group_with_peer(ts::Peer& peer, const std::string& name) {
        const std::string room =
            peer.must({{"cmd", "create_room"}, {"name", name}, {"invite", {me_.user_id}}})["room_id"];
        EXPECT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + room, json::object()));
        // The join is answered by the homeserver, but the core learns of the room through sync.
        // Without this wait, opening the room right away could fail.
        EXPECT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return true;
            return false;
        }));
        return room;
    }

    ts::Account login_peer(ts::Peer& peer, const std::string& prefix) { return peer_login(peer, prefix); }
    bool call_ok(const std::string& method, const std::string& path, json body) {
        return LiveCoreTest::call_ok(account_, method, path, std::move(body));
    }
    // A direct chat the peer starts, joined and listed in the own m.direct.
    std::string direct_with_peer(ts::Peer& peer, const std::string& peer_user) {
        const std::string room =
            peer.must({{"cmd", "create_room"}, {"invite", {me_.user_id}}, {"is_direct", true}})["room_id"];
        EXPECT_TRUE(
            call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
        // The content maps the peer's id to a list of rooms. The PUT replaces all of `m.direct`,
        // so after a second call only the latest chat is listed there.
        EXPECT_TRUE(call_ok(
            "PUT",
            "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) + "/account_data/m.direct",
            json{{peer_user, {room}}}));
        // Waits for the `dm` flag and not just for the row, which may appear before the account
        // data has been handled.
        EXPECT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return row.dm;
            return false;
        }));
        return room;
    }

    // The open chat's events of one room, in the order raised.
    std::vector<Event> events_of(const std::string& room) {
        std::lock_guard lk(events_m_);
        std::vector<Event> out;
        // `contains` comes first because reading a missing key of a constant JSON object is not
        // allowed, and some events may carry no room.
        for (const auto& e : events_)
            if ((e.first == "rights" || e.first == "timeline" || e.first == "pins") &&
                e.second.contains("room") && e.second["room"] == room)
                out.push_back(e);
        return out;
    }

    std::vector<Event> events_named(const std::string& name, const std::string& room) {
        std::lock_guard lk(events_m_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.first == name && e.second.contains("room") && e.second["room"] == room) out.push_back(e);
        return out;
    }
    // Gives the texts in the timeline's own order and leaves out items of any other kind.
    static std::vector<std::string> bodies(const nlohmann::ordered_json& timeline) {
        std::vector<std::string> out;
        for (const auto& item : timeline["items"])
            if (item.contains("body") && item["kind"] == "text")
                out.push_back(item["body"].get<std::string>());
        return out;
    }

    ts::Account me_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<MatrixAccount> account_;
    // Guards `events_`; hold it for each read or write of the list.
    std::mutex events_m_;
    std::vector<Event> events_;
};

}  // namespace drelt::core::lib
