// The vault's state under its own clocks: vault.json, the view, asking, the phone's answers and snapshots,
// the 8 hours of an open vault on the boot clock, the request's 3 minutes on the wall clock, and the codes.
#include <gtest/gtest.h>

#include <fstream>

#include "drelt/core/vault/vault.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "../support.hpp"

namespace drelt::core::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::journal_lines_since;
using test::journal_mark;

std::size_t lines_with(std::size_t mark, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : journal_lines_since(mark))
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

const std::string seed = "12345678901234567890";
// The RFC's SHA-1 seed in Base32.
const std::string seed32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The phone: its vault key, its sealing of the key for a request, its snapshots.
struct Phone {
    vaultdata::Bytes key = vaultdata::Bytes(32, 0x42);
    vaultdata::KeyPair pair = *vaultdata::key_pair();
    std::string kid() const { return vaultdata::key_id(key); }
    json give(const json& ask, const std::string& to, std::optional<std::string> kid_override = std::nullopt) const {
        const auto pub = *vaultdata::base64_decode(ask["pub"].get<std::string>());
        const vaultdata::Bytes nonce(12, 3);
        const std::string aad = "qavu.vault.give.v1:" + ask["dev"].get<std::string>();
        auto sealed = *vaultdata::seal_box(pair, pub, nonce, key, vaultdata::view("qavu.vault.give.v1"),
                                           vaultdata::view(aad));
        json g = {{"op", "give"}, {"to", to}, {"pub", vaultdata::base64_encode(pair.public_key)},
                  {"ct", vaultdata::base64_encode(sealed)}};
        if (kid_override != std::string("-")) g["kid"] = kid_override.value_or(kid());
        return g;
    }
    json codes(const json& items, const vaultdata::Bytes* under = nullptr, std::string kid_text = "") const {
        const auto& k = under ? *under : key;
        const std::string plain = json{{"v", 1}, {"items", items}}.dump();
        const vaultdata::Bytes nonce(12, 9);
        auto ct = *vaultdata::aead_seal(k, nonce, vaultdata::view(plain), vaultdata::view("qavu.vault.codes.v1"));
        return {{"op", "codes"}, {"kid", kid_text.empty() ? vaultdata::key_id(k) : kid_text},
                {"ct", vaultdata::base64_encode(ct)}};
    }
};

class Vault : public ::testing::Test {
protected:
    Vault() {
        v.clocks = {[this] { return wall; }, [this] { return boot; }};
        load(v, dir.path() / "vault.json");
    }
    // The view after moving the clocks.
    json at(std::uint64_t w, std::chrono::milliseconds b) {
        wall = w;
        boot = b;
        return view(v);
    }
    json ask_now() {
        auto r = ask(v);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        auto msg = ask_message(v, "Ноутбук");
        EXPECT_TRUE(msg);
        return msg ? msg->first[std::string(tag)] : json();
    }
    bool deliver(json body, std::uint64_t ts) { return on_messages(v, {VaultMessage{std::move(body), ts}}); }
    json opened(const json& items) {
        wall += 1000;
        const json a = ask_now();
        EXPECT_TRUE(deliver(phone.codes(items), wall));
        EXPECT_TRUE(deliver(phone.give(a, a["dev"]), wall));
        return view(v);
    }
    static json item(const std::string& id, std::uint64_t c = 0) {
        return {{"id", id}, {"issuer", "Почта"}, {"name", id + "@x"}, {"secret", seed32}, {"c", c}};
    }

    test::TempDir dir;
    Shared v;
    std::uint64_t wall = 1'700'000'000'000;
    std::chrono::milliseconds boot{5'000'000};
    Phone phone;
};

