// From how a room key came and which devices its sender has, to what the feed shows: the item's warning and
// whether the sender may replace their own list in an encrypted group chat. Real machines against an
// in-memory key server; the decrypted events go through the real timeline model and item builder.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/matrix/crypto/primitives.hpp"
#include "drelt/matrix/timeline/model.hpp"
#include "fake_server.hpp"

namespace drelt::core::chat::test {
namespace {

using nlohmann::json;
namespace mc = matrix::crypto;
namespace tl = matrix::timeline;
using mc::test::Client;
using mc::test::FakeServer;
using mc::test::joined;
using mc::test::RawDevice;

const std::string kRoom = "!room:x";
const std::string kMe = "@me:x";
const std::string kAlice = "@alice:x";

json list_message() {
    return {{"msgtype", "m.text"},
            {"body", "Покупки"},
            {"ru.dastrin.drelt.list", {{"t", "Покупки"}, {"i", {{{"id", "a"}, {"x", "хлеб"}}}}}}};
}
json replacement(const std::string& list_event) {
    return {{"msgtype", "m.notice"},
            {"body", "список изменён"},
            {"ru.dastrin.drelt.list.op",
             {{"of", list_event}, {"set", {{"t", "Новые покупки"}, {"i", {{{"id", "b"}, {"x", "сыр"}}}}}}}}};
}

// Cross-signing keys of one user, made by hand: a master key and the self-signing key it signs.
struct Identity {
    mc::Account master = mc::Account::create().value();
    mc::Account self_signing = mc::Account::create().value();
    std::string user;

    json key(const mc::Account& k, const char* usage) const {
        return {{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + k.ed25519_key(), k.ed25519_key()}}}};
    }
    json signed_by(json object, const mc::Account& signer) const {
        object["signatures"][user]["ed25519:" + signer.ed25519_key()] =
            signer.sign(mc::canonical_json_for_signing(object));
        return object;
    }
    void publish(FakeServer& server) const {
        server.master_keys[user] = signed_by(key(master, "master"), master);
        server.self_signing_keys[user] = signed_by(key(self_signing, "self_signing"), master);
    }
    void sign_device(FakeServer& server, const std::string& device) const {
        json& keys = server.users[user][device].device_keys;
        keys["signatures"][user]["ed25519:" + self_signing.ed25519_key()] =
            self_signing.sign(mc::canonical_json_for_signing(keys));
        server.announce_change(user);
    }
};

// One chat in an encrypted room as this device reads it.
struct World {
    FakeServer server;
    Client me{server, kMe, "ME"};
    Client alice{server, kAlice, "ALICE"};

    void know_alice() {
        me.machine->update_tracked_users({kAlice});
        me.sync();
    }
    // Alice's list and her replacement of it, as `from` sends them and this device decrypts them.
    std::vector<matrix::ReceivedEvent> from(Client& sender) {
        json list = sender.send(kRoom, joined({kAlice, kMe}), "m.room.message", list_message());
        json op = sender.send(kRoom, joined({kAlice, kMe}), "m.room.message", replacement(list["event_id"]));
        me.sync();
        return {read(list), read(op)};
    }
    matrix::ReceivedEvent read(const json& ev) {
        auto d = me.machine->decrypt_room_event(kRoom, ev);
        if (!d) return {ev, std::nullopt};  // shown as it came: unreadable
        return {d->event, d->info.verdict()};
    }
};

using Scenario = std::function<std::vector<matrix::ReceivedEvent>(World&)>;

std::vector<matrix::ReceivedEvent> direct_first_device(World& w) {
    w.know_alice();
    return w.from(w.alice);
}

std::vector<matrix::ReceivedEvent> direct_cross_signed(World& w) {
    Identity id{.user = kAlice};
    id.publish(w.server);
    id.sign_device(w.server, "ALICE");
    w.know_alice();
    return w.from(w.alice);
}

std::vector<matrix::ReceivedEvent> direct_not_cross_signed(World& w) {
    Identity{.user = kAlice}.publish(w.server);
    w.know_alice();
    return w.from(w.alice);
}

// Alice's phone, added after this device first listed her devices.
std::vector<matrix::ReceivedEvent> direct_later_device(World& w, bool verify) {
    w.know_alice();
    Client phone{w.server, kAlice, "PHONE"};
    w.me.sync();
    if (verify) {
        EXPECT_TRUE(w.me.machine->set_local_trust(kAlice, "PHONE", mc::LocalTrust::Verified));
    }
    return w.from(phone);
}

// The server (or anyone it lets send to-device messages as Alice) makes up a room key under an Olm key
// that no device of Alice owns, then events that name Alice's real device.
std::vector<matrix::ReceivedEvent> forged(World& w, bool name_device_in_payload) {
    w.know_alice();
    RawDevice ghost{w.server, kAlice, "GHOST", false};
    auto megolm = mc::OutboundGroupSession::create();
    json key{{"algorithm", mc::kMegolmAlgorithm},
             {"room_id", kRoom},
             {"session_id", megolm.id()},
             {"session_key", megolm.session_key().str()}};
    json payload = ghost.payload(kMe, "ME", "m.room_key", key);
    if (name_device_in_payload)
        payload["sender_device"] = "ALICE";
    else
        payload.erase("sender_device");
    w.server.users[kMe]["ME"].inbox.push_back(ghost.olm_event(kMe, "ME", payload));
    w.me.sync();
    int n = 0;
    auto event = [&](const json& content) {
        json plain{{"type", "m.room.message"}, {"content", content}, {"room_id", kRoom}};
        return json{{"type", "m.room.encrypted"},
                    {"sender", kAlice},
                    {"event_id", "$forged" + std::to_string(++n)},
                    {"origin_server_ts", 5000 + n},
                    {"content",
                     {{"algorithm", mc::kMegolmAlgorithm},
                      {"sender_key", ghost.account.curve25519_key()},
                      {"ciphertext", megolm.encrypt(plain.dump())},
                      {"session_id", megolm.id()},
                      {"device_id", "ALICE"}}}};
    };
    json list = event(list_message());
    json op = event(replacement(list["event_id"]));
    return {w.read(list), w.read(op)};
}

