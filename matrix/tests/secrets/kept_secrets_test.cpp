// The recovered secrets kept across a restart: read back as they were, sealed in the store's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drelt/matrix/crypto/sqlite_crypto_store.hpp"
#include "drelt/matrix/secrets/kept_secrets.hpp"
#include "drelt/matrix/store/store.hpp"

namespace drelt::matrix::secrets {
namespace {

Key32 random_key() {
    Key32 k;
    // A fatal assertion cannot be used here, because ASSERT_TRUE returns without a value and this
    // function must return a key.
    EXPECT_TRUE(random_bytes(k.data(), Key32::size));
    return k;
}

// Two absent keys are the same, and an absent key differs from a present one. The early return
// also keeps the comparison from dereferencing an empty optional.
bool same(const std::optional<Key32>& a, const std::optional<Key32>& b) {
    if (!a || !b) return !a && !b;
    return equal_in_constant_time(a->data(), 32, b->data(), 32);
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns a fresh temporary directory for one test. Declare it before any store opened inside: locals
// are destroyed in reverse order, so the store closes before the directory is removed.
struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "drelt-kept-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the path is taken from the string
        // after the call.
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

const std::string passphrase(64, 'a');

TEST(KeptSecrets, ComeBackAfterAReopenAndNeverInTheClear) {
    Folder folder;
    RecoveredSecrets secrets;
    secrets.key_id = "keyid";
    secrets.seeds.master = random_key();
    secrets.seeds.self_signing = random_key();
    secrets.seeds.user_signing = random_key();
    secrets.backup_key = random_key();
    std::vector<std::string> in_text;
    for (const auto* k : {&*secrets.seeds.master, &*secrets.seeds.self_signing, &*secrets.seeds.user_signing,
                          &*secrets.backup_key})
        in_text.push_back(base64_encode(k->data(), 32));
    {
        // The inner scope closes the store before its files are scanned and before it is opened
        // again, so the second open reads from disk as after a restart.
        auto store = store::Store::open(folder.path, passphrase);
        ASSERT_TRUE(store);
        crypto::SqliteCryptoStore table((*store)->crypto());
        auto none = load_kept_secrets(table);
        ASSERT_TRUE(none);
        // Loading has two layers: the outer result reports errors, and the optional inside is
        // empty when nothing was kept. A first start is therefore not an error.
        EXPECT_FALSE(*none);
        ASSERT_TRUE(keep_secrets(table, secrets));
    }
    // Scans each file in the folder and not just the main database, since SQLite can leave side
    // files. The secret names must be hidden as well as the values.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        const std::string bytes = read_all(entry.path());
        for (const auto& t : in_text) EXPECT_EQ(bytes.find(t), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("m.cross_signing"), std::string::npos) << entry.path();
    }

    auto store = store::Store::open(folder.path, passphrase);
    ASSERT_TRUE(store);
    crypto::SqliteCryptoStore table((*store)->crypto());
    auto back = load_kept_secrets(table);
    ASSERT_TRUE(back);
    ASSERT_TRUE(*back);
    EXPECT_EQ((*back)->key_id, "keyid");
    EXPECT_TRUE(same((*back)->seeds.master, secrets.seeds.master));
    EXPECT_TRUE(same((*back)->seeds.self_signing, secrets.seeds.self_signing));
    EXPECT_TRUE(same((*back)->seeds.user_signing, secrets.seeds.user_signing));
    EXPECT_TRUE(same((*back)->backup_key, secrets.backup_key));

    // Forgetting brings the store back to the state before the first save: loading succeeds and
    // finds nothing.
    ASSERT_TRUE(forget_kept_secrets(table));
    auto gone = load_kept_secrets(table);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST(KeptSecrets, WhatWasNotRecoveredStaysAbsent) {
    crypto::MemoryCryptoStore table;
    RecoveredSecrets partial;
    partial.key_id = "k";
    partial.seeds.master = random_key();
    ASSERT_TRUE(keep_secrets(table, partial));
    auto back = load_kept_secrets(table);
    ASSERT_TRUE(back && *back);
    auto held = (*back)->held();
    // A key that was never recovered must come back as absent and not as an empty or zero key, so
    // callers know it still has to be fetched.
    EXPECT_TRUE(held.master);
    EXPECT_FALSE(held.self_signing || held.user_signing || held.backup);
}

TEST(KeptSecrets, ADamagedRecordIsAnError) {
    crypto::MemoryCryptoStore table;
    // Writes to the table and name that load_kept_secrets reads, so a change to either there must
    // be repeated here. A damaged record must be reported as malformed and not look like a store
    // with nothing kept.
    ASSERT_TRUE(table.save("secrets", "recovered", crypto::SecretString("not json")));
    auto back = load_kept_secrets(table);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().fault, Fault::malformed);
}

}  // namespace
}  // namespace drelt::matrix::secrets
