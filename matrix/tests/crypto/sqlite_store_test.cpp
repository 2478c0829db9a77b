// The machine over the real encrypted store: a restart brings back the account and the room keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "drelt/matrix/crypto/sqlite_crypto_store.hpp"
#include "drelt/matrix/store/store.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

// Takes one OlmMachine through two lives over an encrypted store in a temporary directory. In the
// first, Bob uploads his keys, receives Alice's room key and reads her event; in the second, a
// machine opened on the same path must have the same identity key and still read that event.
// TempDir removes the directory when the test ends, and as the first local it is destroyed last,
// after the store inside it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the Xs, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/drelt-crypto-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(SqliteCryptoStore, AMachineRestartedOverTheStoreReadsOldMessagesAndKeepsItsIdentity) {
    TempDir dir;
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    json ev;
    std::string curve;
    {
        // The inner scope ends the first machine and its store before the files are inspected and
        // opened again.
        auto db = store::Store::open(dir.path, "pass phrase");
        ASSERT_TRUE(db) << store::describe(db.error());
        SqliteCryptoStore s((*db)->crypto());
        auto bob = OlmMachine::open("@bob:x", "BOB", s);
        ASSERT_TRUE(bob);
        curve = (*bob)->curve25519_key();
        // Bob's keys must be on the server before Alice sends, or she could not share the room key
        // with him.
        for (auto& r : (*bob)->outgoing_requests())
            ASSERT_TRUE((*bob)->mark_request_sent(r.id, server.handle("@bob:x", "BOB", r)));
        ev = alice.send("!r:x", joined({"@alice:x", "@bob:x"}), "m.room.message",
                        {{"msgtype", "m.text"}, {"body", "kept"}});
        SyncChanges c;
        c.to_device_events = server.users["@bob:x"]["BOB"].inbox;
        ASSERT_TRUE((*bob)->receive_sync_changes(c));
        ASSERT_TRUE((*bob)->decrypt_room_event("!r:x", ev));
    }
    // The blobs are sealed: no field of a pickle record is readable in any file of the store.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << f.rdbuf();
        EXPECT_EQ(bytes.str().find("\"pickle\""), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.str().find("last_used_ms"), std::string::npos) << entry.path();
    }

    auto db = store::Store::open(dir.path, "pass phrase");
    ASSERT_TRUE(db);
    SqliteCryptoStore s((*db)->crypto());
    auto bob = OlmMachine::open("@bob:x", "BOB", s);
    ASSERT_TRUE(bob);
    EXPECT_EQ((*bob)->curve25519_key(), curve);
    auto got = (*bob)->decrypt_room_event("!r:x", ev);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->event["content"]["body"], "kept");
}

}  // namespace
}  // namespace drelt::matrix::crypto::test
