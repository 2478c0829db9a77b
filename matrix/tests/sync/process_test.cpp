#include "drelt/matrix/sync/process.hpp"

#include <gtest/gtest.h>

#include "answers.hpp"
#include "temp_store.hpp"

namespace drelt::matrix::sync::test {
namespace {

using room::Membership;

class ProcessTest : public ::testing::Test {
protected:
    SyncOutcome process(const Answer& answer, const E2eeHooks* hooks = nullptr) {
        ProcessContext ctx{me, 5000, hooks};
        auto out = process_sync_response(*store_, rooms_, answer.json_value(), ctx);
        if (!out) {
            ADD_FAILURE() << store::describe(out.error());
            return {};
        }
        return std::move(*out);
    }
    room::RoomInfo info(const std::string& room) {
        auto i = rooms_.get(room);
        EXPECT_TRUE(i.has_value()) << room;
        return i.value_or(room::RoomInfo{});
    }
    std::vector<std::string> cached_ids(const std::string& room) {
        std::vector<std::string> ids;
        auto items = store_->events().items(room, std::nullopt, 1000);
        EXPECT_TRUE(items.ok());
        for (const auto& it : *items) {
            if (auto* e = std::get_if<store::CachedEvent>(&it.entry))
                ids.push_back(e->event_id);
            else
                ids.push_back("<gap " + std::get<store::Gap>(it.entry).token + ">");
        }
        return ids;
    }

    TempStore store_;
    room::Rooms rooms_;
};

Answer first_join() {
    Answer a("s1");
    a.state("!r:hs", state_event("m.room.create", "", {{"room_version", "10"}}))
        .state("!r:hs", state_event("m.room.name", "", {{"name", "Team"}}))
        .state("!r:hs", member("@alice:hs", "join", "Alice"))
        .limited("!r:hs", "p0")
        .timeline("!r:hs", member(me, "join"))
        .timeline("!r:hs", message("$1", "@alice:hs", "one", 2000))
        .timeline("!r:hs", message("$2", "@alice:hs", "two", 3000));
    return a;
}

TEST_F(ProcessTest, JoinedRoomGoesToStoreWithItsGapAndToken) {
    auto out = process(first_join());
    ASSERT_EQ(out.rooms.size(), 1u);
    EXPECT_TRUE(out.rooms[0].is_new);
    EXPECT_TRUE(out.rooms[0].membership_changed);
    EXPECT_EQ(out.rooms[0].new_events, 3u);
    EXPECT_EQ(out.timeline.size(), 3u);

    auto r = info("!r:hs");
    EXPECT_EQ(r.membership, Membership::join);
    EXPECT_EQ(r.display_name, "Team");
    ASSERT_TRUE(r.latest);
    EXPECT_EQ(r.latest->event_id, "$2");
    EXPECT_EQ(r.latest->sender_name, "Alice");
    EXPECT_EQ(r.recency_stamp, 3000);
    EXPECT_EQ(r.unread, 2u);  // no own receipt yet; the own join ends the count
    EXPECT_EQ(cached_ids("!r:hs"), (std::vector<std::string>{"<gap p0>", "$m-@me:hsjoin", "$1", "$2"}));
    EXPECT_EQ(store_->state().sync_token()->value_or(""), "s1");

    // Everything the list needs comes back from the store alone.
    store_.reopen();
    room::Rooms reloaded;
    ASSERT_STORE_OK(reloaded.load(store_->state()));
    auto back = reloaded.get("!r:hs");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->display_name, "Team");
    EXPECT_EQ(back->latest->event_id, "$2");
    EXPECT_EQ(back->unread, 2u);
}

TEST_F(ProcessTest, TheSameAnswerTwiceAddsNothing) {
    process(first_join());
    auto again = process(first_join());
    EXPECT_EQ(again.rooms.at(0).new_events, 0u);
    EXPECT_FALSE(again.rooms.at(0).is_new);
    EXPECT_EQ(cached_ids("!r:hs").size(), 4u);
    EXPECT_EQ(info("!r:hs").unread, 2u);
}

TEST_F(ProcessTest, LimitedIncrementalLeavesAGapBetweenOldAndNew) {
    process(first_join());
    Answer a("s2");
    a.limited("!r:hs", "p1").timeline("!r:hs", message("$9", "@alice:hs", "nine", 9000));
    process(a);
    EXPECT_EQ(cached_ids("!r:hs"),
              (std::vector<std::string>{"<gap p0>", "$m-@me:hsjoin", "$1", "$2", "<gap p1>", "$9"}));
    EXPECT_EQ(info("!r:hs").unread, 1u);
    // The events behind the gap may hold unread messages: the server's count is the floor then.
    Answer b("s3");
    b.joined("!r:hs")["unread_notifications"] = {{"notification_count", 5}, {"highlight_count", 0}};
    b.timeline("!r:hs", message("$10", "@alice:hs", "ten", 9100));
    process(b);
    EXPECT_EQ(info("!r:hs").unread, 5u);
}

TEST_F(ProcessTest, OwnReceiptSetsUnreadAndOthersReceiptsArePerEvent) {
    process(first_join());
    Answer a("s2");
    a.ephemeral("!r:hs", receipt("$1", me, "m.read.private")).ephemeral("!r:hs", receipt("$2", "@alice:hs"));
    auto out = process(a);
    EXPECT_TRUE(out.rooms.at(0).receipts_changed);
    EXPECT_EQ(info("!r:hs").unread, 1u);

    Answer b("s3");
    b.timeline("!r:hs", message("$3", "@alice:hs", "three", 4000)).ephemeral("!r:hs", receipt("$3", me));
    process(b);
    EXPECT_EQ(info("!r:hs").unread, 0u);

    auto stored = room::load_receipts(store_->state(), "!r:hs");
    ASSERT_STORE_OK(stored);
    auto on_two = stored->for_event("$2");
    ASSERT_EQ(on_two.size(), 1u);
    EXPECT_EQ(on_two[0].user_id, "@alice:hs");
}

TEST_F(ProcessTest, OwnMessageMeansTheRoomWasRead) {
    process(first_join());
    Answer a("s2");
    a.timeline("!r:hs", message("$3", me, "mine", 4000))
        .timeline("!r:hs", message("$4", "@alice:hs", "re", 4100));
    process(a);
    EXPECT_EQ(info("!r:hs").unread, 1u);
    EXPECT_EQ(info("!r:hs").latest->event_id, "$4");
}

struct HeroCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;  // user, membership (display name = localpart)
    json heroes;
    int joined, invited;
    const char* expected;
};

