// The first screen of an empty store: one sliding-sync look at the test homeserver before the first
// /v3/sync, held apart from the store; and the sign-in of a server without it.
#include <fstream>
#include <iterator>

#include "drelt/matrix/api/account.hpp"
#include "drelt/testsupport/hold.hpp"
#include "live_fixture.hpp"

namespace drelt::matrix::sync::test {
namespace {

using room::Membership;

SyncConfig screen_config() {
    SyncConfig c = live_config();
    c.first_screen = true;
    return c;
}

// Opens the store and client by itself, so that a test can choose the homeserver address and have
// the first screen turned on.
class FirstScreenSync : public LiveSync {
protected:
    Syncing open_at(const ts::Account& account, std::string homeserver) {
        Syncing s;
        auto store = store::Store::open(dir_, passphrase_);
        EXPECT_TRUE(store.ok());
        // The caller gets an empty Syncing when the store does not open; the failure is already
        // recorded above.
        if (!store) return s;
        s.store = std::shared_ptr<store::Store>(std::move(*store));
        ClientConfig config{.homeserver = std::move(homeserver)};
        std::ifstream ca(ts::test_ca());
        // The test homeserver's CA is added to the system's roots, its file read whole as text.
        config.http.trust = http::TlsTrust::system_and({std::string(std::istreambuf_iterator<char>(ca), {})});
        auto client = Client::restore(rt_.executor(), config, session_of(account));
        EXPECT_TRUE(client.ok());
        s.client = *client;
        auto svc = SyncService::create(rt_.executor(), s.client, s.store, screen_config());
        EXPECT_TRUE(svc.ok());
        s.service = *svc;
        return s;
    }

    // Two layers are tested: the read must succeed, and the optional token in it must be set. A
    // failed read counts as not synced.
    bool synced(const Syncing& s) {
        auto token = s.store->state().sync_token();
        return token && *token;
    }
};

// The pointer leads into screen.rooms, so it is good for as long as the screen is. Null means the
// room has no row.
const room::RoomInfo* find(const FirstScreen& screen, const std::string& id) {
    for (const auto& r : screen.rooms)
        if (r.room_id == id) return &r;
    return nullptr;
}

TEST_F(FirstScreenSync, TheRowsComeFirstAndTheStoreIsTheFirstAnswers) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto bob = peer(bob_account);
    // Four rooms, one for each way a room can stand: joined with a name, joined without one,
    // invited, and joined then left.
    const std::string named =
        bob->must({{"cmd", "create_room"}, {"name", "Named room"}, {"invite", {me.user_id}}})["room_id"];
    const std::string direct = bob->must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
    const std::string invite = bob->must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
    const std::string left = bob->must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
    {
        // This client signs in without a store or a sync service, so the memberships are set on
        // the server while the store stays empty.
        auto client = Client::restore(rt_.executor(), {.homeserver = ts::homeserver()}, session_of(me));
        ASSERT_TRUE(client.ok());
        for (const auto& id : {named, direct, left}) must(**client, api::Join{id, {}, {}});
        must(**client, api::Leave{left, {}});
        // m.direct maps a user to the rooms shared with them; it is what fills direct_targets
        // further down.
        must(**client, api::SetAccountData{me.user_id, "m.direct", {{bob_account.user_id, {direct}}}});
    }
    // The order of sending decides the order of the rows: the last message goes to the named room,
    // so that room must come before the direct one.
    bob->must({{"cmd", "send_text"}, {"room", named}, {"body", "first"}});
    bob->must({{"cmd", "send_text"}, {"room", direct}, {"body", "hello there"}});
    bob->must({{"cmd", "send_text"}, {"room", named}, {"body", "the newest"}});

    auto s = open_at(me, ts::homeserver());
    // Both subscriptions come before start(), so neither the screen nor the first update can slip
    // by.
    auto screens = s.service->subscribe_first_screen();
    auto updates = s.service->subscribe_room_updates();
    s.service->start();
    auto next = rt_.run(screens.next());
    // The item can be there and still hold null, so both are tested before the double dereference.
    // The screen is owned through next, which must outlive the reference.
    ASSERT_TRUE(next.item && *next.item);
    const FirstScreen& screen = **next.item;

