// Ids and bodies written to the store never appear in its files, neither in the WAL while it is open
// nor in the database after it is closed.
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

const char* const kRoom = "!plainroomid:secret.example";
const char* const kUser = "@plainuserid:secret.example";
const char* const kBody = "a distinctive message body nobody else writes";
const char* const kEventId = "$plaineventid";
const char* const kTxn = "plaintxnid42";
const char* const kMxc = "mxc://secret.example/plainmediaid";
const char* const kMediaBytes = "distinctive media bytes in the clear";
const char* const kPickle = "distinctive olm account pickle";

void fill(Store& store) {
    const std::string member = std::string("{\"type\":\"m.room.member\",\"state_key\":\"") + kUser +
                               "\",\"content\":{\"membership\":\"join\"}}";
    const std::string message =
        std::string("{\"sender\":\"") + kUser + "\",\"content\":{\"body\":\"" + kBody + "\"}}";
    ASSERT_OK(store.state().put_room(kRoom, std::string("{\"heroes\":[\"") + kUser + "\"]}"));
    ASSERT_OK(store.state().put_state(kRoom, "m.room.member", kUser, member));
    ASSERT_OK(store.state().put_account_data(kRoom, "m.fully_read", kEventId));
    ASSERT_OK(store.state().put_account_data("", "m.direct",
                                             std::string("{\"") + kUser + "\":[\"" + kRoom + "\"]}"));
    ASSERT_OK(store.state().set_sync_token(std::string("token-") + kBody));
    const CachedEvent events[] = {{kEventId, message}};
    ASSERT_OK(store.events().append(kRoom, events));
    ASSERT_OK(store.events().append_gap(kRoom, std::string("gap-") + kBody));
    ASSERT_OK(store.send_queue().enqueue(kRoom, kTxn, "m.room.message", message));
    ASSERT_OK(store.media().put(kMxc, kMediaBytes, 1));
    ASSERT_OK(store.crypto().put("account", kUser, kPickle));
}

void expect_clean(const std::filesystem::path& file, const std::string& passphrase) {
    if (!std::filesystem::exists(file)) return;
    const std::string bytes = read_file(file);
    for (const char* needle : {kRoom, kUser, kBody, kEventId, kTxn, kMxc, kMediaBytes, kPickle,
                               "secret.example", "plainuserid", "m.room.member", "m.direct"}) {
        EXPECT_EQ(bytes.find(needle), std::string::npos) << needle << " found in " << file.filename();
    }
    // Reported without the passphrase itself.
    EXPECT_TRUE(bytes.find(passphrase) == std::string::npos) << "the passphrase is in " << file.filename();
}

TEST(StorePlaintext, NoIdOrBodyReachesTheFiles) {
    TempDir dir;
    const auto pass = new_passphrase();
    auto store = open_store(dir.path(), pass);
    ASSERT_NE(store, nullptr);
    fill(*store);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "store.sqlite3-wal"));
    expect_clean(dir.path() / Store::database_file, pass);
    expect_clean(dir.path() / "store.sqlite3-wal", pass);
    expect_clean(dir.path() / "store.sqlite3-shm", pass);
    store.reset();  // closing checkpoints the WAL into the database file
    // The search does find plain text where there is some: the schema is stored in the clear.
    EXPECT_NE(read_file(dir.path() / Store::database_file).find("CREATE TABLE rooms"), std::string::npos);
    expect_clean(dir.path() / Store::database_file, pass);
    expect_clean(dir.path() / "store.sqlite3-wal", pass);
}

}  // namespace
}  // namespace drelt::matrix::store::test
