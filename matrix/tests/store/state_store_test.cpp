// Room list, state, account data and named values; batches commit whole or not at all.
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using StateStoreTest = StoreTest;

// Writes rooms, state events, account data and a sync token, then reads them back directly or
// after a reopen. Lookups that find nothing succeed with an empty optional, so tests check the
// result first and the value second. The batch tests group several writes and end them by success,
// by an error status or by an exception, then look at which writes survived. room_ids lists the
// ids in the order the store returns them, which lets one comparison check both membership and
// order.
std::vector<std::string> room_ids(Store& store) {
    auto rooms = store.state().rooms();
    EXPECT_TRUE(rooms.ok());
    std::vector<std::string> out;
    if (rooms.ok()) {
        for (const auto& r : *rooms) out.push_back(r.room_id);
    }
    return out;
}

TEST_F(StateStoreTest, TheRoomListComesBackAfterARestartInFirstSeenOrder) {
    ASSERT_OK(store_->state().put_room("!c:x", "{\"name\":\"C\"}"));
    ASSERT_OK(store_->state().put_room("!a:x", "{\"name\":\"A\"}"));
    ASSERT_OK(store_->state().put_room("!b:x", "{\"name\":\"B\"}"));
    ASSERT_OK(store_->state().put_room("!c:x", "{\"name\":\"C2\"}"));  // an update keeps its place
    ASSERT_OK(store_->state().put_state("!a:x", "m.room.name", "", "{\"content\":{\"name\":\"A\"}}"));
    ASSERT_OK(store_->state().set_sync_token("s42"));
    reopen();
    // First-seen order is c, a, b. Sorting by id would put !a:x first, and moving updated rooms to
    // the end would put !c:x last.
    EXPECT_EQ(room_ids(*store_), (std::vector<std::string>{"!c:x", "!a:x", "!b:x"}));
    auto rooms = store_->state().rooms();
    ASSERT_OK(rooms);
    EXPECT_EQ((*rooms)[0].summary, "{\"name\":\"C2\"}");
    auto token = store_->state().sync_token();
    ASSERT_OK(token);
    EXPECT_EQ(token->value_or(""), "s42");
    // The empty string is a real state key here, the one the event was stored under, and not a
    // wildcard.
    auto name = store_->state().state("!a:x", "m.room.name", "");
    ASSERT_OK(name);
    EXPECT_EQ(name->value_or(""), "{\"content\":{\"name\":\"A\"}}");
}

