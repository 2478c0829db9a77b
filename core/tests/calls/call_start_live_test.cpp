// Starting a call against the test homeserver and the peer, and the call's widget driver with the peer's
// matrix-widget-api client (the widget side Element Call runs) as the page.
#include "drelt/core/calls/call.hpp"
#include "drelt/core/calls/call_widget.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "../openchat/open_chat_fixture.hpp"

namespace drelt::core::lib {
namespace {

using call::member_type;

// Used for the partner's record and for our own, so both have the same shape and differ only in
// the device.
json live_record(const std::string& device) {
    return {{"application", "m.call"}, {"call_id", ""},      {"scope", "m.room"},
            {"device_id", device},     {"expires", 3600000}, {"foci_preferred", json::array()}};
}

// The fragment's parameters as they stand in the address.
std::map<std::string, std::string> fragment_of(const std::string& url) {
    // Values stay encoded as they stand in the address, so a test compares them with encoded text.
    // "page#?a=1&b" gives a → "1" and b → "". A name that occurs twice keeps its last value, and
    // an address without "#?" gives an empty map.
    std::map<std::string, std::string> out;
    const auto hash = url.find("#?");
    if (hash == std::string::npos) return out;
    std::string rest = url.substr(hash + 2);
    std::size_t at = 0;
    // The bound is inclusive so that a text ending in "&" still yields its last, empty piece;
    // substr accepts a start equal to the size. After the last piece `at` becomes size + 1, which
    // ends the loop.
    while (at <= rest.size()) {
        auto amp = rest.find('&', at);
        if (amp == std::string::npos) amp = rest.size();
        const std::string piece = rest.substr(at, amp - at);
        const auto eq = piece.find('=');
        // For a piece without "=", eq is npos, so substr(0, npos) takes the whole piece as the
        // name and the value is empty.
        out[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
        at = amp + 1;
    }
    return out;
}

// Each test here has a signed-in core and its account me_. The helpers work on the homeserver
// directly through client_call or on the core through await, and synced joins the two by waiting
// until the core has seen what was changed on the server.
class CallStartLive : public OpenChatLive {
protected:
    void SetUp() override {
        // Set before signing in, so that whatever the sign-in starts already finds this wait in
        // place.
        call::call_timing().cleanup_wait = std::chrono::minutes(30);
        sign_in();
        // A fatal failure in SetUp keeps the test body from running, so the bodies use core_
        // without checking it again.
        ASSERT_TRUE(core_);
    }

    // The result travels inside an optional, so T needs no default constructor, which a Result may
    // not have. The lambda captures nothing and takes the task as a parameter: the parameter moves
    // into the coroutine's frame, while a capture would be gone once the lambda object is.
    template <typename T>
    T await(asio::awaitable<T> task) {
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*run(wrapped(std::move(task))));
    }
    Result<call::CallLaunch, std::string> start(const std::string& room, bool video = false) {
        return await(call::start_call(core_, room, video));
    }
    // Gives the content of the state event, not the event around it, so a record that has been
    // emptied reads as {}.
    json state_of(const std::string& room, const std::string& type, const std::string& key = "") {
        return ts::client_call(me_, "GET",
                               "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
                                   matrix::api::encode_segment(type) + "/" + matrix::api::encode_segment(key));
    }
    // client_call reports a refusal as a "failed" key in its answer. The assertion leaves only
    // this helper; the test that called it goes on, with the failure recorded.
    void put(const ts::Account& who, const std::string& path, const json& body) {
        auto put = ts::client_call(who, "PUT", path, body);
        ASSERT_FALSE(put.contains("failed")) << path << put.dump();
    }
    // Each part is encoded on its own, since a key such as "_@user:hs_DEVICE_m.call" holds
    // characters that have a meaning in a path.
    std::string state_path(const std::string& room, const std::string& type, const std::string& key) {
        return "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
               matrix::api::encode_segment(type) + "/" + matrix::api::encode_segment(key);
    }
    // If the homeserver refuses, there is no "room_id"; the null found in its place does not
    // convert to a string and the conversion throws, which fails the test here and not at some
    // later step.
    std::string created_room(const json& body) {
        return ts::client_call(me_, "POST", "/_matrix/client/v3/createRoom", body)["room_id"];
    }
    // A direct chat we make with the partner joined, opened to calls by us as a new chat is.
    std::string our_direct_chat(ts::Peer& peer, const ts::Account& partner, bool encrypted) {
        // The encryption event goes in as initial state, so the room is encrypted before the
        // partner joins and before anything is sent.
        json body = {{"preset", "private_chat"}, {"is_direct", true}, {"invite", {partner.user_id}}};
        if (encrypted)
            body["initial_state"] = {{{"type", "m.room.encryption"}, {"state_key", ""},
                                      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
        const std::string room = created_room(body);
        // This PUT replaces the whole m.direct content: afterwards the new room is the only direct
        // chat the account data names.
        EXPECT_TRUE(call_ok("PUT",
                            "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) +
                                "/account_data/m.direct",
                            json{{partner.user_id, {room}}}));
        peer.must({{"cmd", "join"}, {"room", room}});
        // The core learns of the room, its direct mark, the join and the encryption by sync,
        // possibly in separate answers, so all of them are awaited together. A failed connection
        // counts as "not yet" and is tried again.
        EXPECT_TRUE(eventually([&] {
            auto c = await(group::connect(*core_));
            auto info = c ? group::room_by_id(*c, room) : fail(std::string());
            return info && info->is_direct() && info->joined_count == 2 && (!encrypted || info->is_encrypted());
        }));
        // Comes after the wait because the room is dereferenced here unchecked and has to be known
        // to the core by now.
        auto c = await(group::connect(*core_));
        run(call::check_call_rights(*c, *group::room_by_id(*c, room), true));
        return room;
    }
    // The room is looked up anew on each try, since a RoomInfo got earlier would not show later
    // changes. No connection and an unknown room both count as "not yet", not as failures.
    bool synced(const std::string& room, const std::function<bool(const matrix::room::RoomInfo&)>& test) {
        return eventually([&] {
            auto c = await(group::connect(*core_));
            if (!c) return false;
            auto info = group::room_by_id(*c, room);
            return info && test(*info);
        });
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    std::size_t lines_with(std::size_t mark, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : test::journal_lines_since(mark)) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string device() { return account_->mx()->session()->device_id; }
};

// The display name holds a space, "&" and "#", which would split the parameters or the fragment if
// they went in raw, and Cyrillic letters, which take two bytes each.
TEST_F(CallStartLive, TheAddressOfADirectCall) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cs");
    put(me_, "/_matrix/client/v3/profile/" + matrix::api::encode_segment(me_.user_id) + "/displayname",
        {{"displayname", "Аня & Co #1"}});
    const std::string room = our_direct_chat(peer, partner, true);
    // Taken after the chat is ready, so the exact counts below cover only what start writes.
    const auto mark = test::journal_mark();
    auto launch = start(room);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_TRUE(call::call_active().load());
    const auto f = fragment_of(launch->url);
    EXPECT_EQ(launch->url.substr(0, launch->url.find('#')), call::call_page);
    // "А" is the bytes D0 90 and becomes %D0%90; a space becomes "+", "&" becomes %26 and "#"
    // becomes %23, as in form encoding.
    EXPECT_EQ(f.at("displayName"), "%D0%90%D0%BD%D1%8F+%26+Co+%231");
    EXPECT_EQ(f.at("widgetId"), launch->widget);
    EXPECT_EQ(f.at("userId"), matrix::widget::form_encode(me_.user_id));
    EXPECT_EQ(f.at("roomId"), matrix::widget::form_encode(room));
    EXPECT_EQ(f.at("deviceId"), device());
    EXPECT_EQ(f.at("perParticipantE2EE"), "true");
    EXPECT_EQ(f.at("intent"), "start_call_dm_voice");
    EXPECT_EQ(f.at("header"), "none");
    EXPECT_EQ(f.at("sendNotificationType"), "ring");
    EXPECT_EQ(f.at("clientId"), call::client_id);
    EXPECT_EQ(f.at("lang"), "ru");
    EXPECT_EQ(lines_with(mark, "звонок: начало личный, голос, шифрование участников"), 1u);
    EXPECT_EQ(lines_with(mark, "звонок: участников кроме меня 1, их устройств известно 1"), 1u);
    // The two joined are we and the partner. The line compares the engine's list with the
    // server's, and 0 means that neither has a member the other lacks.
    EXPECT_EQ(lines_with(mark, "участники: у движка вступивших 2, на сервере 2, расходятся 0"), 1u);
    // The homeserver's member events, by state key, each with its room.
    ASSERT_EQ(launch->members->records.size(), 2u);
    // The map's key is the member's user id, which is the state key of a member event.
    EXPECT_EQ(launch->members->records.at(partner.user_id)["room_id"], room);
    EXPECT_TRUE(launch->members->fresh.load());
    // Released: the task is stopped and the flag goes down.
    { call::CallLaunch gone = std::move(*launch); }
    // The braces above end the moved-out launch at once, so the flag is read after its destructor
    // and not at the end of the test.
    EXPECT_FALSE(call::call_active().load());
}

// With a member record already in the room, start has to join and not begin a call. The room is
// not encrypted, which covers the other side of the encryption parameter as well.
TEST_F(CallStartLive, JoiningThePeersRunningCall) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cj");
    const std::string room = our_direct_chat(peer, partner, false);
    const std::string peer_device = peer.must({{"cmd", "whoami"}}).value("device_id", "");
    (void)peer_device;
    // The partner can send this state only because our_direct_chat has opened the room to calls; a
    // member without power could not in a private chat left as created.
    peer.must({{"cmd", "send_state"}, {"room", room}, {"type", member_type},
               {"state_key", "_" + partner.user_id + "_PEERDEV_m.call"}, {"content", live_record("PEERDEV")}});
    // Without this wait start could run before the record has been synced, find no call in the
    // room and begin a new one.
    ASSERT_TRUE(synced(room, [](const auto& info) { return !info.call_members.empty(); }));
    const auto mark = test::journal_mark();
    auto launch = start(room, true);
    ASSERT_TRUE(launch) << launch.error();
    const auto f = fragment_of(launch->url);
    // No "_voice" at the end, unlike the first test's intent: this call was asked for with video.
    EXPECT_EQ(f.at("intent"), "join_existing_dm");
    // In a room without encryption the parameter is left out altogether, not set to "false".
    EXPECT_EQ(f.count("perParticipantE2EE"), 0u);
    EXPECT_EQ(lines_with(mark, "звонок: вход личный, видео, без шифрования"), 1u);
}

// The same account is first refused and then let through, with only the power levels changed
// between the two starts.
TEST_F(CallStartLive, GroupCallsAndRights) {
    ts::Peer peer;
    const auto owner = login_peer(peer, "cg");
    // A group whose notifications need 50, where call-member records are open to all.
    const std::string group = group_with_peer(peer, "Звонки");
    // The event replaces the room's levels as a whole. We are not among the users and so stand at
    // 0: too low for the notification at 50, enough for a member record at 0. That split lets the
    // call be refused while our own old record can still be cleared.
    peer.must({{"cmd", "send_state"},
               {"room", group},
               {"type", "m.room.power_levels"},
               {"content", {{"users", {{owner.user_id, 100}}},
                            {"events", {{call::notification_type, 50}, {member_type, 0}}},
                            {"state_default", 50}}}});
    ASSERT_TRUE(synced(group, [](const auto& info) { return info.power_levels.contains("events"); }));
    // Our record from a call that was never left.
    const std::string mine = "_" + me_.user_id + "_" + device() + "_m.call";
    put(me_, state_path(group, member_type, mine), live_record(device()));
    ASSERT_TRUE(synced(group, [](const auto& info) { return !info.call_members.empty(); }));

    auto refused = start(group);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), call::admins_only);
    // The old record is cleared although the call is refused. State cannot be deleted, only
    // overwritten, so a cleared record reads as an empty object.
    EXPECT_EQ(state_of(group, member_type, mine), json::object());
    EXPECT_FALSE(call::call_active().load());

