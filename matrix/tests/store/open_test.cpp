// Opening: each way a store cannot be opened has its own kind, and a failed open changes nothing.
#include <sys/stat.h>

#include <fstream>

#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

// Opens stores under bad and good conditions and checks the error kind, the file modes and the
// journal mode that result. Most tests follow one pattern: prepare a scratch folder, call
// Store::open directly where a failure is expected, and use open_store where success is required.
// A store that is to be opened again must first go out of scope, since a held lock would be
// reported before the passphrase is checked.
TEST(StoreOpen, WrongPassphraseIsRefusedAndTheStoreStaysUsable) {
    TempDir dir;
    const auto pass = new_passphrase();
    {
        auto store = open_store(dir.path(), pass);
        ASSERT_NE(store, nullptr);
        ASSERT_OK(store->state().put_room("!r:example.org", "{\"n\":1}"));
    }
    auto wrong = Store::open(dir.path(), new_passphrase());
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind, StoreErrorKind::wrong_passphrase);
    // Compared inside EXPECT_TRUE because EXPECT_EQ or EXPECT_NE could print its operands, and
    // with them the passphrase.
    EXPECT_TRUE(describe(wrong.error()).find(pass) == std::string::npos)
        << "the error text holds a passphrase";

    auto store = open_store(dir.path(), pass);
    ASSERT_NE(store, nullptr);
    auto summary = store->state().room_summary("!r:example.org");
    ASSERT_OK(summary);
    EXPECT_EQ(summary->value_or(""), "{\"n\":1}");
}

TEST(StoreOpen, FailuresHaveTheirOwnKinds) {
    struct Case {
        const char* name;
        std::string content;  // what the database file holds before the open
        StoreErrorKind kind;
    };
    // The explicit length 16 keeps the zero byte that ends SQLite's magic string. With 4080 filler
    // bytes the second file is 4096 bytes long: it starts like a database but has an unusable
    // header.
    const Case cases[] = {
        {"not a database", std::string(8192, 'z'), StoreErrorKind::corrupt},
        {"a damaged header", std::string("SQLite format 3\0", 16) + std::string(4080, '\xff'),
         StoreErrorKind::corrupt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The stream is a temporary, so the file is flushed and closed before the store opens it.
        std::ofstream(dir.path() / Store::database_file, std::ios::binary) << c.content;
        auto r = Store::open(dir.path(), new_passphrase());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << describe(r.error());
    }
}

TEST(StoreOpen, EmptyPassphraseIsRefused) {
    TempDir dir;
    auto r = Store::open(dir.path(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StoreErrorKind::wrong_passphrase);
}

TEST(StoreOpen, CreatesAMissingFolderAndKeepsItsFilesPrivate) {
    TempDir dir;
    const auto folder = dir.path() / "data" / "mx";
    auto store = open_store(folder, new_passphrase());
    ASSERT_NE(store, nullptr);
    ASSERT_OK(store->state().set_sync_token("t"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {Store::database_file, "store.sqlite3-wal", Store::lock_file}) {
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
        // The mask 0077 looks at group and other bits only; the owner's bits may differ between
        // files.
        EXPECT_EQ(st.st_mode & 0077, 0u) << name;
    }
}

TEST(StoreOpen, UsesWriteAheadLogging) {
    TempDir dir;
    auto store = open_store(dir.path(), new_passphrase());
    ASSERT_NE(store, nullptr);
    ASSERT_OK(store->state().set_sync_token("t"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store.sqlite3-wal"));
    const std::string header = read_file(dir.path() / Store::database_file).substr(18, 2);
    EXPECT_EQ(header, std::string("\x02\x02", 2));  // file format bytes 2 = WAL
}

}  // namespace
}  // namespace drelt::matrix::store::test
