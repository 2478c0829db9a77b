// Rows changed behind the store's back: a value moved to another row, room or table fails to open.
#include <sqlite3.h>

#include <functional>

#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

// Opens the database file with plain SQLite, so the change bypasses the store's own code. The
// store must be closed first, which the inner scope of the test sees to. An ASSERT in here ends
// this helper, not the test that called it.
void run_sql(const std::filesystem::path& folder, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / Store::database_file).c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // An UPDATE whose WHERE matches nothing still returns SQLITE_OK. Without this check such a
    // case would go on to test an unchanged database.
    EXPECT_EQ(sqlite3_changes(db) > 0, true) << "the tampering changed no row: " << sql;
    // err stays null when the statement succeeds, and sqlite3_free accepts null.
    sqlite3_free(err);
    sqlite3_close(db);
}

// The ASSERT comes first because error() is read only from a failed result. Asking for the kind
// corrupt keeps a failure of some other sort from passing as a detected change.
template <typename T>
void expect_corrupt(const StoreResult<T>& r, const char* name) {
    ASSERT_FALSE(r.ok()) << name << ": the tampered value was accepted";
    EXPECT_EQ(r.error().kind, StoreErrorKind::corrupt) << name;
}

// One round of the test: fill writes through an open store, sql changes the closed file, and check
// reads through a store opened afresh.
struct Case {
    const char* name;
    std::function<void(Store&)> fill;
    const char* sql;
    std::function<void(Store&, const char*)> check;
};

const CachedEvent kA[] = {{"$a1", "{\"a\":1}"}};
const CachedEvent kB[] = {{"$b1", "{\"b\":1}"}};

// Each case starts from an empty database, so the SQL can name rows by insertion order: the first
// write is row 1, the second row 2. The media case swaps byte 21 for a zero byte and keeps the
// rest, so the length stays the same.
const Case kCases[] = {
    {"state value swapped between two rows",
     [](Store& s) {
         ASSERT_OK(s.state().put_state("!r:x", "m.room.name", "", "{\"name\":\"one\"}"));
         ASSERT_OK(s.state().put_state("!r:x", "m.room.topic", "", "{\"topic\":\"two\"}"));
     },
     "UPDATE state_events SET value = (SELECT value FROM state_events WHERE rowid = 2) WHERE rowid = 1",
     [](Store& s, const char* n) {
         expect_corrupt(s.state().state("!r:x", "m.room.name", ""), n);
         // Row 2 was just the source of the copy, so it must still open: one bad row does not
         // spoil its neighbour.
         auto untouched = s.state().state("!r:x", "m.room.topic", "");
         EXPECT_TRUE(untouched.ok()) << n;
     }},
    {"event moved to another room",
     [](Store& s) {
         // After the UPDATE the row of $a1 claims to be in !b:x. A page of 10 there covers both
         // rows, and one bad row must fail the whole page.
         ASSERT_OK(s.events().append("!a:x", kA));
         ASSERT_OK(s.events().append("!b:x", kB));
     },
     "UPDATE events SET room = (SELECT room FROM events WHERE rowid = 2) WHERE rowid = 1",
     [](Store& s, const char* n) { expect_corrupt(s.events().items("!b:x", std::nullopt, 10), n); }},
    {"event value copied over another event",
     [](Store& s) {
         // Both events share a room, so the event is what tells the two rows apart when the value
         // of $a1 lands in the row of $b1.
         ASSERT_OK(s.events().append("!a:x", std::vector<CachedEvent>{kA[0], kB[0]}));
     },
     "UPDATE events SET value = (SELECT value FROM events WHERE rowid = 1) WHERE rowid = 2",
     [](Store& s, const char* n) { expect_corrupt(s.events().find("!a:x", "$b1"), n); }},
    {"event turned into a gap", [](Store& s) { ASSERT_OK(s.events().append("!a:x", kA)); },
     "UPDATE events SET gap = 1",
     [](Store& s, const char* n) { expect_corrupt(s.events().items("!a:x", std::nullopt, 10), n); }},
    {"room summary moved into the key-value table",
     [](Store& s) {
         ASSERT_OK(s.state().put_room("!r:x", "{}"));
         // The UPDATE on kv has no WHERE, so it overwrites the row of this token whatever its
         // place in the table.
         ASSERT_OK(s.state().set_sync_token("t"));
     },
     "UPDATE kv SET value = (SELECT value FROM rooms LIMIT 1)",
     [](Store& s, const char* n) { expect_corrupt(s.state().sync_token(), n); }},
    {"crypto entry moved to another kind",
     [](Store& s) {
         // The entry s1 ends up under outbound next to the intact s2, and listing that kind must
         // fail rather than skip s1.
         ASSERT_OK(s.crypto().put("inbound", "s1", "secret"));
         ASSERT_OK(s.crypto().put("outbound", "s2", "other"));
     },
     "UPDATE crypto SET kind = (SELECT kind FROM crypto WHERE rowid = 2) WHERE rowid = 1",
     [](Store& s, const char* n) { expect_corrupt(s.crypto().list("outbound"), n); }},
    {"media bytes flipped", [](Store& s) { ASSERT_OK(s.media().put("mxc://x/1", "picture bytes", 1)); },
     "UPDATE media SET value = substr(value, 1, 20) || x'00' || substr(value, 22)",
     [](Store& s, const char* n) { expect_corrupt(s.media().get("mxc://x/1", 2), n); }},
    {"queued send moved to another room",
     [](Store& s) {
         ASSERT_OK(s.send_queue().enqueue("!a:x", "t1", "m.room.message", "{}"));
         ASSERT_OK(s.send_queue().enqueue("!b:x", "t2", "m.room.message", "{}"));
     },
     "UPDATE send_queue SET room = (SELECT room FROM send_queue WHERE id = 2) WHERE id = 1",
     [](Store& s, const char* n) { expect_corrupt(s.send_queue().pending("!b:x"), n); }},
};

TEST(StoreTamper, MovedOrAlteredValuesFailToOpen) {
    for (const auto& c : kCases) {
        TempDir dir;
        const auto pass = new_passphrase();
        {
            // The scope destroys the store before run_sql opens the same file.
            auto store = open_store(dir.path(), pass);
            ASSERT_NE(store, nullptr);
            c.fill(*store);
        }
        run_sql(dir.path(), c.sql);
        // The passphrase is the same as before, so a failed read comes from the change and not
        // from a wrong key. Opening itself must still succeed: the damage shows when the value is
        // read.
        auto store = open_store(dir.path(), pass);
        ASSERT_NE(store, nullptr) << c.name;
        c.check(*store, c.name);
    }
}

}  // namespace
}  // namespace drelt::matrix::store::test