    // Without that entry and without events_default every member may start, as a voice call.
    peer.must({{"cmd", "send_state"},
               {"room", group},
               {"type", "m.room.power_levels"},
               {"content", {{"users", {{owner.user_id, 100}}}, {"events", {{member_type, 0}}}, {"state_default", 50}}}});
    // Waits for the entry to be gone, as "events" itself is there both before and after the
    // change.
    ASSERT_TRUE(synced(group, [](const auto& info) { return !info.power_levels["events"].contains(call::notification_type); }));
    const auto mark = test::journal_mark();
    auto launch = start(group, true);
    ASSERT_TRUE(launch) << launch.error();
    const auto f = fragment_of(launch->url);
    // The call begins anew and does not join, since the emptied record no longer counts as a
    // running call. Video was asked for, yet a group call starts as voice.
    EXPECT_EQ(f.at("intent"), "start_call_voice");
    EXPECT_EQ(f.at("sendNotificationType"), "notification");
    EXPECT_EQ(lines_with(mark, "звонок: начало группа, без шифрования"), 1u);
}

// The partner made this chat and nothing here opened it to calls, so the refusal has its own text,
// other than the one for groups.
TEST_F(CallStartLive, ThePeersChatWhereWeMayNotCall) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cn");
    const std::string room = direct_with_peer(peer, partner.user_id);
    auto refused = start(room);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), call::no_call_right);
    EXPECT_EQ(start("nonsense").error(), "неверный адрес чата");
}