TEST_F(Vault, AFreshStartIsClosedAndWritesNothingUntilARoomIsKnown) {
    EXPECT_EQ(view(v), json::parse(R"({"asking":null,"codes":[],"hours":null,"live":false,"note":null,"open":false,
        "room":false,"stale":false})"));
    EXPECT_FALSE(fs::exists(dir.path() / "vault.json"));
    EXPECT_EQ(ask(v).error(), no_room_text);
    EXPECT_EQ(view(v)["asking"], nullptr);
    const std::string dev = v.state.dev;
    EXPECT_EQ(dev.size(), 8u);
    save(v, "!vault:hs", false);
    EXPECT_EQ(test::read_file(dir.path() / "vault.json"), R"({"dev":")" + dev + R"(","room":"!vault:hs"})");
    // The same room again writes nothing; live is set either way.
    fs::remove(dir.path() / "vault.json");
    save(v, "!vault:hs", true);
    EXPECT_FALSE(fs::exists(dir.path() / "vault.json"));
    EXPECT_EQ(view(v)["live"], true);
    // Read back: the room and the same device id; nothing else survives.
    save(v, "!other:hs", true);
    Shared again;
    load(again, dir.path() / "vault.json");
    EXPECT_EQ(again.state.dev, dev);
    EXPECT_EQ(again.state.room, "!other:hs");
    for (const char* bad : {"", "[]", "{\"dev\":\"\",\"room\":5}", "not json"}) {
        std::ofstream(dir.path() / "bad.json") << bad;
        Shared b;
        load(b, dir.path() / "bad.json");
        EXPECT_EQ(b.state.room, std::nullopt) << bad;
        EXPECT_EQ(b.state.dev.size(), 8u) << bad;
    }
}

