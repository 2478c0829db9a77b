// The vault's one-time codes against the RFC test tables, its Base32 and strict Base64, the give that
// carries the vault key, the snapshot reading and the key id.
#include <gtest/gtest.h>

#include <string>

#include "drelt/core/base/vaultdata.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"

namespace drelt::core::vaultdata {
namespace {

using nlohmann::json;

// Encodes without padding, highest bits first. "foo" is 24 bits: four groups of five give M, Z, X,
// W, and the last four bits 1111 are filled with a zero to 11110, which is 30, the "6". The result
// is "MZXW6".
std::string base32(std::string_view raw) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t bits = 0;
    int n = 0;
    for (unsigned char c : raw) {
        // Old bits are never cleared. They shift out at the top or are masked off by the & 31, and
        // at most 4 + 8 = 12 bits are pending at once.
        bits = (bits << 8) | c;
        n += 8;
        while (n >= 5) {
            n -= 5;
            out += alphabet[(bits >> n) & 31];
        }
    }
    if (n > 0) out += alphabet[(bits << (5 - n)) & 31];
    return out;
}

// The seeds of RFC 6238's reference code.
const std::string sha1_seed = "12345678901234567890";
// The seeds are as long as their hash's output, 20, 32 and 64 bytes. The SHA256 and SHA512 columns
// of the table come out only with these longer seeds.
const std::string sha256_seed = "12345678901234567890123456789012";
const std::string sha512_seed = "1234567890123456789012345678901234567890123456789012345678901234";

// Period and counter keep their defaults unless a test sets them. The tests rely on a period of 30
// seconds and a counter of 0.
Code code(const std::string& seed, std::string algo, std::uint32_t digits, std::string kind = "totp") {
    Code c;
    c.id = "x";
    c.secret = SecretString(base32(seed));
    c.algo = std::move(algo);
    c.digits = digits;
    c.kind = std::move(kind);
    return c;
}

TEST(VaultOtp, Rfc6238TimeTable) {
    struct Case {
        std::uint64_t t;
        const char *sha1, *sha256, *sha512;
    };
    const Case cases[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const auto& c : cases) {
        // The last millisecond of the second: time must be cut and not rounded. 59,999 ms is still
        // step 1 of 30 seconds, while rounding up to 60 s would give step 2 and another code.
        const std::uint64_t ms = c.t * 1000 + 999;
        EXPECT_EQ(otp(code(sha1_seed, "SHA1", 8), ms), c.sha1) << c.t;
        EXPECT_EQ(otp(code(sha256_seed, "SHA256", 8), ms), c.sha256) << c.t;
        EXPECT_EQ(otp(code(sha512_seed, "SHA512", 8), ms), c.sha512) << c.t;
        // Six digits are the last six.
        EXPECT_EQ(otp(code(sha1_seed, "SHA1", 6), ms), std::string(c.sha1).substr(2)) << c.t;
        EXPECT_EQ(otp(code(sha512_seed, "SHA512", 6), ms), std::string(c.sha512).substr(2)) << c.t;
    }
    // Only the exact upper-case names select another hash.
    EXPECT_EQ(otp(code(sha1_seed, "sha256", 8), 59'000), "94287082");
    // Any other name, even an empty one, is no error: the code is then the SHA1 one.
    EXPECT_EQ(otp(code(sha1_seed, "", 8), 59'000), "94287082");
}

// The same seed ties this table to the time table: counter 1 gives "287082", the last six digits
// of "94287082", because second 59 lies in step 1.
TEST(VaultOtp, Rfc4226CounterTable) {
    const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t counter = 0; counter < 10; ++counter) {
        Code c = code(sha1_seed, "SHA1", 6, "hotp");
        c.counter = counter;
        // The clock plays no part in a counter code.
        EXPECT_EQ(otp(c, 1234567890000), want[counter]) << counter;
    }
}

TEST(VaultOtp, DigitsPeriodSecretFormsAndSteam) {
    struct Case {
        std::uint32_t digits;
        std::size_t length;
    };
    // Digits are held between 5 and 8, so 0 and 4 give five and 10 gives eight. A shorter code is
    // the tail of the longer one: five digits of "94287082" are "87082".
    for (const Case c : {Case{0, 5}, Case{4, 5}, Case{5, 5}, Case{7, 7}, Case{10, 8}}) {
        const std::string got = otp(code(sha1_seed, "SHA1", c.digits), 59'000);
        EXPECT_EQ(got.size(), c.length) << c.digits;
        EXPECT_EQ(got, std::string("94287082").substr(8 - c.length)) << c.digits;
    }
    // Period 0 steps every second.
    Code every = code(sha1_seed, "SHA1", 8);
    every.period = 0;
    // With a step of one second, second 59 is step 59. The usual 30-second period reaches the same
    // step at 59 * 30 = 1770 s, so both codes must agree.
    EXPECT_EQ(otp(every, 59'000), otp(code(sha1_seed, "SHA1", 8), 59'000 * 30));
    EXPECT_NE(otp(every, 59'000), otp(every, 60'000));

    // Lower case, blanks, dashes and padding read the same; a "1" or an "8" anywhere gives nothing.
    const std::string plain = base32(sha1_seed);
    std::string lower = plain;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The 20-byte seed fills exactly 32 characters and needs no padding, so the "====" and "=="
    // here also show that the number of "=" signs is not checked.
    for (const std::string& form : {lower, plain.substr(0, 4) + " " + plain.substr(4, 8) + "-" + plain.substr(12) + "====",
                                    "  " + plain + "=="}) {
        Code c = code(sha1_seed, "SHA1", 8);
        c.secret = SecretString(form);
        EXPECT_EQ(otp(c, 59'000), "94287082") << form;
    }
    // A tab does not count as a blank, and a letter outside ASCII is refused as well. otp()
    // reports a bad secret as an empty code.
    for (const std::string& bad : {plain + "1", "8" + plain, plain + "\t", plain.substr(0, 5) + "é" + plain.substr(5)}) {
        Code c = code(sha1_seed, "SHA1", 8);
        c.secret = SecretString(bad);
        EXPECT_EQ(otp(c, 59'000), "") << bad;
    }
    // Empty text decodes to zero bytes and is not refused.
    EXPECT_EQ(base32_decode("")->size(), 0u);
    // Five characters carry 25 bits: three bytes, with one bit left over that is dropped.
    EXPECT_EQ(*base32_decode("MZXW6==="), (SecretBytes{'f', 'o', 'o'}));

    // Steam: five letters of its alphabet whatever the digits.
    Code steam = code(sha1_seed, "SHA1", 8, "steam");
    EXPECT_EQ(otp(steam, 59'000), "PV9M4");
    EXPECT_EQ(otp(steam, 1234567890'000), "VHHQY");
    steam.digits = 6;
    EXPECT_EQ(otp(steam, 59'000), "PV9M4");
}

TEST(VaultOtp, RowsCarryTheStepLeftExceptForCounters) {
    Code c = code(sha1_seed, "SHA1", 6);
    c.issuer = "Почта";
    c.name = "я@example.org";
    // At a step boundary the whole step is left, never 0.
    EXPECT_EQ(code_row(c, 60'000), json::parse(R"({"code":"359152","id":"x","issuer":"Почта","kind":"totp","left":30,
        "name":"я@example.org","period":30})"));
    // 89,999 ms counts as second 89, which is 29 seconds into its step: 30 - 29 = 1.
    EXPECT_EQ(code_row(c, 89'999)["left"], 1);
    c.period = 0;
    // A period of 0 is shown as the one second it works as, so the time left is 1 at any moment.
    EXPECT_EQ(code_row(c, 89'999)["period"], 1);
    EXPECT_EQ(code_row(c, 89'999)["left"], 1);
    Code h = code(sha1_seed, "SHA1", 6, "hotp");
    // Whole objects are compared, so a "left" or "period" key in a counter's row would fail the
    // test.
    EXPECT_EQ(code_row(h, 60'000), json::parse(R"({"code":"755224","id":"x","issuer":"","kind":"hotp","name":""})"));
}

TEST(VaultBase64, AcceptedAndRefusedTexts) {
    struct Case {
        const char* text;
        const char* raw;  // nullptr: refused
    };
    // In "Zg==" the "g" is 32, binary 100000, and its last four bits, which belong to no byte, are
    // zero. The "h" of "Zh==" is 33, 100001, so a stray bit is set. "Zm8=" and "Zm9=" differ in
    // the same way in their last two bits.
    const Case cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"+/+/", "\xfb\xff\xbf"},
        {"Zg", nullptr}, {"Zg=", nullptr}, {"Zm9", nullptr},
        // Non-canonical trailing bits.
        {"Zh==", nullptr}, {"Zm9=", nullptr},
        {"Zm9v\n", nullptr}, {"Zm 9v", nullptr}, {"Z===", nullptr}, {"====", nullptr}, {"=Zg=", nullptr},
        {"Zg==Zg==", nullptr}, {"-_-_", nullptr}, {"Zm9vYg=", nullptr},
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text);
        if (!c.raw) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(std::string(got->begin(), got->end()), c.raw) << c.text;
        // Encoding back must give the very same text, so each accepted text is the only one for
        // its bytes.
        EXPECT_EQ(base64_encode(*got), c.text);
    }
}

TEST(VaultSeal, TheGiveOpensOnlyForItsRequestAndComputer) {
    auto computer = key_pair();
    auto phone = key_pair();
    auto earlier = key_pair();
    ASSERT_TRUE(computer && phone && earlier);
    const Bytes vault_key(32, 0x5a);
    const Bytes nonce(12, 7);
    // The request's id is part of the associated data. open_give() is handed only the id, so its
    // own text must come to exactly this one for the box to open.
    const std::string aad = "qavu.vault.give.v1:0a0b0c0d";
    auto seal = [&](View plain) {
        return *seal_box(*phone, computer->public_key, nonce, plain, view("qavu.vault.give.v1"), view(aad));
    };
    const Bytes sealed = seal(vault_key);
    // 12 bytes of nonce, 32 of sealed key and 16 of tag. The 28 bytes tried further down are nonce
    // and tag alone, with no room for a key.
    EXPECT_EQ(sealed.size(), 60u);
    auto key = open_give(*computer, phone->public_key, sealed, "0a0b0c0d");
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->begin(), key->end()), vault_key);

    // Another computer's id, an earlier request's keys, a changed byte, a short box or a wrong key length.
    EXPECT_FALSE(open_give(*computer, phone->public_key, sealed, "0a0b0c0e"));
    EXPECT_FALSE(open_give(*earlier, phone->public_key, sealed, "0a0b0c0d"));
    Bytes bent = sealed;
    // One flipped bit is enough for the authentication to fail.
    bent[20] ^= 1;
    EXPECT_FALSE(open_give(*computer, phone->public_key, bent, "0a0b0c0d"));
    EXPECT_FALSE(open_give(*computer, phone->public_key, View(sealed).first(28), "0a0b0c0d"));
    EXPECT_FALSE(open_give(*computer, View(phone->public_key).first(31), sealed, "0a0b0c0d"));
    const Bytes zero(32, 0);
    EXPECT_FALSE(open_give(*computer, zero, sealed, "0a0b0c0d"));
    // A sealed 31-byte key is no vault key.
    EXPECT_FALSE(open_give(*computer, phone->public_key, seal(View(vault_key).first(31)), "0a0b0c0d"));
    // The snapshot opens under the vault key with its own associated data only.
    const std::string snap = R"({"v":1,"items":[]})";
    auto ct = *aead_seal(vault_key, nonce, view(snap), view("qavu.vault.codes.v1"));
    auto plain = open_codes(vault_key, ct);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), snap);
    // Key, nonce and text are the same as above; only the associated data differs, so it alone
    // causes the refusal.
    EXPECT_FALSE(open_codes(vault_key, *aead_seal(vault_key, nonce, view(snap), view("qavu.vault.give.v1"))));
    EXPECT_FALSE(open_codes(View(vault_key).first(31), ct));
    EXPECT_FALSE(open_codes(vault_key, View(ct).first(28)));
}

TEST(VaultSnap, ReadingOrderingAndTheKeyId) {
    auto read = [](const std::string& text) { return parse_snap(view(text)); };
    // Joins the ids in order, so one string comparison checks both which items came out and their
    // order.
    auto ids = [](const std::vector<Code>& codes) {
        std::string out;
        for (const auto& c : codes) out += c.id;
        return out;
    };
    // The fields an item shares with the others here; id and "c" are added around it. Algo,
    // digits, period, kind and counter are absent, which the reader must accept.
    const std::string item = R"("issuer":"","name":"","secret":"GEZDGNBV")";
    auto got = read(R"( {"v":1,"x":[],"items":[{"id":"c",)" + item + R"(,"c":3},{"id":"a",)" + item +
                    R"(,"c":1},{"id":"b",)" + item + R"(,"c":2},{"id":"b2",)" + item + R"(,"c":2}]} )");
    ASSERT_TRUE(got);
    // Items come out by rising "c": a has 1, b and b2 have 2, c has 3. For the tie, b stays before
    // b2, as in the text. The unknown "x" and the blanks around the object do no harm.
    EXPECT_EQ(ids(*got), "abb2c");
    auto full = read(R"({"v":1,"items":[{"id":"a","issuer":"I","name":"N","secret":"S","algo":"SHA512","digits":8,
        "period":60,"kind":"steam","counter":4,"c":9,"extra":true}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)[0].algo, "SHA512");
    EXPECT_EQ((*full)[0].digits, 8u);
    EXPECT_EQ((*full)[0].period, 60u);
    EXPECT_EQ((*full)[0].kind, "steam");
    EXPECT_EQ((*full)[0].counter, 4u);
    EXPECT_EQ((*full)[0].secret.str(), "S");
    EXPECT_EQ((*full)[0].issuer, "I");

    // One bad item refuses the whole snapshot; it is not skipped. Optional fields may be absent,
    // but a present one must have the right type and range: null is no kind, and 4294967296 is
    // 2^32, one more than the 32-bit digits field can hold. Text after the closing brace is
    // refused too.
    for (const std::string& bad : std::vector<std::string>{
             std::string(R"({"v":2,"items":[]})"), std::string(R"({"items":[]})"), std::string(R"({"v":1})"),
             std::string(R"({"v":1,"items":{}})"), std::string(R"({"v":"1","items":[]})"), std::string("[1]"),
             std::string("not json"), std::string(R"({"v":1,"items":[]} {})"),
             R"({"v":1,"items":[{"issuer":"","name":"","secret":"A"}]})",
             R"({"v":1,"items":[{"id":"a","issuer":"","name":"","secret":7}]})",
             R"({"v":1,"items":[{"id":"a",)" + item + R"(,"digits":-1}]})",
             R"({"v":1,"items":[{"id":"a",)" + item + R"(,"period":1.5}]})",
             R"({"v":1,"items":[{"id":"a",)" + item + R"(,"digits":4294967296}]})",
             R"({"v":1,"items":[{"id":"a",)" + item + R"(,"kind":null}]})", R"({"v":1,"items":[5]})"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
    // The key id: the first four bytes of SHA-256 over the key, in lowercase hex.
    EXPECT_EQ(key_id(view("")), "e3b0c442");
    EXPECT_EQ(key_id(view("abc")), "ba7816bf");
}

}  // namespace
}  // namespace drelt::core::vaultdata
