/*
 * Checks where the program keeps its data, how it reads the missed-call file, and how the database
 * passphrase is obtained from a credential store. The folder tests steer the code through
 * environment variables, which must be set before the call under test. The passphrase tests use
 * three kinds of store: a fake that refuses writes, the real Secret Service under a throwaway
 * name, and one that cannot be reached, tried in a child process. Together they keep "no entry"
 * apart from "no answer".
 */
#include "drelt/core/base/lib.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "drelt/core/base/config.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/platform/credential_store.hpp"
#include "support.hpp"

namespace {

using namespace drelt::core;
using namespace drelt::core::test;
using drelt::platform::CredentialFailure;
using drelt::platform::CredentialStore;
namespace fs = std::filesystem;

// Gives an empty path when the user has no entry or no home there; the caller's is_absolute()
// check then stops the test. The text is copied into the path because getpwuid may reuse its
// storage.
fs::path password_home() {
    passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path{};
}

// An empty or relative variable counts as unset. XDG_DATA_HOME is tried first, then HOME, then the
// password database: with XDG_DATA_HOME empty and HOME set to "somewhere", the last one decides.
TEST(DataDir, FollowsTheXdgRulesAndIsNeverRelative) {
    const fs::path pw = password_home();
    ASSERT_TRUE(pw.is_absolute()) << "the test user needs a home in the password database";
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        fs::path want;
    } cases[] = {
        {"XDG_DATA_HOME names a folder", "/x/data", "/home/u", "/x/data/drelt"},
        {"XDG_DATA_HOME unset", std::nullopt, "/home/u", "/home/u/.local/share/drelt"},
        {"XDG_DATA_HOME empty", "", "/home/u", "/home/u/.local/share/drelt"},
        {"XDG_DATA_HOME relative", "rel/data", "/home/u", "/home/u/.local/share/drelt"},
        {"both unset", std::nullopt, std::nullopt, pw / ".local/share/drelt"},
        {"HOME empty", std::nullopt, "", pw / ".local/share/drelt"},
        {"HOME relative", "", "somewhere", pw / ".local/share/drelt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set in each case, so the values of the user running the tests cannot
        // leak in.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(lib::data_dir(), c.want);
        EXPECT_EQ(lib::out_dir(), c.want / "out");
        EXPECT_EQ(lib::article_dir(), c.want / "article");
        EXPECT_EQ(lib::store_dir(), c.want / "mx");
        EXPECT_EQ(lib::journal_dir(), c.want / "journal");
        EXPECT_EQ(lib::missed_file(), c.want / "missed.json");
    }
}

TEST(DataDir, PathsAreComputedWithoutCreatingAnything) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
    (void)lib::data_dir();
    (void)lib::out_dir();
    (void)lib::store_dir();
    // Asking for a path must leave the disk as it was, parent folder included.
    EXPECT_FALSE(fs::exists(tmp.path() / "drelt"));
}

// One wrong element spoils the whole array: a list with "!a:x" and 1 gives an empty set, not the
// one good string. Unreadable content counts as no missed calls, not as an error.
TEST(MissedCalls, ReadsOnlyAnArrayOfStrings) {
    using Set = std::set<std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        Set want;
    } cases[] = {
        {"missing", std::nullopt, {}},
        {"empty", "", {}},
        {"object", R"({"rooms":["!a:x"]})", {}},
        {"numbers", "[1,2,3]", {}},
        {"a number among strings", R"(["!a:x",1])", {}},
        {"not JSON", "[\"!a:x\"", {}},
        {"duplicates collapse", R"(["!a:x","!b:y","!a:x"])", {"!a:x", "!b:y"}},
        {"empty array", "[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp.path() / "missed.json";
        // No file and an empty file are separate cases, so nothing is written for the first.
        if (c.content) write_file(file, *c.content);
        EXPECT_EQ(lib::read_missed(file), c.want);
    }
}

TEST(MissedCalls, CoreStartsWithTheSetOfTheDataFolder) {
    TempDir tmp;
    // Has to come before Core::create, which loads the set while the core is being made.
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
    write_file(tmp.path() / "drelt" / "missed.json", R"(["!r:x","!r:x","!s:y"])");
    auto core = Core::create({});
    EXPECT_EQ(core->missed(), (std::set<std::string>{"!r:x", "!s:y"}));
}

// Leading zeros are kept, so the length is always twice the byte count: 00 0f a0 ff gives eight
// digits.
TEST(HexEncode, TwoLowercaseDigitsPerByte) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* want;
    } cases[] = {
        {{0x00, 0x0F, 0xA0, 0xFF}, "000fa0ff"},
        {{}, ""},
        {{0x01}, "01"},
        {{0x9c, 0x3e, 0x7b}, "9c3e7b"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::hex_encode(c.bytes), c.want);
}

