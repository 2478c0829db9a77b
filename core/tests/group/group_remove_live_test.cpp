// Leaving and deleting chats against the test homeserver and the peer: a group wiped and taken down by
// its owner request by request, a direct chat deleted for both by a member without rights, a deletion
// refused to a non-owner, the homeserver stopped under a leave, a chat invited back to, and the
// rate-limited homeserver asking for pauses throughout a wipe.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "drelt/core/groups/group_remove.hpp"
#include "group_live_fixture.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core::lib {
namespace {

bool has_row(const std::shared_ptr<Core>& core, const std::string& room) {
    for (const auto& r : core->state().rooms)
        if (r.id == room) return true;
    return false;
}

std::size_t lines_with(std::size_t mark, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : test::journal_lines_since(mark)) n += line.find(text) != std::string::npos;
    return n;
}

// Consecutive repeats of one request as one entry, with how many there were.
std::vector<std::pair<std::string, int>> runs_of(const std::vector<std::string>& requests) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : requests) {
        std::string kind = r;
        // One redaction or kick is like the next: the event and transaction, the user, left out.
        if (auto at = kind.find("/redact/"); at != std::string::npos) kind.erase(at + 8);
        if (!out.empty() && out.back().first == kind)
            ++out.back().second;
        else
            out.emplace_back(kind, 1);
    }
    return out;
}

class GroupRemoveLive : public HeldGroupLive {
protected:
    std::optional<std::string> remove(const std::string& room, bool all) {
        return run_error(group::remove_chat(*core_, room, all));
    }
    // A message of the core's own, encrypted where the room is, sent through its send queue.
    void send_own(const std::string& room, const std::string& body) {
        auto queued = account_->sending().queue->send(room, "m.room.message", json{{"msgtype", "m.text"}, {"body", body}});
        ASSERT_TRUE(queued);
    }
    // The event as the core's machine reads it, once the peer's room key is here.
    bool decrypts_here(const std::string& room, const std::string& event_id) {
        return eventually([&] {
            json event = mine("GET", room_path(room, "/event/" + matrix::api::encode_segment(event_id)));
            auto e2ee = account_->e2ee();
            return e2ee && e2ee->decrypt(room, event).has_value();
        });
    }
};

