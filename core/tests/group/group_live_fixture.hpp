#pragma once
// A signed-in core and the peer against the test homeserver, with the requests and reads the group
// tests share: requests as the core's user or another user, state and member reads, link aliases, the
// sheet and the small group reads.
#include <cstring>

#include "drelt/core/base/config.hpp"
#include "drelt/core/groups/group_address.hpp"
#include "drelt/core/groups/group_cmds.hpp"
#include "drelt/core/groups/group_sheet.hpp"
#include "drelt/testsupport/hold.hpp"
#include "drelt/testsupport/http.hpp"
#include "../openchat/open_chat_fixture.hpp"

namespace drelt::core::lib {

using group::GroupSheet;

// One member row as the front end receives it, written out by hand.
inline std::string row_text(const std::string& user, const std::string& name, int role, bool invited,
                     const std::string& level, const std::optional<std::string>& app) {
    return R"({"user":")" + user + R"(","name":")" + name + R"(","avatar":null,"role":)" + std::to_string(role) +
           R"(,"invited":)" + (invited ? "true" : "false") + R"(,"level":)" + level + R"(,"app":)" +
           (app ? "\"" + *app + "\"" : "null") + "}";
}

inline std::string list_text(const std::vector<std::string>& items, bool quote) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + (quote ? "\"" + items[i] + "\"" : items[i]);
    return out + "]";
}

class GroupLive : public OpenChatLive {
protected:
    void SetUp() override {
        sign_in();
        ASSERT_TRUE(core_);
    }

