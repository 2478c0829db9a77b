// The vault against the test homeserver, with the phone as the peer signed in to the same account on
// another device: it keeps the vault key, answers the computer's request and posts the codes snapshots.
// The computer's wall clock is the test's, so an answer can be made to come "before" the request.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/vault/vault.hpp"
#include "drelt/core/vault/vault_room.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::vault {
namespace {

namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

constexpr const char* phone_type = "ru.dastrin.qavu.vault";

// RFC 6238's SHA-1 seed in Base32, and a Steam and a counter entry beside it.
json entries(const std::string& prefix) {
    return json::array({
        {{"id", prefix + "-mail"}, {"issuer", "Почта"}, {"name", "me@example.org"},
         {"secret", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}, {"c", 2}},
        {{"id", prefix + "-steam"}, {"issuer", "Steam"}, {"name", ""}, {"secret", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
         {"kind", "steam"}, {"c", 1}},
        {{"id", prefix + "-bank"}, {"issuer", ""}, {"name", "банк"}, {"secret", "JBSWY3DPEHPK3PXP"}, {"kind", "hotp"},
         {"counter", 7}, {"digits", 8}, {"algo", "SHA256"}, {"c", 3}},
    });
}

std::uint64_t real_wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class VaultLive : public test::LiveCoreTest {
protected:
    VaultLive() : saved_(vault_timing()) {
        vault_timing().discovery_wait = 1s;
        vault_timing().follow_wait = 2s;
        vault_timing().account_check = 1s;
    }
    ~VaultLive() override {
        for (auto& c : cores_) stop(c);
        vault_timing() = saved_;
    }

    // A core whose vault reads the test's wall clock; signed in as the account.
    std::shared_ptr<Core> sign_in(const ts::Account& who) {
        auto core = new_core();
        wall_ = real_wall_ms();
        {
            std::lock_guard lk(core->vault().m);
            core->vault().clocks.wall_ms = [this] { return wall_.load(); };
        }
        EXPECT_TRUE(run_status(lib::login(core, who.localpart, who.password)).ok());
        EXPECT_TRUE(eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }));
        return core;
    }

    static void phone_login(ts::Peer& phone, const ts::Account& who) {
        phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", who.localpart},
                    {"password", who.password}, {"device_name", "телефон"}});
    }
    // The phone sets the account up as its first device does (cross-signing, secret storage), and the
    // computer signs in with the recovery key: the phone's device is then one the user's own key signed.
    std::shared_ptr<Core> sign_in_ready(const ts::Account& who, ts::Peer& phone) {
        const std::string key =
            phone.must({{"cmd", "bootstrap_recovery"}, {"password", who.password}})["recovery_key"];
        auto core = sign_in(who);
        EXPECT_TRUE(run_status(lib::recover(core, key)).ok());
        EXPECT_TRUE(eventually([&] { return core->state().phase == "ready"; }));
        return core;
    }

    static std::size_t lines_with(std::size_t mark, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : test::journal_lines_since(mark))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    static bool said(std::size_t mark, const std::string& text, std::chrono::seconds limit = 60s) {
        return eventually([&] { return lines_with(mark, text) > 0; }, limit);
    }

    std::size_t vault_events() {
        std::lock_guard lk(events_m_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.first == "vault";
        return n;
    }

    // Asks, and answers the request as the phone received it (the ask object).
    json ask_and_receive(Core& core, ts::Peer& phone, const std::string& room) {
        const long since = phone.must({{"cmd", "mark"}})["seq"];
        EXPECT_TRUE(ask(core.vault()).ok());
        const json got = phone.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                                     {"since", since}, {"content", {{std::string(tag), {{"op", "ask"}}}}},
                                     {"timeout_ms", 60000}});
        return got["event"]["content"][std::string(tag)];
    }

    // Posts as the phone, then a snapshot, and waits until the vault holds that snapshot: the task has read
    // everything before it, so what the posts did not change can be looked at.
    void post_then_settle(Core& core, ts::Peer& phone, const std::string& room, const std::vector<json>& posts) {
        for (const auto& p : posts) {
            json request = p;
            request["cmd"] = "vault_post";
            request["room"] = room;
            phone.must(request);
        }
        const std::string id = phone.must({{"cmd", "vault_post"}, {"room", room}, {"op", "codes"},
                                           {"items", entries("settle")}})["event_id"];
        const std::uint64_t ts = phone.must({{"cmd", "wait_event"}, {"event_id", id}})["event"]["origin_server_ts"];
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(core.vault().m);
            return core.vault().state.snapshot && core.vault().state.snapshot->ts == ts;
        }));
    }

    std::vector<std::string> phone_codes(ts::Peer& phone, const json& items) {
        return phone.must({{"cmd", "vault_otp"}, {"codes", items}, {"now_ms", wall_.load()}})["codes"];
    }

    static std::vector<std::string> shown(const json& v) {
        std::vector<std::string> out;
        for (const auto& r : v["codes"]) out.push_back(r["code"]);
        return out;
    }

    static bool in_rows(Core& core, const std::string& room) {
        for (const auto& r : core.state().rooms)
            if (r.id == room) return true;
        return false;
    }

    std::atomic<std::uint64_t> wall_{0};
    VaultTiming saved_;
};