TEST_F(GroupRemoveLive, AGroupDeletedForEveryoneByItsOwner) {
    ts::Peer element("bob"), knocker("kate");
    const auto bob = peer_user(element, "dbob", "Element Desktop");
    const auto kate = peer_user(knocker, "dkate", "drelt test peer");
    const auto carol = ts::register_user("dcarol");
    const std::string room = own_group("Удаляемая", {bob.user_id});
    element.must({{"cmd", "join"}, {"room", room}});
    ASSERT_EQ(invite(room, carol.user_id), std::nullopt);
    const std::string address = unique_address("gone");
    ASSERT_TRUE(type_of(room, address));
    mine("PUT", state_path(room, "m.room.join_rules"), json{{"join_rule", "knock"}});
    knocker.must({{"cmd", "knock"}, {"room", room}});

    // 120 messages to wipe, the peer's and mine; beside them what a wipe leaves: reactions, a call
    // notification, a message redacted before (and its redaction).
    std::vector<std::string> peer_events;
    for (int i = 0; i < 100; ++i)
        peer_events.push_back(element.must({{"cmd", "send_text"}, {"room", room}, {"body", "его " + std::to_string(i)}})["event_id"]);
    for (int i = 0; i < 20; ++i) send_own(room, "моё " + std::to_string(i));
    element.must({{"cmd", "wait_event"}, {"room", room}, {"body", "моё 19"}, {"timeout_ms", 60000}});
    for (int i = 0; i < 3; ++i)
        element.must({{"cmd", "react"}, {"room", room}, {"event_id", peer_events[i]}, {"key", "👍"}});
    const std::string early = element.must({{"cmd", "send_text"}, {"room", room}, {"body", "уже нет"}})["event_id"];
    element.must({{"cmd", "redact"}, {"room", room}, {"event_id", early}});
    const std::string ring = element.must({{"cmd", "send_event"},
                                           {"room", room},
                                           {"type", "org.matrix.msc4075.rtc.notification"},
                                           {"content", {{"notification_type", "ring"}}}})["event_id"];
    // The wipe must see reactions and the ring for what they are.
    ASSERT_TRUE(decrypts_here(room, ring));
    wait_room(room, [&](const auto& r) { return r.canonical_alias == alias_of(address) && r.join_rule == "knock"; });
    ASSERT_TRUE(has_row(core_, room));

    // The leave waits at the proxy: by then the row is long gone from the run state, and the room is
    // as the wipe and the take-down left it (once nobody here is in it, the server keeps no state).
    const auto admin = ts::register_user("dadmin", true);
    const long mark = ts::passed_mark();
    const auto journal = test::journal_mark();
    auto leaving = std::make_unique<ts::Hold>(ts::HoldMatch{"POST", "/rooms/" + room + "/leave", ""});
    auto answer = asio::co_spawn(io_, group::remove_chat(*core_, room, true), asio::use_future);
    ASSERT_TRUE(leaving->wait_caught(1, 120000));
    EXPECT_FALSE(has_row(core_, room));

    const json state = as_user(admin, "GET", "/_synapse/admin/v1/rooms/" + matrix::api::encode_segment(room) + "/state");
    std::map<std::string, std::string> memberships;
    std::map<std::string, json> other;
    for (const auto& e : state["state"]) {
        if (e["type"] == "m.room.member")
            memberships[e["state_key"]] = e["content"].value("membership", "");
        else
            other[e["type"]] = e["content"];
    }
    EXPECT_EQ(memberships, (std::map<std::string, std::string>{
                               {me_.user_id, "join"}, {bob.user_id, "leave"}, {carol.user_id, "leave"}, {kate.user_id, "leave"}}));
    EXPECT_EQ(other["m.room.topic"]["topic"], "drelt:deleted");
    EXPECT_EQ(other["m.room.join_rules"]["join_rule"], "invite");
    // The alias is out of the directory (the server itself takes it out of the canonical alias event).
    EXPECT_EQ(ts::http(ts::homeserver() + "/_matrix/client/v3/directory/room/" + matrix::api::encode_segment(alias_of(address)),
                       {.token = admin.access_token}).status, 404);
    auto event = [&](const std::string& id) {
        return as_user(admin, "GET", "/_synapse/admin/v1/rooms/" + matrix::api::encode_segment(room) + "/context/" +
                                          matrix::api::encode_segment(id) + "?limit=0")["event"];
    };
    // What the wipe leaves: the ring; what it takes: the messages.
    EXPECT_FALSE(event(ring)["content"].empty());
    EXPECT_TRUE(event(peer_events[50])["content"].empty());
    leaving.reset();
    Status done = answer.get();
    EXPECT_TRUE(done) << done.error();

    const auto sent = runs_of(requests(mark, room, {address}));
    std::vector<std::pair<std::string, int>> want = {
        {"GET /rooms/{room}/messages", sent.empty() ? 0 : sent[0].second},
        {"PUT /rooms/{room}/redact/", 120},
        {"PUT /rooms/{room}/state/m.room.topic/", 1},
        {"GET " + alias_path(address), 1},
        {"DELETE " + alias_path(address), 1},
        {"PUT /directory/list/room/{room}", 1},
        {"PUT /rooms/{room}/state/m.room.join_rules/", 1},
        {"GET /rooms/{room}/members", 1},
        {"POST /rooms/{room}/kick", 3},
        {"POST /rooms/{room}/leave", 1},
        {"POST /rooms/{room}/forget", 1},
    };
    EXPECT_EQ(sent, want);
    EXPECT_GE(want[0].second, 3);  // the 140-odd events in pages of 50

    EXPECT_EQ(lines_with(journal, "стёрто сообщений: 120 из 120"), 1u);
    EXPECT_EQ(lines_with(journal, "группа удалена: исключено 3 из 3"), 1u);
    EXPECT_EQ(lines_with(journal, "чат удалён у всех"), 1u);
    EXPECT_TRUE(core_->hidden().contains(room));
}