TEST_F(StateStoreTest, StateIsKeptPerRoomTypeAndStateKey) {
    auto& st = store_->state();
    ASSERT_OK(st.put_state("!a:x", "m.room.member", "@u:x", "a-u-1"));
    ASSERT_OK(st.put_state("!a:x", "m.room.member", "@u:x", "a-u-2"));  // replaces
    ASSERT_OK(st.put_state("!a:x", "m.room.member", "@t:x", "a-t"));
    ASSERT_OK(st.put_state("!a:x", "m.room.power_levels", "", "a-pl"));
    ASSERT_OK(st.put_state("!b:x", "m.room.member", "@u:x", "b-u"));

    struct Case {
        const char *room, *type, *key;
        std::optional<std::string> want;
    };
    // The misses reuse parts that exist elsewhere: @t:x is known in !a:x but not in !b:x, and
    // m.room.member exists in !a:x but not under an empty key. A lookup that ignored one of the
    // three parts would return a value here.
    const Case cases[] = {
        {"!a:x", "m.room.member", "@u:x", "a-u-2"},        {"!a:x", "m.room.member", "@t:x", "a-t"},
        {"!a:x", "m.room.power_levels", "", "a-pl"},       {"!b:x", "m.room.member", "@u:x", "b-u"},
        {"!b:x", "m.room.member", "@t:x", std::nullopt},   {"!a:x", "m.room.member", "", std::nullopt},
        {"!c:x", "m.room.power_levels", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = st.state(c.room, c.type, c.key);
        ASSERT_OK(got);
        EXPECT_EQ(*got, c.want) << c.room << " " << c.type << " " << c.key;
    }

    auto members = st.state_of_type("!a:x", "m.room.member");
    ASSERT_OK(members);
    ASSERT_EQ(members->size(), 2u);
    // @t:x was written after @u:x yet is expected first, so the listing must not follow write
    // order.
    EXPECT_EQ((*members)[0].state_key, "@t:x");
    EXPECT_EQ((*members)[0].event, "a-t");
    EXPECT_EQ((*members)[1].state_key, "@u:x");
    EXPECT_EQ((*members)[1].event, "a-u-2");
    auto none = st.state_of_type("!b:x", "m.room.power_levels");
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(StateStoreTest, AccountDataIsGlobalOrPerRoom) {
    auto& st = store_->state();
    // An empty room id selects the global scope.
    ASSERT_OK(st.put_account_data("", "m.direct", "global"));
    ASSERT_OK(st.put_account_data("!a:x", "m.direct", "room-a"));
    auto g = st.account_data("", "m.direct");
    auto a = st.account_data("!a:x", "m.direct");
    auto b = st.account_data("!b:x", "m.direct");
    ASSERT_OK(g);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(g->value_or(""), "global");
    EXPECT_EQ(a->value_or(""), "room-a");
    // A room without its own entry gets nothing; the lookup does not fall back to the global
    // value.
    EXPECT_FALSE(b->has_value());
}

TEST_F(StateStoreTest, RemovingARoomTakesItsStateAndLeavesOthers) {
    auto& st = store_->state();
    for (const char* room : {"!a:x", "!b:x"}) {
        ASSERT_OK(st.put_room(room, "{}"));
        // The room id doubles as the stored value, so the last check also shows that the surviving
        // event belongs to the right room.
        ASSERT_OK(st.put_state(room, "m.room.name", "", room));
        ASSERT_OK(st.put_account_data(room, "m.tag", room));
    }
    ASSERT_OK(st.remove_room("!a:x"));
    EXPECT_EQ(room_ids(*store_), std::vector<std::string>{"!b:x"});
    auto gone = st.state("!a:x", "m.room.name", "");
    ASSERT_OK(gone);
    EXPECT_FALSE(gone->has_value());
    auto tag = st.account_data("!a:x", "m.tag");
    ASSERT_OK(tag);
    EXPECT_FALSE(tag->has_value());
    auto kept = st.state("!b:x", "m.room.name", "");
    ASSERT_OK(kept);
    EXPECT_EQ(kept->value_or(""), "!b:x");
}

TEST_F(StateStoreTest, AFailedBatchLeavesNothingAndASuccessfulOneKeepsAll) {
    auto& st = store_->state();
    // Both writes succeed before the callback returns an error, so the empty room list and missing
    // token below can only come from undoing them.
    auto failed = store_->batch([&]() -> StoreStatus {
        // The callback hands a failed write's status back to batch, which takes the returned
        // status as its cue to commit or roll back.
        if (auto s = st.put_room("!a:x", "{}"); !s) return s;
        if (auto s = st.set_sync_token("t1"); !s) return s;
        return store_fail(StoreErrorKind::io, "the sync response was cut off");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(room_ids(*store_).empty());
    auto token = st.sync_token();
    ASSERT_OK(token);
    EXPECT_FALSE(token->has_value());

    ASSERT_OK(store_->batch([&]() -> StoreStatus {
        if (auto s = st.put_room("!a:x", "{}"); !s) return s;
        // A nested batch that fails undoes only its own part.
        auto inner = store_->batch([&]() -> StoreStatus {
            if (auto s = st.put_room("!b:x", "{}"); !s) return s;
            return store_fail(StoreErrorKind::io, "inner");
        });
        EXPECT_FALSE(inner.ok());
        // The inner failure is checked but not returned. The outer batch ends with this status
        // instead, so it commits !a:x and the token while !b:x stays undone.
        return st.set_sync_token("t2");
    }));
    // Reading after a reopen shows that the outer batch reached the file and was not just visible
    // on the open connection.
    reopen();
    EXPECT_EQ(room_ids(*store_), std::vector<std::string>{"!a:x"});
    token = store_->state().sync_token();
    ASSERT_OK(token);
    EXPECT_EQ(token->value_or(""), "t2");
}

TEST_F(StateStoreTest, ABatchThatThrowsIsRolledBack) {
    // The cast discards the status, since a call that throws has none to check.
    EXPECT_THROW(static_cast<void>(store_->batch([&]() -> StoreStatus {
                     if (auto s = store_->state().put_room("!a:x", "{}"); !s) return s;
                     throw std::runtime_error("boom");
                 })),
                 std::runtime_error);
    // The exception must reach the caller, but only after the write of !a:x has been undone.
    EXPECT_TRUE(room_ids(*store_).empty());
    ASSERT_OK(store_->state().put_room("!b:x", "{}"));  // the store is still usable afterwards
    // A transaction left open by the exception could make !b:x look stored and then lose it on
    // closing; the reopen rules that out.
    reopen();
    EXPECT_EQ(room_ids(*store_), std::vector<std::string>{"!b:x"});
}

}  // namespace
}  // namespace drelt::matrix::store::test
