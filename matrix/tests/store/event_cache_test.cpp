// The per-room timeline cache: order, gaps, pagination windows and duplicates.
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using EventCacheTest = StoreTest;

// Builds events whose JSON is derived from the id, which lets shape() check that each body is
// still with its own event. Events given other JSON would fail that check.
std::vector<CachedEvent> evs(std::initializer_list<const char*> ids) {
    std::vector<CachedEvent> out;
    for (const char* id : ids) out.push_back({id, std::string("{\"id\":\"") + id + "\"}"});
    return out;
}

// The timeline as a line: event ids, and "[token]" for gaps.
std::string shape(Store& store, const char* room, std::optional<std::int64_t> before = std::nullopt,
                  std::size_t limit = 100) {
    auto items = store.events().items(room, before, limit);
    EXPECT_TRUE(items.ok());
    std::string out;
    if (!items.ok()) return out;
    // Positions must rise strictly from item to item, gaps included, whatever their actual values
    // are.
    std::optional<std::int64_t> prev;
    for (const auto& item : *items) {
        if (prev) {
            EXPECT_LT(*prev, item.position);
        }
        prev = item.position;
        if (!out.empty()) out += " ";
        if (const auto* e = std::get_if<CachedEvent>(&item.entry)) {
            out += e->event_id;
            EXPECT_EQ(e->json, "{\"id\":\"" + e->event_id + "\"}");
        } else {
            out += "[" + std::get<Gap>(item.entry).token + "]";
        }
    }
    return out;
}

// Looks the position up by token, so the tests need not assume how positions are numbered. A
// missing gap fails the test and gives -1.
std::int64_t position_of_gap(Store& store, const char* room, const std::string& token) {
    auto items = store.events().items(room, std::nullopt, 1000);
    EXPECT_TRUE(items.ok());
    for (const auto& item : *items) {
        if (const auto* g = std::get_if<Gap>(&item.entry); g && g->token == token) return item.position;
    }
    ADD_FAILURE() << "no gap " << token;
    return -1;
}

TEST_F(EventCacheTest, AppendKeepsOrderAndSkipsEventsAlreadyCached) {
    auto& ev = store_->events();
    auto n = ev.append("!a:x", evs({"$1", "$2", "$3"}));
    ASSERT_OK(n);
    EXPECT_EQ(*n, 3u);
    n = ev.append("!a:x", evs({"$3", "$4", "$4", "$5"}));
    ASSERT_OK(n);
    // Only $4 and $5 count as added: $3 was cached by the first call and the second $4 repeats one
    // in the same call.
    EXPECT_EQ(*n, 2u);
    ASSERT_OK(ev.append("!b:x", evs({"$3"})));  // the same id in another room is another event
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 $3 $4 $5");
    EXPECT_EQ(shape(*store_, "!b:x"), "$3");
    reopen();
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 $3 $4 $5");
}

TEST_F(EventCacheTest, WindowsEndJustBeforeTheGivenPosition) {
    ASSERT_OK(store_->events().append("!a:x", evs({"$1", "$2", "$3", "$4", "$5"})));
    auto all = store_->events().items("!a:x", std::nullopt, 100);
    ASSERT_OK(all);
    // Index 3 is $4. Used as the upper bound it is itself left out.
    const std::int64_t p4 = (*all)[3].position;
    // The limit keeps the newest events before the bound, yet they are listed oldest first: two of
    // five gives $4 $5, not $1 $2.
    EXPECT_EQ(shape(*store_, "!a:x", std::nullopt, 2), "$4 $5");
    EXPECT_EQ(shape(*store_, "!a:x", p4, 2), "$2 $3");
    EXPECT_EQ(shape(*store_, "!a:x", p4, 10), "$1 $2 $3");
    // Nothing lies before the first position, and an unknown room is likewise an empty result, not
    // an error.
    EXPECT_EQ(shape(*store_, "!a:x", (*all)[0].position, 10), "");
    EXPECT_EQ(shape(*store_, "!nothing:x"), "");
}

TEST_F(EventCacheTest, GapsAreFilledInPlace) {
    auto& ev = store_->events();
    ASSERT_OK(ev.append("!a:x", evs({"$1", "$2"})));
    ASSERT_OK(ev.append_gap("!a:x", "g1"));
    ASSERT_OK(ev.append("!a:x", evs({"$8", "$9"})));
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 [g1] $8 $9");

    // A fetch that did not reach $2 leaves a smaller gap before what it brought.
    auto filled = ev.fill_gap("!a:x", position_of_gap(*store_, "!a:x", "g1"), evs({"$6", "$7"}), "g2");
    ASSERT_OK(filled);
    EXPECT_TRUE(*filled);
    // The new gap stands before $6, so the still missing events between $2 and $6 have a place to
    // go.
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 [g2] $6 $7 $8 $9");

    // The last fetch overlaps what is cached: duplicates are dropped, the gap closes.
    filled = ev.fill_gap("!a:x", position_of_gap(*store_, "!a:x", "g2"), evs({"$2", "$3", "$4", "$5"}),
                         std::nullopt);
    ASSERT_OK(filled);
    EXPECT_TRUE(*filled);
    // $2 keeps its old place and only $3, $4 and $5 go in, between neighbours that were cached
    // earlier.
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 $3 $4 $5 $6 $7 $8 $9");
    // Filling in the middle must not disturb the end of the timeline, where append continues.
    ASSERT_OK(ev.append("!a:x", evs({"$10"})));
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 $3 $4 $5 $6 $7 $8 $9 $10");
}