TEST_F(GroupRemoveLive, ADirectChatDeletedForBothByAMemberWithoutRights) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "mbob", "Element Desktop");
    const std::string dm = direct_with_peer(element, bob.user_id);
    std::vector<std::string> mine_ids, theirs;
    for (int i = 0; i < 3; ++i)
        mine_ids.push_back(mine("PUT", room_path(dm, "/send/m.room.message/" + ts::unique_name("t")),
                                json{{"msgtype", "m.text"}, {"body", "моё"}})["event_id"]);
    for (int i = 0; i < 2; ++i)
        theirs.push_back(element.must({{"cmd", "send_text"}, {"room", dm}, {"body", "его"}})["event_id"]);
    wait_room(dm, [&](const auto& r) { return r.is_direct(); });

    const long mark = ts::passed_mark();
    const auto journal = test::journal_mark();
    EXPECT_EQ(remove(dm, true), std::nullopt);
    EXPECT_EQ(lines_with(journal, "стёрто сообщений: 3 из 3"), 1u);
    EXPECT_EQ(lines_with(journal, "группа удалена"), 0u);
    EXPECT_EQ(lines_with(journal, "чат удалён у всех"), 1u);
    const auto sent = runs_of(requests(mark, dm));
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], (std::pair<std::string, int>{"PUT /rooms/{room}/redact/", 3}));
    EXPECT_EQ(sent[2].first, "PUT /rooms/{room}/state/m.room.topic/");
    EXPECT_EQ(sent[3].first, "POST /rooms/{room}/leave");
    for (const auto& id : mine_ids)
        EXPECT_TRUE(as_user(bob, "GET", room_path(dm, "/event/" + matrix::api::encode_segment(id)))["content"].empty());
    for (const auto& id : theirs)
        EXPECT_EQ(as_user(bob, "GET", room_path(dm, "/event/" + matrix::api::encode_segment(id)))["content"]["body"], "его");
    // A member at level 0 may not set the topic: the marker is refused, and the rest goes on.
    EXPECT_TRUE(journalled(journal, "! пометка удалённого чата: "));
}

TEST_F(GroupRemoveLive, OnlyTheOwnerDeletesAGroupForEveryone) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "obob", "Element Desktop");
    const std::string room = group_with_peer(element, "Не моя");
    json levels = as_user(bob, "GET", state_path(room, "m.room.power_levels"));
    levels["users"][me_.user_id] = 99;
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.power_levels"}, {"content", levels}});
    wait_room(room, [&](const auto& r) { return r.power().user_level(me_.user_id) == 99; });
    const std::string said = element.must({{"cmd", "send_text"}, {"room", room}, {"body", "останется"}})["event_id"];

    const long mark = ts::passed_mark();
    const auto journal = test::journal_mark();
    EXPECT_EQ(remove(room, true), "Сервер не пустил: на это нет прав.");
    EXPECT_TRUE(requests(mark, room).empty());
    EXPECT_EQ(lines_with(journal, "чат удалён"), 0u);
    EXPECT_FALSE(core_->hidden().contains(room));
    EXPECT_TRUE(has_row(core_, room));
    EXPECT_EQ(as_user(bob, "GET", room_path(room, "/event/" + matrix::api::encode_segment(said)))["content"]["body"],
              "останется");

    // Leaving it is anyone's.
    EXPECT_EQ(remove(room, false), std::nullopt);
    EXPECT_EQ(membership_of_as(bob, room, me_.user_id), "leave");
}

// Straight to the homeserver: with it stopped, a request must meet no answer at all.
class GroupLeaveLive : public GroupLive {};