// A store that has no entries and refuses to keep any.
struct RefusingStore final : CredentialStore {
    int writes = 0;
    drelt::Result<std::optional<std::string>, CredentialFailure> read(const std::string&) override {
        // A success that holds nothing: the store answered and has no such entry, which leads
        // db_key on to make a key and write it.
        return std::optional<std::string>{};
    }
    drelt::Result<void, CredentialFailure> write(const std::string&, const std::string&) override {
        ++writes;
        return drelt::fail(CredentialFailure{CredentialFailure::Kind::refused, "collection is read-only"});
    }
    drelt::Result<void, CredentialFailure> remove(const std::string&) override { return {}; }
};

// A new key that could not be stored must not be handed out, since the next run would not find it
// again. The store's cause is passed on, and one write shows there is no second try.
TEST(DbKey, AStoreThatRefusesWritesGivesNoPassphrase) {
    RefusingStore store;
    auto key = lib::db_key(store);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().cause, "collection is read-only");
    EXPECT_EQ(store.writes, 1);
}

// An empty text passes too, so callers check the length as well. The cast matters because isdigit
// is undefined for negative char values.
bool all_lower_hex(const std::string& s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

struct SecretServiceTest : ::testing::Test {
    // The process id and test name keep parallel runs and neighbouring tests out of each other's
    // entries. Declared before store, whose initialiser uses it.
    std::string service = "drelt-core-test-" + std::to_string(getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::unique_ptr<CredentialStore> store = drelt::platform::secret_service_store(service);
    // Runs after a failed assertion as well, so no entries stay behind in the user's real store.
    void TearDown() override {
        lib::secret_delete(*store, lib::db_key_entry);
        lib::secret_delete(*store, lib::session_entry);
    }
};

TEST_F(SecretServiceTest, DbKeyIsMadeOnceAndKept) {
    auto first = lib::db_key(*store);
    ASSERT_TRUE(first.ok()) << first.error().cause;
    // 64 digits at two per byte stand for 32 bytes of key.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_TRUE(all_lower_hex(*first));
    auto second = lib::db_key(*store);
    ASSERT_TRUE(second.ok()) << second.error().cause;
    EXPECT_EQ(*second, *first);
    auto stored = lib::secret_get(*store, lib::db_key_entry);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, *first);
}

// An existing entry is not checked for length or digits. Making a new key here would replace a
// passphrase already in use.
TEST_F(SecretServiceTest, DbKeyOfAnyOtherFormIsAnsweredUnchanged) {
    ASSERT_TRUE(lib::secret_set(*store, lib::db_key_entry, "abc").ok());
    auto key = lib::db_key(*store);
    ASSERT_TRUE(key.ok()) << key.error().cause;
    EXPECT_EQ(*key, "abc");
}

TEST_F(SecretServiceTest, MissingEntryIsNotAFailureAndDeletingItIsQuiet) {
    auto missing = lib::secret_get(*store, lib::session_entry);
    ASSERT_TRUE(missing.ok()) << missing.error().cause;
    EXPECT_FALSE(missing->has_value());
    lib::secret_delete(*store, lib::session_entry);
    ASSERT_TRUE(lib::secret_set(*store, lib::session_entry, R"({"user_id":"@u:x"})").ok());
    lib::secret_delete(*store, lib::session_entry);
    auto gone = lib::secret_get(*store, lib::session_entry);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
}

// The child half of the test below: run with the session bus pointing nowhere.
TEST(SecretServiceChild, ReadWithoutABus) {
    // In an ordinary run the store may well answer, and the checks below expect that it does not.
    if (!std::getenv(drelt::core::test::no_bus_child))
        GTEST_SKIP() << "runs only as the child of UnreachableStore";
    auto store = drelt::platform::secret_service_store("drelt-core-test-nobus");
    auto read = lib::secret_get(*store, lib::db_key_entry);
    ASSERT_FALSE(read.ok()) << "an unreachable store must not look like a missing entry";
    EXPECT_FALSE(read.error().cause.empty());
    EXPECT_EQ(read.error().kind, CredentialFailure::Kind::unreachable) << read.error().cause;
    // The failed read has to stop db_key as well; taken for a missing entry, it would lead to a
    // new key.
    auto key = lib::db_key(*store);
    EXPECT_FALSE(key.ok());
}

TEST(SecretService, UnreachableStoreIsAFailureNotAMissingEntry) {
    // The child's checks come back as its exit status, which GoogleTest makes nonzero when one
    // fails.
    EXPECT_EQ(drelt::core::test::run_self_without_bus("SecretServiceChild.ReadWithoutABus"), 0);
}

}  // namespace
