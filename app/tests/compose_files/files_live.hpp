#pragma once
// A signed-in core behind the command dispatcher, in front of the holding proxy, with the stand-in helper
// service and the peer as the other member: what photos, files, lists and forwards put into real rooms.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "drelt/testsupport/hold.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "files/produced.hpp"
#include "pictures.hpp"
#include "shell_live.hpp"

namespace drelt::app::test {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

inline std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

class FilesLive : public ShellLiveTest {
protected:
    FilesLive()
        : held_("DRELT_HOMESERVER", std::getenv("DRELT_TEST_HS_HOLD") ? std::getenv("DRELT_TEST_HS_HOLD") : "") {}

    void SetUp() override {
        if (!std::getenv("DRELT_TEST_HS_HOLD") || !make_core())
            GTEST_SKIP() << "needs the homeserver, its holding proxy and the fake service (tests/env/session)";
        me_ = ts::register_user("cf");
        ASSERT_NO_FATAL_FAILURE(sign_in(me_));
        account_ = account_of(core_);
        ASSERT_TRUE(account_);
        peer_ = std::make_unique<ts::Peer>("compose-files");
        bob_ = peer_login(*peer_, "cfb");
    }

    // --- rooms ---------------------------------------------------------------------------------------

    // A room the peer makes with us invited; we join it.
    std::string peer_room(bool encrypted, const std::string& preset = "private_chat") {
        const std::string room = peer_->must({{"cmd", "create_room"},
                                              {"name", ts::unique_name("файлы")},
                                              {"invite", {me_.user_id}},
                                              {"preset", preset},
                                              {"encrypted", encrypted}})["room_id"];
        EXPECT_TRUE(call_ok(account_, "POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room)));
        wait_row(room);
        return room;
    }
    // A group we make, the peer invited as a member (level 0) and joined.
    std::string own_group() {
        const json made = ts::client_call(me_, "POST", "/_matrix/client/v3/createRoom",
                                          {{"name", ts::unique_name("группа")},
                                           {"preset", "private_chat"},
                                           {"invite", {bob_.user_id}}});
        const std::string room = made.value("room_id", "");
        EXPECT_FALSE(room.empty()) << made;
        peer_->must({{"cmd", "join"}, {"room", room}});
        wait_row(room);
        return room;
    }
    void wait_row(const std::string& room) {
        EXPECT_TRUE(eventually([&] { return row_of(core_->state(), room) != nullptr; })) << room;
    }

    void open(const std::string& room) {
        Answered opened = invoke("open_chat", {{"id", room}});
        ASSERT_TRUE(opened.ok) << opened.value;
    }

    // --- commands ------------------------------------------------------------------------------------

    std::future<Answered> invoke_later(const std::string& name, json args) {
        return std::async(std::launch::async, [this, name, args] { return invoke(name, args); });
    }

    // A file of ours, handed over as the file dialog would.
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir_.path() / "mine" / name;
        fs::create_directories(p.parent_path());
        core::test::write_file(p, bytes);
        produced::add(p);
        return p;
    }

    // --- what the page and the peer see --------------------------------------------------------------

    // The member at the JSON pointer, or null when the item has none (the list of an item that is no list).
    static json field(const json& m, const std::string& pointer) {
        const json::json_pointer at(pointer);
        return m.contains(at) ? m.at(at) : json();
    }
    // The room's newest sent message of one file, of this name.
    json file_item(const std::string& room, const std::string& name) {
        return item(room, [&](const json& m) {
            return !m["event"].is_null() && field(m, "/files/0/name") == name && field(m, "/files/1").is_null();
        });
    }

    json items(const std::string& room) {
        std::lock_guard lk(events_m_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->first == "timeline" && it->second.value("room", "") == room) return it->second["items"];
        return json::array();
    }
    // The newest item of the room the predicate takes, once it shows; null when it does not.
    json item(const std::string& room, const std::function<bool(const json&)>& take) {
        json found;
        eventually([&] {
            const json all = items(room);
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (take(*it)) {
                    found = *it;
                    return true;
                }
            return false;
        });
        return found;
    }
    json item_with_body(const std::string& room, const std::string& body, bool on_server = true) {
        return item(room, [&](const json& m) {
            return m.value("body", "") == body && (!on_server || m["state"] == "sent") && (!on_server || !m["event"].is_null());
        });
    }
    std::vector<json> outbox(const std::string& job) {
        std::vector<json> out;
        for (const auto& e : events_named("outbox"))
            if (e.value("job", "") == job) out.push_back(e);
        return out;
    }

    std::int64_t mark() { return peer_->must({{"cmd", "mark"}})["seq"].get<std::int64_t>(); }
    // The next message from us in the room after `since`, as the peer decrypted it; `since` moves past it.
    json next_from_me(const std::string& room, std::int64_t& since) {
        auto got = peer_->must({{"cmd", "wait_event"},
                                {"room", room},
                                {"type", "m.room.message"},
                                {"sender", me_.user_id},
                                {"since", since},
                                {"timeout_ms", 60000}});
        since = got["seq"].get<std::int64_t>();
        return got["event"];
    }
    // Nothing of ours reached the room since `since`: the next message the peer gets from us is a marker
    // sent now around the program.
    void nothing_since(const std::string& room, std::int64_t since) {
        const std::string marker = ts::unique_name("маркер");
        ts::client_call(me_, "PUT",
                        "/_matrix/client/v3/rooms/" + ts::url_escape(room) + "/send/m.room.message/" +
                            ts::url_escape(marker),
                        {{"msgtype", "m.text"}, {"body", marker}});
        EXPECT_EQ(next_from_me(room, since)["content"].value("body", ""), marker) << "something else came first";
    }

    // --- the open chat's own timeline ----------------------------------------------------------------

    // Whether the open chat's item has its event's JSON from the server (and, with `edit`, its edit's).
    bool has_json(const std::string& id, bool edit = false) {
        auto look = [](std::shared_ptr<core::Core> c, std::string id, bool edit) -> asio::awaitable<bool> {
            auto open = co_await c->open_room();
            if (!open) co_return false;
            auto item = (*open)->timeline->item(id);
            co_return item && item->json_text && (!edit || item->latest_edit_json);
        };
        return eventually([&] { return run(look(core_, id, edit)); });
    }

    // --- the stand-in helper service -----------------------------------------------------------------

    json fake(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto token_of = [](std::shared_ptr<core::Core> c) -> asio::awaitable<std::string> {
            auto token = co_await c->access_token();
            co_return token ? *token : std::string();
        };
        ts::HttpOptions o;
        o.method = method;
        o.token = run(token_of(core_));
        o.ca_file = ts::test_ca();
        if (!body.is_null()) o.body = body.dump();
        return ts::http(ts::fake_service() + path, o).json();
    }
    int scans() { return fake("GET", "/_test/scans").value("count", -1); }
    int scans_held() { return fake("GET", "/_test/scans").value("held", -1); }
    void hold_scans(bool on) { fake("POST", "/_test/scan_hold", {{"on", on}}); }

    static std::size_t journal_count(std::size_t mark, const std::string& piece) {
        std::size_t n = 0;
        for (const auto& l : core::test::journal_lines_since(mark)) n += l.find(piece) != std::string::npos;
        return n;
    }

    core::test::ScopedEnv held_;
    ts::Account me_, bob_;
    std::shared_ptr<core::MatrixAccount> account_;
    std::unique_ptr<ts::Peer> peer_;
};

}  // namespace drelt::app::test