// The phone's room named in the phone's form of the account data; the whole conversation of a request:
// answers for another computer, answers from before the request, one sealed for an earlier request, a
// wrong key id, then the give; the codes are the phone's own; a snapshot under another key is
// stale; the phone moves the vault and the computer follows; a deny there ends a new request.
TEST_F(VaultLive, TheConversationWithThePhone) {
    auto me = ts::register_user("vc");
    ts::Peer phone("vc-phone");
    phone_login(phone, me);
    const std::string room = phone.must({{"cmd", "create_room"}, {"name", "Сейф"}, {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "vault_key"}});
    phone.must({{"cmd", "vault_post"}, {"room", room}, {"op", "codes"}, {"items", entries("a")}});
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", room}}}});

    auto mark = test::journal_mark();
    auto core = sign_in_ready(me, phone);
    ASSERT_TRUE(said(mark, "сейф: комната найдена"));
    ASSERT_TRUE(eventually([&] { return view(core->vault())["live"] == true; }));
    EXPECT_EQ(room_id(core->vault()), room);
    {
        std::ifstream in(dir_.path() / "drelt" / "vault.json");
        const json file = json::parse(in, nullptr, false);
        EXPECT_EQ(file["room"], room);
        EXPECT_EQ(file["dev"].get<std::string>().size(), 8u);
    }
    const json closed = view(core->vault());
    EXPECT_EQ(closed["open"], false);
    EXPECT_EQ(closed["codes"], json::array()) << "a snapshot while closed is only kept";

    // The request as the phone reads it.
    const std::string dev = [&] {
        std::lock_guard lk(core->vault().m);
        return core->vault().state.dev;
    }();
    const long before_ask = phone.must({{"cmd", "mark"}})["seq"];
    json a1 = ask_and_receive(*core, phone, room);
    const json ask_event = phone.must({{"cmd", "events"}, {"room", room}, {"since", before_ask},
                                       {"content", {{std::string(tag), {{"op", "ask"}}}}}})["events"][0]["event"];
    EXPECT_EQ(ask_event["sender"], me.user_id);
    EXPECT_TRUE(ask_event["encrypted"].get<bool>());
    EXPECT_EQ(ask_event["content"]["msgtype"], "m.notice");
    EXPECT_EQ(ask_event["content"]["body"], "Сейф Дрелта: просьба компьютера");
    EXPECT_EQ(a1["dev"], dev);
    EXPECT_EQ(a1["t"], wall_.load());
    EXPECT_EQ(vaultdata::base64_decode(a1["pub"].get<std::string>())->size(), 32u);
    EXPECT_FALSE(a1["name"].get<std::string>().empty());
    ASSERT_TRUE(said(mark, "сейф: просьба ушла"));
    ASSERT_TRUE(eventually([&] { return view(core->vault())["asking"]["sent"] == true; }));
    EXPECT_EQ(view(core->vault())["note"], "sent");

    // Answers for another computer are passed over.
    post_then_settle(*core, phone, room, {{{"op", "give"}, {"ask", a1}, {"to", "0badc0de"}}, {{"op", "deny"}, {"to", "0badc0de"}}});
    EXPECT_EQ(view(core->vault())["open"], false);
    EXPECT_TRUE(view(core->vault())["asking"].is_object());

    // A request made 62 s "later" than the server's clock: the phone's give counts as older than 60 s.
    wall_ = real_wall_ms() + 62'000;
    json a2 = ask_and_receive(*core, phone, room);
    post_then_settle(*core, phone, room, {{{"op", "give"}, {"ask", a2}}});
    json v = view(core->vault());
    EXPECT_EQ(v["open"], false);
    EXPECT_TRUE(v["asking"].is_object());
    EXPECT_TRUE(v["note"].is_null() || v["note"] == "sent") << v;

    // Back on time: a give sealed for the earlier request, then one with a wrong key id, leave it pending.
    wall_ = real_wall_ms();
    json a3 = ask_and_receive(*core, phone, room);
    post_then_settle(*core, phone, room, {{{"op", "give"}, {"ask", a2}, {"to", dev}}});
    EXPECT_EQ(lines_with(mark, "метка ключа не сошлась"), 0u) << "a give for another request was opened";
    post_then_settle(*core, phone, room, {{{"op", "give"}, {"ask", a3}, {"kid", "00000000"}}});
    EXPECT_GE(lines_with(mark, "сейф: метка ключа не сошлась"), 1u);
    EXPECT_EQ(view(core->vault())["open"], false);
    EXPECT_TRUE(view(core->vault())["asking"].is_object());

    // The give: open, with the phone's codes for the same moment, in the phone's order.
    const auto opening = test::journal_mark();
    phone.must({{"cmd", "vault_post"}, {"room", room}, {"op", "give"}, {"ask", a3}});
    ASSERT_TRUE(said(opening, "сейф: открыт подтверждением с телефона"));
    v = view(core->vault());
    EXPECT_EQ(v["open"], true);
    EXPECT_EQ(v["hours"], 7);
    EXPECT_TRUE(v["asking"].is_null());
    EXPECT_TRUE(v["note"].is_null());
    EXPECT_EQ(v["stale"], false);
    json ordered = entries("settle");
    ordered = json::array({ordered[1], ordered[0], ordered[2]});
    ASSERT_EQ(v["codes"].size(), 3u) << v;
    EXPECT_EQ(v["codes"][0]["id"], "settle-steam");
    EXPECT_EQ(shown(v), phone_codes(phone, ordered));
    EXPECT_EQ(v.dump().find("GEZDGNBV"), std::string::npos) << "a seed reached the view";
    auto copied = copy_code(core->vault(), "settle-mail");
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(*copied, phone_codes(phone, ordered)[1]);

    // A snapshot under another key: stale, no codes, said once; the phone's next one under the key heals it.
    const std::string other_key = vaultdata::base64_encode(vaultdata::Bytes(32, 7));
    const auto before_stale = test::journal_mark();
    phone.must({{"cmd", "vault_post"}, {"room", room}, {"op", "codes"}, {"items", entries("b")}, {"key", other_key}});
    ASSERT_TRUE(eventually([&] { return view(core->vault())["stale"] == true; }));
    v = view(core->vault());
    EXPECT_EQ(v["codes"], json::array());
    EXPECT_EQ(v["note"], "kid");
    EXPECT_EQ(v["open"], true);
    EXPECT_EQ(lines_with(before_stale, "сейф: последний снимок кодов под другим ключом"), 1u);
    phone.must({{"cmd", "vault_post"}, {"room", room}, {"op", "codes"}, {"items", entries("c")}});
    ASSERT_TRUE(eventually([&] { return view(core->vault())["stale"] == false; }));
    EXPECT_EQ(view(core->vault())["codes"][0]["id"], "c-steam");

    // The vault room never shows among the chats (the saved-messages row shows the rows are built).
    ASSERT_TRUE(eventually([&] { return !core->state().rooms.empty(); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(in_rows(*core, room));

    // The phone moves the vault: the computer follows it there and shows the codes posted there.
    const std::string moved = phone.must({{"cmd", "create_room"}, {"name", "Сейф"}, {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "vault_post"}, {"room", moved}, {"op", "codes"}, {"items", entries("d")}});
    mark = test::journal_mark();
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", moved}}}});
    ASSERT_TRUE(said(mark, "сейф: в аккаунте другая комната, переход"));
    ASSERT_TRUE(eventually([&] { return view(core->vault())["codes"].size() == 3 &&
                                        view(core->vault())["codes"][0]["id"] == "d-steam"; }));
    EXPECT_EQ(room_id(core->vault()), moved);
    {
        std::ifstream in(dir_.path() / "drelt" / "vault.json");
        EXPECT_EQ(json::parse(in, nullptr, false)["room"], moved);
    }

    // Closed by the button; a new request there, and the phone's deny ends it.
    mark = test::journal_mark();
    EXPECT_EQ(lock(core->vault(), "кнопкой")["open"], false);
    EXPECT_EQ(lines_with(mark, "сейф: закрыт — кнопкой"), 1u);
    ask_and_receive(*core, phone, moved);
    post_then_settle(*core, phone, moved, {{{"op", "deny"}, {"to", dev}}});
    v = view(core->vault());
    EXPECT_TRUE(v["asking"].is_null());
    EXPECT_EQ(v["note"], "deny");
    EXPECT_EQ(lines_with(mark, "сейф: телефон отказал"), 1u);

    // The new room is kept out of the chats, and so is the room the vault left.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(in_rows(*core, moved));
    EXPECT_FALSE(in_rows(*core, room)) << "the old vault room came back as a chat";
}

// No room yet: said once, asking fails; a tag with a blank too many is not the tag; the user's own room
// with the phone's tag is found at the next attempt.
TEST_F(VaultLive, NoRoomThenTheTaggedRoom) {
    auto me = ts::register_user("vt");
    auto mark = test::journal_mark();
    auto core = sign_in(me);
    ASSERT_TRUE(said(mark, "сейф: комнаты нет — сейф не заведён на телефоне"));
    auto refused = ask(core->vault());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), no_room_text);

    ts::Peer phone("vt-phone");
    phone_login(phone, me);
    const std::string near = phone.must({{"cmd", "create_room"}, {"topic", std::string(phone_type) + " "}})["room_id"];
    std::this_thread::sleep_for(3s);  // a few discovery attempts
    EXPECT_EQ(room_id(core->vault()), std::nullopt);
    EXPECT_EQ(lines_with(mark, "сейф: комнаты нет"), 1u) << "the waiting line is said once per discovery";

    const std::string tagged = phone.must({{"cmd", "create_room"}, {"topic", phone_type}, {"encrypted", true}})["room_id"];
    ASSERT_TRUE(said(mark, "сейф: комната найдена"));
    EXPECT_EQ(room_id(core->vault()), tagged);
    EXPECT_TRUE(eventually([&] { return view(core->vault())["live"] == true; }));
    EXPECT_NE(tagged, near);
}

// Only the phone's own device, signed by the user's cross-signing key, speaks for it, and only in an
// encrypted room: a new device of the account (anyone holding its token, or the homeserver, can add one)
// answers the request and posts codes of its choosing; then the phone moves the vault into a room without
// encryption and answers there. Neither changes anything; the phone's own answer still opens the codes.
using VaultTrust = VaultLive;

TEST_F(VaultTrust, OnlyThePhonesSignedDeviceInAnEncryptedRoomSpeaksForIt) {
    auto me = ts::register_user("vs");
    ts::Peer phone("vs-phone");
    phone_login(phone, me);
    const std::string room =
        phone.must({{"cmd", "create_room"}, {"name", "Сейф"}, {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "vault_key"}});
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", room}}}});
    auto mark = test::journal_mark();
    auto core = sign_in_ready(me, phone);
    ASSERT_TRUE(said(mark, "сейф: комната найдена"));
    ASSERT_TRUE(eventually([&] { return view(core->vault())["live"] == true; }));
    const std::string dev = [&] {
        std::lock_guard lk(core->vault().m);
        return core->vault().state.dev;
    }();

    ts::Peer intruder("vs-intruder");
    intruder.must({{"cmd", "login"},
                   {"homeserver", ts::homeserver()},
                   {"user", me.localpart},
                   {"password", me.password},
                   {"device_name", "не телефон"}});
    intruder.must({{"cmd", "vault_key"}});
    const json a1 = ask_and_receive(*core, phone, room);
    ASSERT_TRUE(said(mark, "сейф: просьба ушла"));
    for (const json& post : {json{{"op", "give"}, {"ask", a1}}, json{{"op", "deny"}, {"to", dev}},
                             json{{"op", "codes"}, {"items", entries("evil")}}}) {
        json request = post;
        request["cmd"] = "vault_post";
        request["room"] = room;
        intruder.must(request);
    }
    post_then_settle(*core, phone, room, {});
    json v = view(core->vault());
    EXPECT_EQ(v["open"], false) << v;
    EXPECT_TRUE(v["asking"].is_object()) << "the intruder's answer ended the request: " << v;
    EXPECT_NE(v["note"], "deny");
    EXPECT_EQ(lines_with(mark, "сейф: телефон отказал"), 0u);

    // Codes of the intruder's, newer than the phone's; then the phone's own answer opens the phone's codes.
    intruder.must({{"cmd", "vault_post"}, {"room", room}, {"op", "codes"}, {"items", entries("evil")}});
    const auto opening = test::journal_mark();
    phone.must({{"cmd", "vault_post"}, {"room", room}, {"op", "give"}, {"ask", a1}});
    ASSERT_TRUE(said(opening, "сейф: открыт подтверждением с телефона"));
    std::this_thread::sleep_for(3s);  // passes enough to have read whatever the intruder's event holds
    v = view(core->vault());
    EXPECT_EQ(v["open"], true);
    EXPECT_EQ(v["stale"], false) << "the intruder's snapshot was taken: " << v;
    json ordered = entries("settle");
    ordered = json::array({ordered[1], ordered[0], ordered[2]});
    ASSERT_EQ(v["codes"].size(), 3u) << v;
    EXPECT_EQ(v["codes"][0]["id"], "settle-steam");
    EXPECT_EQ(shown(v), phone_codes(phone, ordered));

    // A room without encryption: the phone's own answers there change nothing.
    EXPECT_EQ(lock(core->vault(), "кнопкой")["open"], false);
    const std::string plain = phone.must({{"cmd", "create_room"}, {"name", "Сейф"}})["room_id"];
    mark = test::journal_mark();
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", plain}}}});
    ASSERT_TRUE(said(mark, "сейф: в аккаунте другая комната, переход"));
    ASSERT_TRUE(
        eventually([&] { return room_id(core->vault()) == plain && view(core->vault())["live"] == true; }));
    const json a2 = ask_and_receive(*core, phone, plain);
    ASSERT_TRUE(said(mark, "сейф: просьба ушла"));
    phone.must({{"cmd", "vault_post"}, {"room", plain}, {"op", "codes"}, {"items", entries("plain")}});
    phone.must({{"cmd", "vault_post"}, {"room", plain}, {"op", "give"}, {"ask", a2}});
    std::this_thread::sleep_for(5s);  // several passes over the room
    v = view(core->vault());
    EXPECT_EQ(v["open"], false) << v;
    EXPECT_TRUE(v["asking"].is_object()) << v;
    EXPECT_EQ(lines_with(mark, "сейф: открыт подтверждением с телефона"), 0u);
}

}  // namespace
}  // namespace drelt::core::vault