// Alice's messages before this device was in the room: their key only from Alice's key backup.
std::vector<matrix::ReceivedEvent> backup_only(World& w) {
    w.know_alice();
    json list = w.alice.send(kRoom, joined({kAlice}), "m.room.message", list_message());
    json op = w.alice.send(kRoom, joined({kAlice}), "m.room.message", replacement(list["event_id"]));
    auto held = w.alice.machine->keys_to_back_up(100);
    EXPECT_EQ(w.me.machine->import_backed_up_keys(held).imported, 1u);
    return {w.read(list), w.read(op)};
}

// Only an older device of mine got the key; it is verified and forwards the key on request.
std::vector<matrix::ReceivedEvent> forwarded(World& w) {
    Client old{w.server, kMe, "OLD"};
    old.machine->update_tracked_users({kAlice});
    old.sync();
    json list = w.alice.send(kRoom, joined({kAlice, kMe}), "m.room.message", list_message());
    json op = w.alice.send(kRoom, joined({kAlice, kMe}), "m.room.message", replacement(list["event_id"]));
    w.server.users[kMe]["ME"].inbox.clear();  // her key never reaches this device
    old.sync();
    w.me.machine->update_tracked_users({kAlice});
    w.me.sync();
    EXPECT_TRUE(w.me.machine->set_local_trust(kMe, "OLD", mc::LocalTrust::Verified));
    EXPECT_TRUE(old.machine->set_local_trust(kMe, "ME", mc::LocalTrust::Verified));
    EXPECT_FALSE(w.me.machine->decrypt_room_event(kRoom, list)) << "no key yet: a request goes out";
    w.me.flush();
    old.sync();
    if (auto claim = old.machine->missing_sessions_request({kMe})) {
        EXPECT_TRUE(old.machine->mark_request_sent(claim->id, w.server.handle(kMe, "OLD", *claim)));
    }
    old.flush();
    w.me.sync();
    return {w.read(list), w.read(op)};
}

// The feed's items of the chat, the room encrypted, a group chat where Alice is no administrator.
std::vector<Msg> shown(const std::vector<matrix::ReceivedEvent>& events) {
    tl::TimelineModel model(tl::TimelineOptions{kMe, timeline_filter, {}});
    model.push_back_events(std::span<const matrix::ReceivedEvent>(events));
    OpenContext ctx;
    ctx.own_user = kMe;
    ctx.encrypted = true;
    ctx.proof_of = sender_proof;
    return build_items(model.items(), ctx, {});
}

TEST(TrustTable, HowTheKeyCameAndTheSendersDevicesDecideTheMarkAndWhoSpeaks) {
    struct Case {
        const char* how;
        Scenario setup;
        bool readable;
        std::optional<std::string> warn;
        bool vouched;  // her replacement of her own list counts
    };
    const Case cases[] = {
        {"direct; no cross-signing, her device seen first", direct_first_device, true, std::nullopt, true},
        {"direct; her device signed by her cross-signing key", direct_cross_signed, true, std::nullopt, true},
        {"direct; she has cross-signing, this device unsigned", direct_not_cross_signed, true, "unsigned", false},
        {"direct; no cross-signing, a device added later",
         [](World& w) { return direct_later_device(w, false); }, true, "unsigned", false},
        {"direct; that later device verified by me", [](World& w) { return direct_later_device(w, true); }, true,
         std::nullopt, true},
        {"forged: an Olm key none of her devices owns, the event naming her device",
         [](World& w) { return forged(w, false); }, true, "device", false},
        {"forged: the same with the Olm payload naming her device",
         [](World& w) { return forged(w, true); }, false, std::nullopt, false},
        {"backup only; her device seen first", backup_only, true, "backup", false},
        {"forwarded by my own verified device; her device seen first", forwarded, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        World w;
        auto items = shown(c.setup(w));
        if (!c.readable) {
            ASSERT_EQ(items.size(), 2u) << c.how;
            for (const auto& m : items) EXPECT_EQ(m.kind, kind::locked) << c.how;
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << c.how << ": the replacement is never shown itself";
        const Msg& m = items[0];
        ASSERT_TRUE(m.todo) << c.how;
        EXPECT_EQ(m.warn, c.warn) << c.how;
        EXPECT_EQ(to_json(m).contains("warn"), c.warn.has_value()) << c.how << ": left out when all is well";
        EXPECT_EQ(m.todo->t, c.vouched ? "Новые покупки" : "Покупки") << c.how;
    }
}

}  // namespace
}  // namespace drelt::core::chat::test