TEST_F(Vault, ARequestCountsDownForThreeMinutesOnTheWallClock) {
    save(v, "!vault:hs", true);
    const auto mark = journal_mark();
    const json a = ask_now();
    EXPECT_EQ(a["op"], "ask");
    EXPECT_EQ(a["dev"], v.state.dev);
    EXPECT_EQ(a["name"], "Ноутбук");
    EXPECT_EQ(a["t"], wall);
    EXPECT_EQ(vaultdata::base64_decode(a["pub"].get<std::string>())->size(), 32u);
    EXPECT_EQ(lines_with(mark, "сейф: просьба к телефону"), 1u);
    const std::uint64_t t0 = wall;
    EXPECT_EQ(at(t0, boot)["asking"], json::parse(R"({"left":180,"sent":false})"));
    EXPECT_EQ(at(t0 + 1, boot)["asking"]["left"], 179);
    mark_sent(v, t0 - 1);
    EXPECT_EQ(view(v)["asking"]["sent"], false) << "an older request's report changes nothing";
    mark_sent(v, t0);
    EXPECT_EQ(view(v)["asking"]["sent"], true);
    EXPECT_EQ(view(v)["note"], "sent");
    EXPECT_FALSE(ask_message(v, "x")) << "a sent request is not sent again";
    EXPECT_EQ(at(t0 + 179'999, boot)["asking"]["left"], 0);
    const json late = at(t0 + 180'000, boot);
    EXPECT_EQ(late["asking"], nullptr);
    EXPECT_EQ(late["note"], "late");
    EXPECT_EQ(lines_with(mark, "сейф: просьба истекла без ответа"), 1u);
    // A give that comes now finds no request.
    EXPECT_FALSE(deliver(phone.give(a, a["dev"]), t0));
    EXPECT_EQ(view(v)["open"], false);
    // Cancelling nothing keeps the note and writes nothing.
    const auto before = journal_mark();
    EXPECT_EQ(cancel(v)["note"], "late");
    EXPECT_EQ(lines_with(before, "сейф: просьба отменена"), 0u);
}

TEST_F(Vault, ThePhonesAnswersActOnlyOnTheirOwnRequest) {
    save(v, "!vault:hs", true);
    const json earlier = ask_now();
    const json a = ask_now();
    ASSERT_NE(earlier["pub"], a["pub"]) << "a new ask makes a new key pair";
    const std::string dev = a["dev"];
    const auto mark = journal_mark();
    struct Case {
        const char* what;
        json body;
        std::uint64_t ts;
    };
    const Case skipped[] = {
        {"for another computer", phone.give(a, "ffffffff"), wall},
        {"sealed for the earlier request", phone.give(earlier, dev), wall},
        {"61 s before the ask", phone.give(a, dev), wall - 61'000},
        {"deny for another computer", {{"op", "deny"}, {"to", "ffffffff"}}, wall},
        {"no op", {{"to", dev}}, wall},
        {"an ask", {{"op", "ask"}, {"to", dev}}, wall},
        {"pub not Base64", [&] { json g = phone.give(a, dev); g["pub"] = "Zg"; return g; }(), wall},
        {"no kid", phone.give(a, dev, "-"), wall},
        {"a wrong kid", phone.give(a, dev, "00000000"), wall},
    };
    for (const auto& c : skipped) {
        EXPECT_FALSE(deliver(c.body, c.ts)) << c.what;
        EXPECT_EQ(view(v)["open"], false) << c.what;
        EXPECT_NE(view(v)["asking"], nullptr) << c.what << ": the request stays pending";
    }
    EXPECT_EQ(lines_with(mark, "! сейф: метка ключа не сошлась"), 2u);
    // 59 s before the ask is accepted.
    EXPECT_TRUE(deliver(phone.give(a, dev), wall - 59'000));
    const json open = view(v);
    EXPECT_EQ(open["open"], true);
    EXPECT_EQ(open["asking"], nullptr);
    EXPECT_EQ(open["note"], nullptr);
    EXPECT_EQ(lines_with(mark, "сейф: открыт подтверждением с телефона"), 1u);

    // A deny ends only a pending request.
    lock(v, "кнопкой");
    const json b = ask_now();
    EXPECT_TRUE(deliver({{"op", "deny"}, {"to", b["dev"]}}, wall - 30'000));
    EXPECT_EQ(view(v)["note"], "deny");
    EXPECT_EQ(view(v)["asking"], nullptr);
    EXPECT_EQ(lines_with(mark, "сейф: телефон отказал"), 1u);
}

TEST_F(Vault, TheOpenVaultShowsTheCodesThePhoneWouldShow) {
    save(v, "!vault:hs", true);
    json items = json::array({item("b", 2), item("a", 1), item("c", 2)});
    items[2]["kind"] = "hotp";
    items[2]["counter"] = 3;
    items[0]["kind"] = "steam";
    const json open = opened(items);
    ASSERT_EQ(open["open"], true) << open;
    EXPECT_EQ(open["stale"], false);
    vaultdata::Code sha1;
    sha1.secret = vaultdata::SecretString(seed32);
    std::vector<std::string> ids, codes;
    for (const auto& r : open["codes"]) {
        ids.push_back(r["id"]);
        codes.push_back(r["code"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(codes[0], vaultdata::otp(sha1, wall));
    EXPECT_EQ(codes[1].size(), 5u);
    EXPECT_EQ(codes[2], "969429");
    EXPECT_FALSE(open["codes"][2].contains("left"));
    EXPECT_EQ(open["codes"][0]["left"], 30 - (wall / 1000) % 30);
    EXPECT_EQ(*copy_code(v, "a"), vaultdata::otp(sha1, wall));
    EXPECT_EQ(copy_code(v, "zz").error(), "Такого кода нет.");
    // The codes the view shows carry no secret.
    EXPECT_EQ(open.dump().find(seed32), std::string::npos);
    lock(v, "кнопкой");
    EXPECT_EQ(copy_code(v, "a").error(), "Сейф закрыт.");
    EXPECT_TRUE(v.state.codes.empty());
}

TEST_F(Vault, EightHoursOfBootTimeCloseTheVaultWhateverTheWallClockSays) {
    save(v, "!vault:hs", true);
    const auto b0 = boot;
    const std::uint64_t w0 = wall;
    ASSERT_EQ(opened(json::array({item("a")}))["hours"], 8) << "not a millisecond has passed";
    EXPECT_EQ(at(wall, b0 + 1ms)["hours"], 7);
    // Wall-clock jumps of nine hours either way neither close nor extend it.
    EXPECT_EQ(at(w0 + 9 * 3'600'000ULL, b0 + 1h)["hours"], 7);
    EXPECT_EQ(at(w0 - 9 * 3'600'000ULL, b0 + 2h + 1s)["hours"], 5);
    EXPECT_EQ(at(w0, b0 + 7h + 59min)["hours"], 0);
    // A request still pending at the close survives it (the commands make none while open, so it is put in
    // place by hand).
    {
        auto pair = *vaultdata::key_pair();
        std::lock_guard lk(v.m);
        v.state.request = Request{pair, w0, false};
    }
    const auto mark = journal_mark();
    // The last hours passed in a suspend: the boot clock counts them.
    const json closed = at(w0 + 1000, b0 + 8h);
    EXPECT_EQ(closed["open"], false);
    EXPECT_EQ(closed["codes"], json::array());
    EXPECT_EQ(closed["hours"], nullptr);
    EXPECT_NE(closed["asking"], nullptr);
    EXPECT_EQ(lines_with(mark, "сейф: закрыт, прошло 8 часов"), 1u);
    EXPECT_TRUE(v.state.codes.empty());
    EXPECT_FALSE(v.state.key);
}

// Nobody looks at the vault (the tab hidden, the room quiet): the timer each deadline arms wipes the key,
// the codes and the request on time, without a view.
TEST_F(Vault, TheDeadlinesTimersCloseTheVaultAndEndTheRequestWithoutAView) {
    std::vector<std::chrono::milliseconds> armed;
    v.clocks.after = [&](std::chrono::milliseconds delay) { armed.push_back(delay); };
    save(v, "!vault:hs", true);
    const auto b0 = boot;
    opened(json::array({item("a")}));
    ASSERT_TRUE(v.state.key);
    ASSERT_FALSE(v.state.codes.empty());
    EXPECT_EQ(armed, (std::vector<std::chrono::milliseconds>{180'000ms, 8h}));
    EXPECT_FALSE(expire(v)) << "not due yet";
    boot = b0 + 8h;
    const auto mark = journal_mark();
    EXPECT_TRUE(expire(v));
    EXPECT_FALSE(v.state.key);
    EXPECT_TRUE(v.state.codes.empty());
    EXPECT_EQ(lines_with(mark, "сейф: закрыт, прошло 8 часов"), 1u);

    ASSERT_TRUE(ask(v));
    EXPECT_EQ(armed.back(), 180'000ms);
    wall += 180'000;
    EXPECT_TRUE(expire(v));
    EXPECT_FALSE(v.state.request);
    EXPECT_EQ(v.state.note, "late");
    EXPECT_FALSE(expire(v)) << "nothing left to end";
}

TEST_F(Vault, ASnapshotUnderAnotherKeyIsStaleAndAnUnreadableOneIsJournalledOnce) {
    save(v, "!vault:hs", true);
    ASSERT_EQ(opened(json::array({item("a")}))["codes"].size(), 1u);
    const auto mark = journal_mark();
    // The phone set the vault up anew: its snapshot is under a key this computer does not have.
    const vaultdata::Bytes other(32, 0x77);
    EXPECT_TRUE(deliver(phone.codes(json::array({item("z")}), &other), wall + 1));
    EXPECT_EQ(view(v)["note"], "kid");
    EXPECT_EQ(lines_with(mark, "сейф: последний снимок кодов под другим ключом"), 1u);
    for (int i = 0; i < 3; ++i) {
        const json s = view(v);
        EXPECT_EQ(s["stale"], true);
        EXPECT_EQ(s["codes"], json::array());
    }
    // One that claims the right key but does not open: stale, tried at every view, told once.
    EXPECT_TRUE(deliver(phone.codes(json::array({item("y")}), &other, phone.kid()), wall + 2));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(view(v)["stale"], true);
    EXPECT_EQ(lines_with(mark, "! сейф: снимок кодов не раскрылся"), 1u);
    // A newer unreadable one is told again; an older one is ignored.
    EXPECT_FALSE(deliver(phone.codes(json::array({item("x")}), &other, phone.kid()), wall + 1));
    EXPECT_TRUE(deliver(phone.codes(json::array({item("x")}), &other, phone.kid()), wall + 3));
    view(v);
    view(v);
    EXPECT_EQ(lines_with(mark, "! сейф: снимок кодов не раскрылся"), 2u);
    // A good one under the key opens again.
    EXPECT_TRUE(deliver(phone.codes(json::array({item("w"), item("v")})), wall + 4));
    const json good = view(v);
    EXPECT_EQ(good["stale"], false);
    EXPECT_EQ(good["codes"].size(), 2u);
}

TEST_F(Vault, ASnapshotWaitsWhileClosedAndTheSameTimeKeepsTheFirst) {
    save(v, "!vault:hs", true);
    EXPECT_TRUE(deliver(phone.codes(json::array({item("first")})), 100));
    EXPECT_FALSE(deliver(phone.codes(json::array({item("second")})), 100));
    EXPECT_EQ(view(v)["codes"], json::array());
    const json a = ask_now();
    // The give and the snapshot in one batch, the give first.
    EXPECT_TRUE(on_messages(v, {VaultMessage{phone.give(a, a["dev"]), wall}}));
    const json open = view(v);
    ASSERT_EQ(open["codes"].size(), 1u);
    EXPECT_EQ(open["codes"][0]["id"], "first");
    // Locked and opened again with the same key: the same codes without a new snapshot.
    lock(v, "кнопкой");
    const json b = ask_now();
    EXPECT_TRUE(deliver(phone.give(b, b["dev"]), wall));
    EXPECT_EQ(view(v)["codes"][0]["id"], "first");
}

TEST_F(Vault, LockEndsARequestAndIsSilentWhenClosed) {
    save(v, "!vault:hs", true);
    ASSERT_TRUE(ask(v));
    const auto mark = journal_mark();
    const json closed = lock(v, "кнопкой");
    EXPECT_EQ(closed["asking"], nullptr);
    EXPECT_EQ(lines_with(mark, "сейф: закрыт — "), 0u);
    opened(json::array({item("a")}));
    lock(v, "выход из аккаунта");
    EXPECT_EQ(lines_with(mark, "сейф: закрыт — выход из аккаунта"), 1u);
    // Asking while open answers the view and makes no request.
    opened(json::array({item("a")}));
    const json again = *ask(v);
    EXPECT_EQ(again["open"], true);
    EXPECT_EQ(again["asking"], nullptr);
}

TEST(VaultMessages, TheVaultObjectOfAnEvent) {
    struct Case {
        const char* event;
        const char* body;  // nullptr: none
    };
    const Case cases[] = {
        {R"({"content":{"ru.dastrin.drelt.vault":{"op":"codes"}}})", R"({"op":"codes"})"},
        {R"({"content":{"ru.dastrin.qavu.vault":{"op":"give"}}})", R"({"op":"give"})"},
        {R"({"content":{"ru.dastrin.drelt.vault":{"op":"a"},"ru.dastrin.qavu.vault":{"op":"b"}}})", R"({"op":"a"})"},
        // The program's member that is no object hides the phone's.
        {R"({"content":{"ru.dastrin.drelt.vault":5,"ru.dastrin.qavu.vault":{"op":"b"}}})", nullptr},
        {R"({"content":{"body":"x"}})", nullptr},
        {R"({"content":"x"})", nullptr},
        {R"({"type":"m.room.message"})", nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        auto got = message_body(c.event);
        if (!c.body) {
            EXPECT_FALSE(got) << c.event;
        } else {
            ASSERT_TRUE(got) << c.event;
            EXPECT_EQ(*got, json::parse(c.body)) << c.event;
        }
    }
}

}  // namespace
}  // namespace drelt::core::vault