TEST_F(ProcessTest, NamesFromHeroesAndTheirMemberState) {
    const HeroCase cases[] = {
        {"one hero", {{"@bob:hs", "join"}}, {"@bob:hs"}, 2, 0, "bob"},
        {"two heroes",
         {{"@bob:hs", "join"}, {"@cat:hs", "invite"}},
         {"@bob:hs", "@cat:hs"},
         2,
         1,
         "bob and cat"},
        {"three heroes",
         {{"@a1:hs", "join"}, {"@a2:hs", "join"}, {"@a3:hs", "join"}},
         {"@a1:hs", "@a2:hs", "@a3:hs"},
         4,
         0,
         "a1, a2, and a3"},
        {"five heroes of seven",
         {{"@a1:hs", "join"}, {"@a2:hs", "join"}, {"@a3:hs", "join"}, {"@a4:hs", "join"}, {"@a5:hs", "join"}},
         {"@a1:hs", "@a2:hs", "@a3:hs", "@a4:hs", "@a5:hs"},
         8,
         0,
         "a1, a2, a3, a4, a5, and 2 others"},
        {"hero without member event", {}, {"@ghost:hs"}, 2, 0, "@ghost:hs"},
        {"members who left", {{"@bob:hs", "leave"}}, {"@bob:hs"}, 1, 0, "Empty Room (was bob)"},
        {"empty room", {}, json::array(), 1, 0, "Empty Room"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string room = "!n" + std::to_string(n++) + ":hs";
        Answer a("s" + std::to_string(n));
        a.state(room, member(me, "join"));
        for (const auto& [user, membership] : c.members)
            a.state(room, member(user, membership, user.substr(1, user.find(':') - 1)));
        a.summary(room, c.heroes, c.joined, c.invited);
        process(a);
        EXPECT_EQ(info(room).display_name, c.expected) << c.what;
    }
}

TEST_F(ProcessTest, SharedDisplayNamesAreToldApart) {
    Answer a("s1");
    a.state("!r:hs", member("@b1:hs", "join", "Bob")).state("!r:hs", member("@b2:hs", "join", "Bob"));
    a.summary("!r:hs", {"@b1:hs", "@b2:hs"}, 3, 0);
    process(a);
    EXPECT_EQ(info("!r:hs").display_name, "Bob (@b1:hs) and Bob (@b2:hs)");
}

TEST_F(ProcessTest, RenameAndAliasChangeTheName) {
    Answer a("s1");
    a.state("!r:hs", member("@bob:hs", "join", "Bob")).summary("!r:hs", {"@bob:hs"}, 2, 0);
    process(a);
    EXPECT_EQ(info("!r:hs").display_name, "Bob");
    Answer b("s2");
    b.timeline("!r:hs", state_event("m.room.canonical_alias", "", {{"alias", "#x:hs"}}));
    process(b);
    EXPECT_EQ(info("!r:hs").display_name, "#x:hs");
    Answer c("s3");
    c.timeline("!r:hs", state_event("m.room.name", "", {{"name", "New"}}));
    process(c);
    EXPECT_EQ(info("!r:hs").display_name, "New");
    // A removed name falls back to the alias.
    Answer d("s4");
    d.timeline("!r:hs", state_event("m.room.name", "", json::object(), "@alice:hs", "$n2"));
    process(d);
    EXPECT_EQ(info("!r:hs").display_name, "#x:hs");
}

TEST_F(ProcessTest, InviteThenJoinThenKick) {
    Answer a("s1");
    a.invited("!r:hs",
              json::array({state_event("m.room.name", "", {{"name", "Club"}}),
                           member("@alice:hs", "join", "Alice"), member(me, "invite", "", "@alice:hs")}));
    auto out = process(a);
    ASSERT_EQ(out.rooms.size(), 1u);
    EXPECT_EQ(out.rooms[0].membership, Membership::invite);
    auto r = info("!r:hs");
    EXPECT_EQ(r.inviter, "@alice:hs");
    ASSERT_TRUE(r.latest);
    EXPECT_EQ(r.latest->kind, room::LatestEvent::Kind::invite);
    EXPECT_EQ(r.latest->sender_name, "Alice");
    EXPECT_EQ(r.display_name, "Club");

    Answer b("s2");
    b.state("!r:hs", member("@alice:hs", "join", "Alice")).timeline("!r:hs", member(me, "join"));
    out = process(b);
    EXPECT_TRUE(out.rooms.at(0).membership_changed);
    EXPECT_FALSE(out.rooms.at(0).is_new);
    EXPECT_EQ(info("!r:hs").membership, Membership::join);
    EXPECT_TRUE(info("!r:hs").inviter.empty());

    Answer c("s3");
    c.left("!r:hs", json::array({member(me, "leave", "", "@alice:hs")}));
    out = process(c);
    EXPECT_EQ(out.rooms.at(0).membership, Membership::leave);
    EXPECT_TRUE(out.rooms.at(0).membership_changed);
    EXPECT_EQ(info("!r:hs").membership, Membership::leave);

    Answer d("s4");
    d.left("!r:hs", json::array({member(me, "ban", "", "@alice:hs")}));
    process(d);
    EXPECT_EQ(info("!r:hs").membership, Membership::ban);
}

TEST_F(ProcessTest, KnockedRoomWaitsWithItsStrippedState) {
    Answer a("s1");
    a.raw()["rooms"]["knock"]["!k:hs"]["knock_state"]["events"] =
        json::array({state_event("m.room.name", "", {{"name", "Door"}}), member(me, "knock")});
    auto out = process(a);
    ASSERT_EQ(out.rooms.size(), 1u);
    EXPECT_EQ(out.rooms[0].membership, Membership::knock);
    EXPECT_EQ(info("!k:hs").display_name, "Door");
    EXPECT_FALSE(info("!k:hs").latest);  // only an invite stands for a room not joined
    auto stored = store_->state().state("!k:hs", "m.room.name", "");
    ASSERT_TRUE(stored.ok() && stored->has_value());
}

TEST_F(ProcessTest, InviteOfADirectChatIsNamedAfterTheInviter) {
    Answer a("s1");
    a.invited("!dm:hs",
              json::array({member("@alice:hs", "join", "Alice"), member(me, "invite", "", "@alice:hs")}));
    process(a);
    EXPECT_EQ(info("!dm:hs").display_name, "Alice");
}

TEST_F(ProcessTest, MDirectMarksKnownAndLaterRooms) {
    process(first_join());
    Answer a("s2");
    a.account_data("m.direct", {{"@alice:hs", {"!r:hs", "!later:hs"}}});
    auto out = process(a);
    EXPECT_EQ(out.account_data_types, std::vector<std::string>{"m.direct"});
    EXPECT_EQ(info("!r:hs").direct_targets, std::vector<std::string>{"@alice:hs"});

    Answer b("s3");
    b.state("!later:hs", member("@alice:hs", "join"));
    process(b);
    EXPECT_TRUE(info("!later:hs").is_direct());

    Answer c("s4");
    c.account_data("m.direct", json::object());
    process(c);
    EXPECT_FALSE(info("!r:hs").is_direct());
    EXPECT_FALSE(info("!later:hs").is_direct());
    EXPECT_EQ(store_->state().account_data("", "m.direct")->value_or(""), "{}");
}

TEST_F(ProcessTest, EditsAndRedactionsFollowTheLatestEvent) {
    process(first_join());
    json edit = message("$e", "@alice:hs", "* TWO", 3500);
    edit["content"]["m.new_content"] = {{"msgtype", "m.text"}, {"body", "TWO"}};
    edit["content"]["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$2"}};
    Answer a("s2");
    a.timeline("!r:hs", edit);
    process(a);
    auto r = info("!r:hs");
    EXPECT_EQ(r.latest->event_id, "$2");
    EXPECT_EQ(r.latest->content["body"], "TWO");
    EXPECT_TRUE(r.latest->edited);
    EXPECT_EQ(r.unread, 2u);  // an edit is not a new message

    json redaction{{"type", "m.room.redaction"},
                   {"sender", "@alice:hs"},
                   {"event_id", "$x"},
                   {"origin_server_ts", 3600},
                   {"content", {{"redacts", "$2"}}}};
    Answer b("s3");
    b.timeline("!r:hs", redaction);
    process(b);
    r = info("!r:hs");
    EXPECT_TRUE(r.latest->redacted);
    EXPECT_TRUE(r.latest->content.empty());
    EXPECT_EQ(r.unread, 1u);
    auto cached = store_->events().find("!r:hs", "$2");
    ASSERT_TRUE(cached.ok() && cached->has_value());
    auto body = json::parse(std::get<store::CachedEvent>((*cached)->entry).json);
    EXPECT_TRUE(body["content"].empty());
    EXPECT_TRUE(body["unsigned"].contains("redacted_because"));
}