TEST_F(EventCacheTest, FillingAGapThatIsNotThereChangesNothing) {
    auto& ev = store_->events();
    ASSERT_OK(ev.append("!a:x", evs({"$1"})));
    auto gap = ev.append_gap("!a:x", "g");
    ASSERT_OK(gap);
    ASSERT_OK(ev.append("!a:x", evs({"$3"})));
    // append_gap returned the gap's position; these values lie just beside it and far past it, and
    // none may be taken for the gap.
    for (std::int64_t wrong : {*gap - 1, *gap + 1, *gap + 100}) {
        auto r = ev.fill_gap("!a:x", wrong, evs({"$2"}), std::nullopt);
        // A missing gap is a successful call that answers false, so callers must look at the value
        // as well as the status.
        ASSERT_OK(r);
        EXPECT_FALSE(*r);
    }
    // The position is right but the room is not, so a gap is matched by both together.
    auto other_room = ev.fill_gap("!b:x", *gap, evs({"$2"}), std::nullopt);
    ASSERT_OK(other_room);
    EXPECT_FALSE(*other_room);
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 [g] $3");
}

TEST_F(EventCacheTest, PrependAddsOlderEventsBeforeTheFirst) {
    auto& ev = store_->events();
    ASSERT_OK(ev.append("!a:x", evs({"$5", "$6"})));
    // $5 is already cached, so only $3 and $4 are added, in the order given.
    ASSERT_OK(ev.prepend("!a:x", evs({"$3", "$4", "$5"})));
    // The second call goes before everything from the first, so paging backwards passes each older
    // batch in ascending order.
    ASSERT_OK(ev.prepend("!a:x", evs({"$1", "$2"})));
    EXPECT_EQ(shape(*store_, "!a:x"), "$1 $2 $3 $4 $5 $6");
    // A room with nothing cached has no first event to go before, and prepend still works there.
    ASSERT_OK(ev.prepend("!new:x", evs({"$1"})));
    EXPECT_EQ(shape(*store_, "!new:x"), "$1");
}

TEST_F(EventCacheTest, EventsAreFoundReplacedAndCleared) {
    auto& ev = store_->events();
    ASSERT_OK(ev.append("!a:x", evs({"$1", "$2"})));
    ASSERT_OK(ev.append("!b:x", evs({"$1"})));
    auto replaced = ev.replace_event("!a:x", "$2", "{\"redacted\":true}");
    ASSERT_OK(replaced);
    EXPECT_TRUE(*replaced);
    // Replacing an uncached event answers false and doesn't report an error.
    auto missing = ev.replace_event("!a:x", "$9", "{}");
    ASSERT_OK(missing);
    EXPECT_FALSE(*missing);

    auto found = ev.find("!a:x", "$2");
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(std::get<CachedEvent>((*found)->entry).json, "{\"redacted\":true}");
    auto none = ev.find("!c:x", "$2");
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_OK(ev.clear("!a:x"));
    EXPECT_EQ(shape(*store_, "!a:x"), "");
    // Clearing works on one room; the same id in the other room stays.
    EXPECT_EQ(shape(*store_, "!b:x"), "$1");
    ASSERT_OK(ev.append("!a:x", evs({"$1"})));  // cleared ids can be cached again
    EXPECT_EQ(shape(*store_, "!a:x"), "$1");
}

TEST_F(EventCacheTest, TheVerdictOfADecryptionStaysWithItsEventOverAReopen) {
    auto& ev = store_->events();
    // The two verdicts differ only in the sender part, so the later comparison shows that this
    // part is stored and updated.
    const Decryption doubt{Decryption::Sender::unknown_device, Decryption::Key::direct};
    const Decryption sure{Decryption::Sender::signed_device, Decryption::Key::direct};
    // $2 is given no verdict, and must come back without one instead of with some default.
    ASSERT_OK(ev.append("!a:x", std::vector<CachedEvent>{{"$1", "{}", doubt}, {"$2", "{}"}}));
    reopen();
    // Goes through store_ at each call because the reference taken at the top ends with the
    // reopen.
    auto verdict = [&](const char* id) {
        auto found = store_->events().find("!a:x", id);
        EXPECT_TRUE(found.ok() && found->has_value());
        return std::get<CachedEvent>((*found)->entry).decryption;
    };
    EXPECT_EQ(verdict("$1"), doubt);
    EXPECT_EQ(verdict("$2"), std::nullopt);
    ASSERT_OK(store_->events().replace_event("!a:x", "$1", "{}", sure));
    EXPECT_EQ(verdict("$1"), sure);
    // Replacing without a verdict removes the old one, since it belonged to the earlier content.
    ASSERT_OK(store_->events().replace_event("!a:x", "$1", "{\"redacted\":true}"));
    EXPECT_EQ(verdict("$1"), std::nullopt);
}

}  // namespace
}  // namespace drelt::matrix::store::test