TEST_F(GroupLeaveLive, ALeaveThatFailsBringsTheRowBackAndAnInvitationAfterASuccessToo) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "sbob", "Element Desktop");
    const std::string room = group_with_peer(element, "Уходим");

    struct Restart {
        bool stopped = false;
        ~Restart() {
            if (stopped) ts::control_homeserver("start");
        }
    } restart;
    ts::control_homeserver("stop");
    restart.stopped = true;
    auto journal = test::journal_mark();
    EXPECT_EQ(run_error(group::remove_chat(*core_, room, false)), "Нет соединения с сервером.");
    EXPECT_TRUE(journalled(journal, "! выход из чата: "));
    EXPECT_FALSE(journalled(journal, "чат удалён"));
    EXPECT_FALSE(core_->hidden().contains(room));
    // The row comes back with the next rebuild of the list.
    EXPECT_TRUE(eventually([&] { return has_row(core_, room); }));
    ts::control_homeserver("start");
    restart.stopped = false;

    // Once the server is back the same removal goes through, and the chat stays off the list.
    ASSERT_TRUE(eventually([&] { return !core_->state().offline; }));
    journal = test::journal_mark();
    ASSERT_TRUE(eventually([&] { return !run_error(group::remove_chat(*core_, room, false)); }));
    EXPECT_TRUE(journalled(journal, "чат удалён у себя"));
    EXPECT_EQ(membership_of_as(bob, room, me_.user_id), "leave");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(has_row(core_, room));
    EXPECT_TRUE(core_->hidden().contains(room));

    // Invited back: no longer hidden; joined, the row is there again.
    element.must({{"cmd", "invite"}, {"room", room}, {"user", me_.user_id}});
    EXPECT_TRUE(eventually([&] { return !core_->hidden().contains(room); }));
    ASSERT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
    EXPECT_TRUE(eventually([&] { return has_row(core_, room); }));
}

// The rate-limited homeserver: a pause asked for is waited out, so every message counts.
class GroupRemoveLimitedLive : public GroupLive {
protected:
    GroupRemoveLimitedLive() : server_(ts::limited_homeserver()), limited_("DRELT_HOMESERVER", server_.tls_url) {}
    void SetUp() override {
        me_ = ts::register_user_at(server_, "lim");
        core_ = Core::create({});
        account_ = sign_in_as(core_, me_);
        ASSERT_TRUE(account_);
    }
    // A request of the core's user that waits out the limits itself.
    json paced(const std::string& method, const std::string& path, json body) {
        matrix::api::ApiRequest r;
        r.method = method;
        r.path = path;
        r.body = std::move(body);
        auto send = [](std::shared_ptr<MatrixAccount> a, matrix::api::ApiRequest q) -> asio::awaitable<matrix::MxResult<json>> {
            matrix::RetryPolicy patient;
            patient.max_retries = 20;
            co_return co_await a->mx()->call(std::move(q), matrix::CallOptions{patient});
        };
        auto got = await(send(account_, std::move(r)));
        if (!got) throw std::runtime_error(method + " " + path + ": " + got.error().describe());
        return *got;
    }
    ts::Homeserver server_;
    test::ScopedEnv limited_;
};

TEST_F(GroupRemoveLimitedLive, EveryRedactionWaitsItsTurn) {
    const auto other = ts::register_user_at(server_, "limo");
    const std::string dm = paced("POST", "/_matrix/client/v3/createRoom",
                                 json{{"preset", "trusted_private_chat"}, {"is_direct", true}, {"invite", {other.user_id}}})["room_id"];
    paced("PUT", "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) + "/account_data/m.direct",
          json{{other.user_id, {dm}}});
    for (int i = 0; i < 8; ++i)
        paced("PUT", room_path(dm, "/send/m.room.message/" + ts::unique_name("t")),
              json{{"msgtype", "m.text"}, {"body", std::to_string(i)}});
    ASSERT_TRUE(eventually([&] {
        auto info = held(dm);
        return info && info->is_direct();
    }));

    const auto journal = test::journal_mark();
    EXPECT_EQ(run_error(group::remove_chat(*core_, dm, true)), std::nullopt);
    EXPECT_EQ(lines_with(journal, "стёрто сообщений: 8 из 8"), 1u);
}

}  // namespace
}  // namespace drelt::core::lib