TEST_F(ProcessTest, TypingAndCallMembership) {
    process(first_join());
    Answer a("s2");
    a.ephemeral("!r:hs", {{"type", "m.typing"}, {"content", {{"user_ids", {"@alice:hs", me}}}}});
    a.timeline("!r:hs", state_event("org.matrix.msc3401.call.member", "_@alice:hs_D1_m.call",
                                    {{"application", "m.call"}, {"call_id", ""}, {"device_id", "D1"}}));
    auto out = process(a);
    ASSERT_TRUE(out.rooms.at(0).typing);
    EXPECT_EQ(*out.rooms.at(0).typing, std::vector<std::string>{"@alice:hs"});
    auto r = info("!r:hs");
    EXPECT_EQ(r.call_participant_users(5000), std::vector<std::string>{"@alice:hs"});
    EXPECT_EQ(r.latest->event_id, "$2");  // call membership does not stand for the room
}

TEST_F(ProcessTest, E2eeHooksSeeToDeviceFirstAndDecryptTheTimeline) {
    std::vector<std::string> calls;
    E2eeHooks hooks;
    hooks.receive_sync_changes = [&](const E2eeSyncChanges& c) -> store::StoreResult<std::vector<json>> {
        calls.push_back("changes");
        EXPECT_EQ(c.to_device.size(), 1u);
        EXPECT_EQ(c.devices_changed, std::vector<std::string>{"@alice:hs"});
        EXPECT_EQ(c.one_time_key_counts.at("signed_curve25519"), 7);
        EXPECT_EQ(c.next_batch, "s1");
        return std::vector<json>{{{"type", "m.room_key"}, {"decrypted", true}}};
    };
    const Decryption verdict{Decryption::Sender::unknown_device, Decryption::Key::direct};
    hooks.decrypt_room_event = [&](const std::string& room, const json& event) -> std::optional<ReceivedEvent> {
        calls.push_back("decrypt " + room);
        json clear = event;
        clear["type"] = "m.room.message";
        clear["content"] = {{"msgtype", "m.text"}, {"body", "secret"}};
        return ReceivedEvent{clear, verdict};
    };
    Answer a = first_join();
    a.raw()["to_device"]["events"] =
        json::array({{{"type", "m.room.encrypted"}, {"content", json::object()}}});
    a.raw()["device_lists"] = {{"changed", {"@alice:hs"}}, {"left", json::array()}};
    a.raw()["device_one_time_keys_count"] = {{"signed_curve25519", 7}};
    a.timeline("!r:hs", {{"type", "m.room.encrypted"},
                         {"sender", "@alice:hs"},
                         {"event_id", "$enc"},
                         {"origin_server_ts", 3100},
                         {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
    auto out = process(a, &hooks);
    EXPECT_EQ(calls, (std::vector<std::string>{"changes", "decrypt !r:hs"}));
    ASSERT_EQ(out.to_device.size(), 1u);
    EXPECT_TRUE(out.to_device[0]["decrypted"].get<bool>());
    EXPECT_EQ(out.timeline.back().event["content"]["body"], "secret");
    EXPECT_EQ(out.timeline.back().decryption, verdict);
    EXPECT_EQ(info("!r:hs").latest->content["body"], "secret");
    auto cached = store_->events().find("!r:hs", "$enc");
    ASSERT_TRUE(cached.ok() && cached->has_value());
    const auto& entry = std::get<store::CachedEvent>((*cached)->entry);
    EXPECT_EQ(json::parse(entry.json)["type"], "m.room.message");
    EXPECT_EQ(entry.decryption, verdict) << "the verdict is kept with the cached event";
    auto plain = store_->events().find("!r:hs", "$2");
    ASSERT_TRUE(plain.ok() && plain->has_value());
    EXPECT_FALSE(std::get<store::CachedEvent>((*plain)->entry).decryption);
}

TEST_F(ProcessTest, AFailingHookLeavesNothingBehind) {
    process(first_join());
    E2eeHooks hooks;
    hooks.receive_sync_changes = [](const E2eeSyncChanges&) -> store::StoreResult<std::vector<json>> {
        return store::store_fail(store::StoreErrorKind::io, "crypto store full");
    };
    Answer a("s2");
    a.timeline("!r:hs", message("$3", "@alice:hs", "three", 4000));
    a.invited("!new:hs", json::array({member(me, "invite", "", "@alice:hs")}));
    ProcessContext ctx{me, 5000, &hooks};
    auto out = process_sync_response(*store_, rooms_, a.json_value(), ctx);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(store_->state().sync_token()->value_or(""), "s1");
    EXPECT_FALSE(rooms_.get("!new:hs"));
    EXPECT_EQ(info("!r:hs").latest->event_id, "$2");
    EXPECT_FALSE(store_->events().find("!r:hs", "$3")->has_value());

    // Fetched again without the failure, the answer lands whole.
    process(a);
    EXPECT_TRUE(rooms_.get("!new:hs"));
    EXPECT_EQ(info("!r:hs").latest->event_id, "$3");
}

TEST_F(ProcessTest, LateDecryptionReplacesTheCachedEventAndTheLatest) {
    Answer a = first_join();
    json encrypted{{"type", "m.room.encrypted"},
                   {"sender", "@alice:hs"},
                   {"event_id", "$enc"},
                   {"origin_server_ts", 3100},
                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}};
    a.timeline("!r:hs", encrypted);
    process(a);
    ASSERT_TRUE(info("!r:hs").latest->encrypted);

    json clear = encrypted;
    clear["type"] = "m.room.message";
    clear["content"] = {{"msgtype", "m.text"}, {"body", "late"}};
    ProcessContext ctx{me, 6000, nullptr};
    auto done = process_late_decryption(*store_, rooms_, "!r:hs", clear, ctx);
    ASSERT_STORE_OK(done);
    EXPECT_TRUE(*done);
    auto r = info("!r:hs");
    EXPECT_FALSE(r.latest->encrypted);
    EXPECT_EQ(r.latest->content["body"], "late");
    EXPECT_EQ(r.unread, 3u);
    auto cached = store_->events().find("!r:hs", "$enc");
    ASSERT_TRUE(cached.ok() && cached->has_value());
    EXPECT_EQ(json::parse(std::get<store::CachedEvent>((*cached)->entry).json)["content"]["body"], "late");

    clear["event_id"] = "$unknown";
    EXPECT_FALSE(*process_late_decryption(*store_, rooms_, "!r:hs", clear, ctx));
}

TEST_F(ProcessTest, AnswerWithoutTokenIsRefused) {
    ProcessContext ctx{me, 0, nullptr};
    auto out = process_sync_response(*store_, rooms_, json{{"rooms", json::object()}}, ctx);
    EXPECT_FALSE(out.ok());
}

}  // namespace
}  // namespace drelt::matrix::sync::test
