// Key derivation, sealing and lookup hashing.
#include "drelt/matrix/store/key.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using namespace std::string_literals;

// Checks a key derived from a passphrase and a salt in its three uses: sealing values, opening
// them again and hashing lookup terms. Tests get keys through derive_ok, with a random passphrase
// and a salt filled with one byte value, so a different fill gives another salt under the same
// passphrase. The sealing cases change one input at a time from a setup that works, which ties a
// refusal to that input. Refusals arrive as error results, not exceptions.
Bytes salt_of(std::uint8_t fill) {
    return Bytes(StoreKey::salt_size, fill);
}

StoreKey derive_ok(const std::string& pass, const Bytes& salt) {
    auto key = StoreKey::derive(pass, salt);
    EXPECT_TRUE(key.ok());
    return std::move(*key);
}

TEST(StoreKey, SealedValuesOpenOnlyWithTheSameKeyAndAssociatedData) {
    const auto pass = new_passphrase();
    const StoreKey key = derive_ok(pass, salt_of(1));
    // The s suffix keeps the zero byte inside the associated data. As a plain C string it would
    // end at "table", and the row part would go untested.
    const Bytes sealed = key.seal("table\0row"s, "the value");
    auto opened = key.open("table\0row"s, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, "the value");

    struct Case {
        const char* name;
        std::string aad;
        const StoreKey* key;
    };
    const StoreKey same_pass_other_salt = derive_ok(pass, salt_of(2));
    const StoreKey other_pass = derive_ok(new_passphrase(), salt_of(1));
    const Case cases[] = {
        {"other row", "table\0roW"s, &key},
        {"other table", "tablf\0row"s, &key},
        {"no associated data", "", &key},
        {"other salt", "table\0row"s, &same_pass_other_salt},
        {"other passphrase", "table\0row"s, &other_pass},
    };
    for (const auto& c : cases) {
        auto r = c.key->open(c.aad, sealed);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, StoreErrorKind::corrupt) << c.name;
    }
}

TEST(StoreKey, AnyChangedByteIsDetected) {
    const StoreKey key = derive_ok(new_passphrase(), salt_of(3));
    const Bytes sealed = key.seal("aad", "some plain text to protect");
    // Flips the lowest bit of one byte at a time in a fresh copy, so bytes outside the encrypted
    // text are covered too.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(key.open("aad", bad).ok()) << "byte " << i;
    }
    Bytes shorter(sealed.begin(), sealed.end() - 1);
    EXPECT_FALSE(key.open("aad", shorter).ok());
    EXPECT_FALSE(key.open("aad", Bytes{}).ok());
}

TEST(StoreKey, EachSealUsesAFreshNonce) {
    const StoreKey key = derive_ok(new_passphrase(), salt_of(4));
    const Bytes a = key.seal("aad", "same");
    const Bytes b = key.seal("aad", "same");
    EXPECT_NE(a, b);
    // "same" has 4 characters and the encrypted text is as long as the plain text; the rest is one
    // extra byte, the nonce and the tag.
    EXPECT_EQ(a.size(), 1 + StoreKey::nonce_size + 4 + StoreKey::tag_size);
}

TEST(StoreKey, LookupHashesAreStableAndUnambiguous) {
    const auto pass = new_passphrase();
    const StoreKey key = derive_ok(pass, salt_of(5));
    const StoreKey again = derive_ok(pass, salt_of(5));
    EXPECT_EQ(key.index("room", {"!a:x"}), again.index("room", {"!a:x"}));
    // Both lists join to "abc", so the hash must also depend on where one part ends and the next
    // begins.
    EXPECT_NE(key.index("room", {"a", "bc"}), key.index("room", {"ab", "c"}));
    EXPECT_NE(key.index("room", {"!a:x"}), key.index("state", {"!a:x"}));
    EXPECT_NE(key.index("room", {"!a:x"}), derive_ok(pass, salt_of(6)).index("room", {"!a:x"}));
}

TEST(StoreKey, MovedFromKeyIsWiped) {
    StoreKey key = derive_ok(new_passphrase(), salt_of(7));
    const Bytes sealed = key.seal("aad", "value");
    StoreKey moved = std::move(key);
    EXPECT_TRUE(moved.open("aad", sealed).ok());
    EXPECT_FALSE(key.open("aad", sealed).ok());  // NOLINT: checking the moved-from state on purpose
}

TEST(StoreKey, EmptyPassphraseAndBadSaltAreRefused) {
    auto empty = StoreKey::derive("", salt_of(1));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, StoreErrorKind::wrong_passphrase);
    auto short_salt = StoreKey::derive(new_passphrase(), Bytes(8, 1));
    ASSERT_FALSE(short_salt.ok());
    EXPECT_EQ(short_salt.error().kind, StoreErrorKind::corrupt);
}

}  // namespace
}  // namespace drelt::matrix::store::test