    // run() for results that have no empty state.
    template <typename T>
    T await(asio::awaitable<T> task) {
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*run(wrapped(std::move(task))));
    }

    // A user signed in on the peer with a device of that name.
    ts::Account peer_user(ts::Peer& peer, const std::string& prefix, const std::string& device_name) {
        auto who = ts::register_user(prefix);
        login_as(peer, who, device_name);
        return who;
    }
    void login_as(ts::Peer& peer, const ts::Account& who, const std::string& device_name) {
        peer.must({{"cmd", "login"},
                   {"homeserver", ts::homeserver()},
                   {"user", who.localpart},
                   {"password", who.password},
                   {"device_name", device_name}});
    }

    // A request of the signed-in core user; throws unless the server accepts it.
    json mine(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
        matrix::api::ApiRequest r;
        r.method = method;
        r.path = path;
        r.body = std::move(body);
        auto send = [](std::shared_ptr<MatrixAccount> a,
                       matrix::api::ApiRequest q) -> asio::awaitable<matrix::MxResult<json>> {
            co_return co_await a->mx()->call(std::move(q));
        };
        auto got = await(send(account_, std::move(r)));
        if (!got) throw std::runtime_error(method + " " + path + ": " + got.error().describe());
        return *got;
    }
    // A request of another user by their access token.
    static json as_user(const ts::Account& who, const std::string& method, const std::string& path,
                        const json& body = json::object()) {
        auto answer = ts::http(ts::homeserver() + path,
                               {.method = method, .body = method == "GET" ? "" : body.dump(), .token = who.access_token});
        if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body + answer.error);
        return answer.json();
    }
    static std::string room_path(const std::string& room, const std::string& rest) {
        return "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + rest;
    }
    static std::string state_path(const std::string& room, const std::string& type) {
        return room_path(room, "/state/" + matrix::api::encode_segment(type) + "/");
    }
    static void join_as(const ts::Account& who, const std::string& room) {
        as_user(who, "POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room));
    }
    // The joined and invited users as the server lists them, in its order.
    std::vector<std::string> inside_of(const std::string& room) {
        std::vector<std::string> out;
        const json members = mine("GET", room_path(room, "/members"));
        for (const auto& e : members["chunk"]) {
            const auto m = e["content"].value("membership", "");
            if (m == "join" || m == "invite") out.push_back(e["state_key"]);
        }
        return out;
    }
    // A link alias made and named the room's canonical alias by a user who may.
    std::string link_alias(const ts::Account& who, const std::string& room) {
        const std::string token = *group::random_link_token();
        const std::string alias = "#g-" + token + ":" + ts::server_name();
        as_user(who, "PUT", "/_matrix/client/v3/directory/room/" + matrix::api::encode_segment(alias),
                {{"room_id", room}});
        as_user(who, "PUT", state_path(room, "m.room.canonical_alias"), {{"alias", alias}});
        return token;
    }
    void wait_for_room(const std::string& room) {
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : core_->state().rooms)
                if (r.id == room) return true;
            return false;
        })) << room;
    }

    Result<GroupSheet, std::string> sheet_of(const std::string& room, std::vector<std::string> wrote = {},
                                             group::MemberRead read = group::room_members) {
        return await(group::build_group_sheet(*core_, room, std::move(wrote), std::move(read)));
    }
    static std::string text_of(const Result<GroupSheet, std::string>& s) {
        return s ? group::to_json(*s).dump() : "error: " + s.error();
    }
    // Sync and device keys arrive in their own time: the sheet is read until it matches or a minute passed.
    void expect_sheet(const std::string& room, const std::vector<std::string>& wrote, const std::string& want) {
        std::string got;
        eventually([&] { return (got = text_of(sheet_of(room, wrote))) == want; });
        EXPECT_EQ(got, want);
    }

    // The room as the core's client holds it now.
    std::optional<matrix::room::RoomInfo> held(const std::string& room) {
        auto look = [](std::shared_ptr<Core> c,
                       std::string id) -> asio::awaitable<std::optional<matrix::room::RoomInfo>> {
            auto connected = co_await group::connect(*c);
            if (!connected) co_return std::nullopt;
            auto info = group::room_by_id(*connected, id);
            if (!info) co_return std::nullopt;
            co_return std::move(*info);
        };
        return run(look(core_, room));
    }

    std::uint64_t knocks_of(const std::string& room) {
        auto got = await(group::knocks(*core_, room));
        EXPECT_TRUE(got) << got.error();
        return got ? *got : 999;
    }
    bool owner_of(const std::string& room) {
        auto got = await(group::chat_owner(*core_, room));
        EXPECT_TRUE(got) << got.error();
        return got && *got;
    }
    std::optional<std::string> invite(const std::string& room, const std::string& user) {
        return run_error(group::group_invite(*core_, room, user));
    }
    std::string membership_of(const std::string& room, const std::string& user) {
        const json members = mine("GET", room_path(room, "/members"));
        for (const auto& e : members["chunk"])
            if (e["state_key"] == user) return e["content"].value("membership", "");
        return "";
    }
    // A user's membership as another user of the room sees it.
    static std::string membership_of_as(const ts::Account& who, const std::string& room, const std::string& user) {
        const json members = as_user(who, "GET", room_path(room, "/members"));
        for (const auto& e : members["chunk"])
            if (e["state_key"] == user) return e["content"].value("membership", "");
        return "";
    }
    static bool journalled(std::size_t mark, const std::string& text) {
        for (const auto& line : test::journal_lines_since(mark))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// The same, with every request of the core going through the holding proxy, which keeps the list.
class HeldGroupLive : public GroupLive {
protected:
    HeldGroupLive() : held_("DRELT_HOMESERVER", ts::held_homeserver()) {}

    // The core's requests since the mark that name the room or one of the pieces, shortened to
    // "METHOD path" with the room as {room}.
    std::vector<std::string> requests(long mark, const std::string& room, std::vector<std::string> pieces = {}) {
        pieces.push_back(room);
        std::vector<std::string> out;
        for (const auto& r : ts::passed_since(mark, pieces)) {
            std::string path = r.path;
            if (path.starts_with("/_matrix/client/v3")) path.erase(0, std::strlen("/_matrix/client/v3"));
            for (std::size_t at; (at = path.find(room)) != std::string::npos;) path.replace(at, room.size(), "{room}");
            out.push_back(r.method + " " + path);
        }
        return out;
    }
    json state_of(const std::string& room, const std::string& type) { return mine("GET", state_path(room, type)); }
    json levels_of(const std::string& room) { return state_of(room, "m.room.power_levels"); }
    void put_levels(const std::string& room, const json& levels) {
        mine("PUT", state_path(room, "m.room.power_levels"), levels);
    }
    // Until the core's synchronised copy of the room satisfies the condition.
    void wait_room(const std::string& room, const std::function<bool(const matrix::room::RoomInfo&)>& cond) {
        ASSERT_TRUE(eventually([&] {
            auto info = held(room);
            return info && cond(*info);
        })) << room;
    }
    // A group of mine; the users named are invited.
    std::string own_group(const std::string& name, std::vector<std::string> invite = {}) {
        auto made = await(group::group_new(*core_, name, "", std::move(invite)));
        EXPECT_TRUE(made) << made.error();
        wait_for_room(*made);
        return *made;
    }
    std::string alias_of(const std::string& local) { return "#" + local + ":" + ts::server_name(); }
    static std::string unique_address(const std::string& prefix) {
        std::string a = ts::unique_name(prefix);
        for (char& ch : a)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return a;
    }
    std::string alias_path(const std::string& local) { return "/directory/room/" + alias_of(local); }

    using Link = Result<std::optional<std::string>, std::string>;
    Link type_of(const std::string& room, std::optional<std::string> address) {
        return await(group::group_type(*core_, room, std::move(address)));
    }
    Result<std::string, std::string> link_of(const std::string& room, bool reset) {
        return await(group::group_link(*core_, room, reset));
    }

    test::ScopedEnv held_;
};

}  // namespace drelt::core::lib