// The page's side of the driver: the peer's widget client, its messages carried both ways by the test as
// the call window host would carry "F" and "T" lines.
class Page {
public:
    // The widget peer is held by reference and must outlive the page. The handle is shared with
    // the launch, so the page's end stays open while a Page exists, even after the launch is
    // released.
    Page(ts::Peer& widget, std::shared_ptr<matrix::widget::DriverHandle> handle) : w_(widget), h_(std::move(handle)) {}

    // Carries messages both ways until the test holds (looked at after every round).
    bool pump_until(const std::function<bool(const json& taken)>& test, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // One round takes what the client sent, passes it to the driver, then drains the
            // driver's answers into the client. The test sees what was taken at the start of the
            // round, so the effect of an answer delivered now shows in a later one.
            const json taken = w_.must({{"cmd", "widget_take"}});
            for (const auto& m : taken["messages"]) h_->send(m.dump());
            while (auto out = h_->try_recv()) w_.must({{"cmd", "widget_deliver"}, {"message", json::parse(*out)}});
            last_ = taken;
            if (test(taken)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // One call of the widget client's API, carried to its end: {succeeded, result | failure}.
    json call(const std::string& method, json args) {
        // widget_call gives back only a number, because the call cannot finish until its request
        // and answer have been carried. The outcome is therefore asked for between rounds.
        const int id = w_.must({{"cmd", "widget_call"}, {"method", method}, {"args", std::move(args)}})["call"];
        json outcome;
        pump_until([&](const json&) {
            outcome = w_.must({{"cmd", "widget_result"}, {"call", id}});
            return outcome.value("done", false);
        });
        // If time runs out, this is the last unfinished outcome. It has no "succeeded", so callers
        // read it with a default that makes the test fail.
        return outcome;
    }
    const json& last() const { return last_; }

private:
    ts::Peer& w_;
    std::shared_ptr<matrix::widget::DriverHandle> h_;
    json last_;
};

// Without a test, a request with the right action is enough.
bool has_push(const json& taken, const std::string& action, const std::function<bool(const json&)>& test = nullptr) {
    for (const auto& r : taken["received"])
        if (r.value("action", "") == action && (!test || test(r["data"]))) return true;
    return false;
}

// One launch is used from start to end, so later steps rest on earlier ones: nothing can be sent
// or read before the capabilities are agreed, and the call-member record and the encryption keys
// share the same room.
TEST_F(CallStartLive, TheDriverWithTheWidgetClient) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cw");
    const std::string partner_device = partner.device_id.empty() ? "" : partner.device_id;
    const std::string room = our_direct_chat(peer, partner, true);
    const auto mark = test::journal_mark();
    auto launch = start(room);
    ASSERT_TRUE(launch) << launch.error();

    ts::Peer widget("widget");
    const std::string keys = "io.element.call.encryption_keys";
    // The same key stands after "#" in the capability, which narrows the right to send member
    // records to our own one.
    const std::string mine = "_" + me_.user_id + "_" + device() + "_m.call";
    widget.must({{"cmd", "widget_start"},
                 {"widget_id", launch->widget},
                 {"capabilities",
                  {"org.matrix.msc2762.receive.state_event:m.room.member",
                   "org.matrix.msc2762.receive.state_event:" + std::string(member_type),
                   "org.matrix.msc2762.send.state_event:" + std::string(member_type) + "#" + mine,
                   "org.matrix.msc2762.send.event:" + keys, "org.matrix.msc2762.receive.event:" + keys,
                   "org.matrix.msc3819.send.to_device:" + keys, "org.matrix.msc3819.receive.to_device:" + keys,
                   "org.matrix.msc4157.send.delayed_event", "town.robin.msc3846.turn_servers"}}});
    Page page(widget, launch->driver);

    // Negotiated, with the state the page may read pushed to it.
    ASSERT_TRUE(page.pump_until([&](const json& t) {
        // Both are needed: the client being ready shows that the capabilities were agreed, and the
        // partner's member event shows that the state was then pushed.
        return t["ready"] == true && has_push(t, "update_state", [&](const json& d) {
                   for (const auto& e : d["state"])
                       if (e["type"] == "m.room.member" && e["state_key"] == partner.user_id) return true;
                   return false;
               });
    })) << page.last().dump();
    // Read: two state types, the key room event and the key to-device message, so 4. Send: the
    // member record, the room event and the to-device message, so 3. The delayed-event and TURN
    // capabilities count in neither.
    EXPECT_EQ(lines_with(mark, "права виджета: читать 4 (состояние: m.room.member, " + std::string(member_type) +
                                   "), отправлять 3"),
              1u);

    // Our call-member record, which the partner reads.
    json sent = page.call("sendStateEvent", {member_type, mine, live_record(device())});
    ASSERT_TRUE(sent.value("succeeded", false)) << sent.dump();
    // Seen by the partner, the record is on the server; the wait after it checks the way back to
    // the page.
    peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", member_type}, {"state_key", mine}});
    // And it comes back to the page as room state.
    ASSERT_TRUE(page.pump_until([&](const json& t) {
        return has_push(t, "update_state", [&](const json& d) {
            for (const auto& e : d["state"])
                if (e["state_key"] == mine) return true;
            return false;
        });
    }));

    // A room event, sealed in the encrypted room, which the partner reads in clear.
    json event = page.call("sendRoomEvent", {keys, {{"keys", {{"index", 0}, {"key", "k0"}}}}});
    ASSERT_TRUE(event.value("succeeded", false)) << event.dump();
    const json seen = peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", keys}});
    EXPECT_EQ(seen["event"]["content"]["keys"]["key"], "k0");
    // The clear key alone would also be found if the event had gone out unencrypted, so the peer's
    // own mark is checked too.
    EXPECT_TRUE(seen["event"]["encrypted"].get<bool>());

    // The partner's sealed room event comes to the page live and when read back, each time with what its
    // decryption proves of its sender.
    peer.must(
        {{"cmd", "send_event"}, {"room", room}, {"type", keys}, {"content", {{"keys", {{"key", "p0"}}}}}});
    // The verdict has to be a string that parses back into a decryption result. A missing
    // "unsigned" or verdict gives null and so false, without throwing.
    auto proven = [&](const json& e) {
        const json verdict = e.value("unsigned", json::object()).value(call::verdict_key, json());
        return e["content"].value("keys", json::object()).value("key", "") == "p0" && verdict.is_string() &&
               matrix::decryption_from_text(verdict.get<std::string>()).has_value();
    };
    EXPECT_TRUE(page.pump_until([&](const json& t) { return has_push(t, "send_event", proven); }))
        << page.last().dump();
    json read = page.call("readRoomEvents", {keys, 10});
    ASSERT_TRUE(read.value("succeeded", false)) << read.dump();
    // The read may also return our own "k0" event of the same type, so it is enough that one of
    // the results fits.
    EXPECT_TRUE(std::any_of(read["result"].begin(), read["result"].end(), proven)) << read.dump();

    // An ungranted send is refused, and nothing reaches the room.
    json refused = page.call("sendRoomEvent", {"m.room.message", {{"msgtype", "m.text"}, {"body", "no"}}});
    // The default is true, so an outcome that lacks the field fails here and is not taken for a
    // refusal.
    EXPECT_FALSE(refused.value("succeeded", true)) << refused.dump();

    // Olm to-device messages both ways.
    const std::string their_device = peer.must({{"cmd", "whoami"}})["device_id"];
    // The arguments are the type, whether to encrypt, and the contents by user and then by device.
    json td = page.call("sendToDevice", {keys, true, {{partner.user_id, {{their_device, {{"k", "to-peer"}}}}}}});
    ASSERT_TRUE(td.value("succeeded", false)) << td.dump();
    // The SDK hands an Olm message on decrypted, without saying how it came; the driver sends only what it
    // could seal for the device, or the call above fails.
    ASSERT_TRUE(eventually([&] {
        const json got = peer.must({{"cmd", "to_device_events"}, {"type", keys}});
        for (const auto& m : got["messages"])
            if (m["sender"] == me_.user_id && m["content"].value("k", "") == "to-peer") return true;
        return false;
    }));
    peer.must({{"cmd", "send_to_device"}, {"user", me_.user_id}, {"device", device()}, {"type", keys},
               {"content", {{"k", "to-page"}}}, {"encrypted", true}});
    ASSERT_TRUE(page.pump_until([&](const json& t) {
        return has_push(t, "send_to_device", [](const json& d) {
            // "encrypted" tells the page that the message came sealed, which it could not tell
            // from the content.
            return d["content"].value("k", "") == "to-page" && d["encrypted"] == true;
        });
    })) << page.last().dump();

    // OpenID and TURN.
    json openid = page.call("requestOpenIDConnectToken", json::array());
    ASSERT_TRUE(openid.value("succeeded", false)) << openid.dump();
    EXPECT_FALSE(openid["result"].value("access_token", "").empty());
    json turn = page.call("firstTurnServer", json::array());
    ASSERT_TRUE(turn.value("succeeded", false)) << turn.dump();
    EXPECT_EQ(turn["result"]["uris"][0], "turn:127.0.0.1:3478?transport=udp");
    EXPECT_FALSE(turn["result"].value("password", "").empty());

    // Released mid-talk: the task stops without an error line.
    { call::CallLaunch gone = std::move(*launch); }
    // Gives the stopped task time to write an error line if it were going to; counted at once, 0
    // would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(lines_with(mark, "движок виджета звонка остановился с ошибкой"), 0u);
}

// The page's read of room events with a limit of any shape, as a hostile page could hand it to the driver:
// a whole number limits the read (at least one), anything else reads as the default.
TEST_F(CallStartLive, AReadLimitOfAnyShape) {
    // No call, peer or page is needed: the read action goes straight to run_call_widget with a
    // limit that the widget client would not let through.
    const std::string room = created_room({{"name", "Лимит"}});
    // The number makes each transaction id different; with one id the homeserver would take the
    // second and third send for repeats of the first.
    for (int i = 0; i < 3; ++i)
        put(me_,
            "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/send/m.room.message/lim" +
                std::to_string(i),
            {{"msgtype", "m.text"}, {"body", "раз"}});
    auto c = await(group::connect(*core_));
    ASSERT_TRUE(c) << c.error();
    std::optional<matrix::room::RoomInfo> info;
    // The room reaches the core by sync after it was created, and the optional holds the room from
    // the try that found it.
    ASSERT_TRUE(eventually([&] {
        auto found = group::room_by_id(*c, room);
        if (found) info = *found;
        return found.ok();
    }));
    call::CallWidget w{*c, *info, nullptr};
    struct Case {
        const char* name;
        std::optional<json> limit;
        std::size_t want;
    };
    // With three messages in the room the results tell the paths apart: 2 gives two, -4 is raised
    // to 1 and gives one, and the default gives all three. 2.5 is a number but not a whole one, so
    // it is not cut to 2.
    const std::vector<Case> cases = {
        {"two", 2, 2},       {"below one", -4, 1},   {"absent", std::nullopt, 3},      {"a text", "all", 3},
        {"null", json(), 3}, {"a fraction", 2.5, 3}, {"an object", json::object(), 3},
    };
    for (const auto& c0 : cases) {
        matrix::widget::Action read;
        read.kind = matrix::widget::Action::Kind::read_events;
        read.data = {{"type", "m.room.message"}};
        // "absent" leaves the key out, while "null" sets it to null; both have to read as the
        // default.
        if (c0.limit) read.data["limit"] = *c0.limit;
        auto got = await(call::run_call_widget(w, read));
        ASSERT_TRUE(got) << c0.name << ": " << got.error();
        // Two levels of failure: got is empty if the action could not be run at all, while a
        // refusal towards the page stands in got->error with no value.
        ASSERT_TRUE(got->value && got->value->is_array()) << c0.name << ": " << got->error;
        EXPECT_EQ(got->value->size(), c0.want) << c0.name;
    }
}

// The counterpart of the release above: here the launch lives on and only the page's end goes, and
// that does end in an error line.
TEST_F(CallStartLive, ThePageEndGoneWithAMessagePending) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cp");
    const std::string room = our_direct_chat(peer, partner, false);
    const auto mark = test::journal_mark();
    auto launch = start(room);
    ASSERT_TRUE(launch) << launch.error();
    // The page asks for a token; its end is gone before the answer can be delivered.
    auto handle = std::move(launch->driver);
    // The request is written by hand in the widget API's form, so no widget client is needed.
    handle->send(json{{"api", "fromWidget"}, {"widgetId", launch->widget}, {"requestId", "r1"},
                      {"action", "get_openid"}, {"data", json::object()}}
                     .dump());
    // The handle was moved out of the launch, so this drops the end that would have received the
    // token while the request is still being answered.
    handle.reset();
    EXPECT_TRUE(eventually([&] { return lines_with(mark, "движок виджета звонка остановился с ошибкой") == 1; },
                           std::chrono::seconds(15)));
    // The wait above ends at the first line; this pause gives a second one time to appear, so the
    // count below means exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(lines_with(mark, "движок виджета звонка остановился с ошибкой"), 1u);
}

}  // namespace
}  // namespace drelt::core::lib