    // Joined rooms only, the most recent first.
    ASSERT_EQ(screen.rooms.size(), 2u);
    EXPECT_EQ(screen.rooms[0].room_id, named);
    // The invite and the left room are known to the server but get no row.
    EXPECT_EQ(find(screen, invite), nullptr);
    EXPECT_EQ(find(screen, left), nullptr);
    const auto* n = find(screen, named);
    EXPECT_EQ(n->display_name, "Named room");
    ASSERT_TRUE(n->latest);
    EXPECT_EQ(n->latest->content.value("body", ""), "the newest");
    EXPECT_EQ(n->latest->sender, bob_account.user_id);
    EXPECT_EQ(n->latest->sender_name, bob_account.localpart);
    EXPECT_EQ(n->joined_count, 2);
    const auto* d = find(screen, direct);
    // The room has no name of its own, so the other member's name stands in.
    EXPECT_EQ(d->display_name, bob_account.localpart);
    EXPECT_EQ(d->direct_targets, std::vector<std::string>{bob_account.user_id});
    EXPECT_EQ(d->latest->content.value("body", ""), "hello there");
    // The quick look leaves encryption undecided; the same flag is expected to be true in the room
    // list once the full sync has answered.
    EXPECT_FALSE(d->encryption_known);
    EXPECT_TRUE(screen.account_data.contains("m.direct"));

    // The store and the room list are the first /v3/sync answer's: its rooms, its token.
    auto first = rt_.run(updates.next());
    ASSERT_TRUE(first.item);
    // Checked at once, without waiting: the token must already be stored when the first update
    // arrives.
    EXPECT_TRUE(synced(s));
    ASSERT_TRUE(eventually([&] { return room_of(s, named).has_value() && room_of(s, invite).has_value(); }));
    EXPECT_EQ(room_of(s, invite)->membership, Membership::invite);
    EXPECT_TRUE(room_of(s, named)->encryption_known);
    // The cache holds both messages, oldest first, while the screen carried just the newest as a
    // preview.
    EXPECT_EQ(cached_bodies(*s.store, named), (std::vector<std::string>{"first", "the newest"}));
    // Its part done, the service lets the screen go.
    EXPECT_EQ(s.service->first_screen(), nullptr);
    // A new subscriber finds nothing queued, so a late one is not handed an outdated screen.
    EXPECT_FALSE(s.service->subscribe_first_screen().try_next());
    stop(s);

    // A store that has synced looks no more. The stopped service lets go of its store a moment after.
    ASSERT_TRUE(eventually([&] { return store::Store::open(dir_, passphrase_).ok(); }, 10s));
    // The same folder, now with a token in it, while the settings still ask for a first screen.
    // The stored token is what must keep the service from looking.
    auto later = open_at(me, ts::homeserver());
    later.service->start();
    auto more = later.service->subscribe_room_updates();
    // Sent after subscribing, so there is sure to be an update to wait for. Once it has come, the
    // sync is running and a missing screen means that none was made.
    bob->must({{"cmd", "send_text"}, {"room", named}, {"body", "after"}});
    ASSERT_TRUE(rt_.run(more.next()).item);
    EXPECT_EQ(later.service->first_screen(), nullptr);
    stop(later);
}

TEST_F(FirstScreenSync, AServerWithoutItSignsInAsBefore) {
    auto me = ts::register_user("me");
    auto bob_account = ts::register_user("bob");
    auto bob = peer(bob_account);
    const std::string room = bob->must({{"cmd", "create_room"}, {"invite", {me.user_id}}})["room_id"];
    {
        auto client = Client::restore(rt_.executor(), {.homeserver = ts::homeserver()}, session_of(me));
        ASSERT_TRUE(client.ok());
        must(**client, api::Join{room, {}, {}});
    }
    // Set up before the service starts and kept to the end of the test. It answers the
    // sliding-sync request with 404 M_UNRECOGNIZED, as a server does for an endpoint it does not
    // know.
    ts::Hold unknown({.method = "POST", .path = "org.matrix.simplified_msc3575/sync"},
                     ts::HoldFailure{404, "M_UNRECOGNIZED", "Unrecognized request"});
    // The client has to go through the held address, or the request would reach the real endpoint.
    auto s = open_at(me, ts::held_homeserver());
    s.service->start();
    ASSERT_TRUE(eventually([&] { return room_of(s, room).has_value(); }));
    // One request shows that the service did ask, and that it took the refusal as final instead of
    // trying again.
    EXPECT_EQ(unknown.caught(), 1);
    EXPECT_EQ(s.service->first_screen(), nullptr);
    EXPECT_TRUE(synced(s));
    stop(s);
}

}  // namespace
}  // namespace drelt::matrix::sync::test
