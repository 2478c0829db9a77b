// A real initial sync answer captured from Synapse: a named room the peer made (with an edit and
// receipts) and a pending direct-chat invite.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "drelt/matrix/sync/process.hpp"
#include "temp_store.hpp"

namespace drelt::matrix::sync::test {
namespace {

using nlohmann::json;

json load_fixture(const std::string& name) {
    std::ifstream in(std::string(DRELT_SYNC_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

TEST(CapturedAnswer, InitialSyncOfARoomAndAnInvite) {
    const json answer = load_fixture("initial_sync.json");
    const json& ids = answer["_capture"];
    const std::string me = ids["me"], bob = ids["bob"], room = ids["room"], dm = ids["dm"];

    TempStore store;
    room::Rooms rooms;
    ProcessContext ctx{me, 1'000, nullptr};
    auto out = process_sync_response(*store, rooms, answer, ctx);
    ASSERT_TRUE(out.ok()) << store::describe(out.error());
    EXPECT_EQ(out->rooms.size(), 2u);

    auto r = rooms.get(room);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->membership, room::Membership::join);
    EXPECT_EQ(r->display_name, "Fixture room");
    EXPECT_EQ(r->topic, "Captured");
    EXPECT_EQ(r->creation.creators, std::vector<std::string>{bob});
    EXPECT_EQ(r->direct_targets, std::vector<std::string>{bob});
    ASSERT_TRUE(r->latest);
    EXPECT_EQ(r->latest->event_id, ids["second"]);
    EXPECT_EQ(r->latest->content.value("body", ""), "second!");
    EXPECT_TRUE(r->latest->edited);
    EXPECT_EQ(r->latest->sender, bob);
    EXPECT_FALSE(r->latest->sender_name.empty());
    EXPECT_EQ(r->unread, 1u);  // read up to the first message
    EXPECT_TRUE(r->power().may_send_message(me, "m.room.message"));
    EXPECT_FALSE(r->power().may_send_state(me, "m.room.name"));
    EXPECT_TRUE(r->power().may_send_state(bob, "m.room.name"));

    auto receipts = room::load_receipts(store->state(), room);
    ASSERT_TRUE(receipts.ok());
    bool bob_read_second = false;
    for (const auto& rec : receipts->for_event(ids["second"].get<std::string>()))
        bob_read_second = bob_read_second || rec.user_id == bob;
    EXPECT_TRUE(bob_read_second);

    auto invite = rooms.get(dm);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->membership, room::Membership::invite);
    EXPECT_EQ(invite->inviter, bob);
    EXPECT_EQ(invite->latest->kind, room::LatestEvent::Kind::invite);
    EXPECT_EQ(invite->display_name, bob.substr(1, bob.find(':') - 1));

    // Every timeline event is cached once, in order, with no gap (the timeline was not limited).
    auto items = store->events().items(room, std::nullopt, 100);
    ASSERT_TRUE(items.ok());
    EXPECT_EQ(items->size(), answer["rooms"]["join"][room]["timeline"]["events"].size());
    for (const auto& it : *items) EXPECT_TRUE(std::holds_alternative<store::CachedEvent>(it.entry));
}

}  // namespace
}  // namespace drelt::matrix::sync::test
