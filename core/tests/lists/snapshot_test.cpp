// Snapshot messages: their form, the size limit, reading them out of events and merging the room's
// snapshots into the lists.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace drelt::core::lists {
namespace {

using test::journal_has;
using test::journal_mark;
using Snapshots = test::ListsTest;

// One day in milliseconds, 24 * 3600 * 1000. The stamps are unsigned, so subtracting more than now
// holds would wrap to a huge value; the longest span used, 61 days, is far below the roughly
// 20,000 days in now.
constexpr std::uint64_t day = 86'400'000;
// A fixed time handed to build_snapshots and merge_snapshots as an argument, so the age limits can
// be tried to the millisecond whatever the machine's clock says.
constexpr std::uint64_t now = 1'750'000'000'000;

// One stamp fills both u and c, so a test varies a single number. The fields are exactly those
// that get posted: the message form test compares a posted item with this object.
json item(const std::string& id, std::uint64_t u, const std::string& name = "x") {
    return {{"id", id}, {"u", u}, {"c", u}, {"name", name}, {"done", false}};
}
// A tombstone carries only the id and the stamp u.
json gone(const std::string& id, std::uint64_t u) {
    return {{"id", id}, {"u", u}};
}

// Makes what merge_snapshots takes without going through event text. The default dev differs from
// the 0123abcd that tests set as their own, so a snapshot counts as another device's unless the
// test says otherwise.
CollectedSnapshot snap(const std::string& kind, std::vector<json> items, std::uint64_t ts,
                       const std::string& dev = "feedbeef", std::vector<json> tombs = {}) {
    CollectedSnapshot s;
    s.kind = kind;
    s.dev = dev;
    s.ts = ts;
    s.doc.items = std::move(items);
    s.doc.gone = std::move(tombs);
    return s;
}

// Counts the bytes of the compact JSON text. A Cyrillic letter counts as two, since dump writes
// UTF-8 unescaped by default.
std::size_t size_of(const json& content) {
    return content.dump().size();
}

TEST_F(Snapshots, MessageFormAndOnlyPendingKinds) {
    auto& s = core()->lists().state;
    s.dev = "0123abcd";
    s.shop.items = {item("a", now)};
    // The two ages lie on either side of the pruning limit: 61 days is dropped, one day is kept.
    s.shop.gone = {gone("old", now - 61 * day), gone("new", now - day)};
    s.tasks.items = {item("t", now)};
    // The tasks list holds an item too but is not marked, so a single result shows that the mark
    // decides what is built, not the content.
    s.need = {"shop"};
    const auto built = build_snapshots(*core(), now, "");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].first, "shop");
    const json& c = built[0].second;
    EXPECT_EQ(c["body"], "Списки Дрелта: покупки");
    EXPECT_EQ(c["msgtype"], "m.notice");
    const json& snapshot = c["ru.dastrin.drelt.lists"];
    EXPECT_EQ(snapshot["dev"], "0123abcd");
    EXPECT_EQ(snapshot["kind"], "shop");
    EXPECT_EQ(snapshot["v"], 1);
    EXPECT_EQ(snapshot["items"], json::array({item("a", now)}));
    EXPECT_EQ(snapshot["gone"], json::array({gone("new", now - day)})) << "pruned before it is posted";
    // Exactly body, msgtype and the lists object; a further field would also use up room under the
    // size limit.
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(s.shop.gone.size(), 1u) << "the pruning stays in memory";
    EXPECT_EQ(s.need, std::set<std::string>{"shop"}) << "building does not clear the pending mark";
    // The results come with shop before tasks, which is why the tasks message is looked for at
    // index 1.
    s.need = {"shop", "tasks"};
    const auto both = build_snapshots(*core(), now, "");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].second["body"], "Списки Дрелта: задачи");
}

// A list padded to an exact content length: the name of its one item carries the padding.
ListDoc padded(std::size_t length, std::vector<json> tombs, const std::string& dev) {
    // The same dev must be used here and in the later fit_snapshot call, because it is part of the
    // measured content; another length of dev would shift the total.
    ListDoc d;
    d.items = {item("a", now, "")};
    d.gone = std::move(tombs);
    // Far below the limit with an empty name, so nothing is left out of this one.
    const std::size_t current = size_of(*fit_snapshot("shop", d, dev).content);
    // Each x is one byte and needs no escaping, so the content grows from current to exactly
    // length. With 300 bytes for the empty name, 43,700 letters would give 44,000. The length must
    // not be below current, or the unsigned subtraction wraps.
    d.items[0]["name"] = std::string(length - current, 'x');
    return d;
}

TEST_F(Snapshots, SizeLimitToTheByte) {
    const std::string dev = "0123abcd";
    struct Case {
        std::size_t length;
        std::vector<std::string> kept;
    };
    // At 44,000 bytes everything stays. One byte more costs a tombstone, and removing one is
    // enough, so the other two remain in their stored order, 9 before 5, not sorted by stamp.
    const Case cases[] = {
        {44000, {"g1", "g2", "g3"}},
        {44001, {"g1", "g3"}},  // the oldest (u 3) goes first
    };
    for (const auto& c : cases) {
        ListDoc d = padded(c.length, {gone("g1", 9), gone("g2", 3), gone("g3", 5)}, dev);
        const auto fitted = fit_snapshot("shop", d, dev);
        ASSERT_TRUE(fitted.content) << c.length;
        EXPECT_LE(size_of(*fitted.content), snapshot_limit);
        std::vector<std::string> kept;
        for (const auto& t : (*fitted.content)["ru.dastrin.drelt.lists"]["gone"]) kept.push_back(t["id"]);
        EXPECT_EQ(kept, c.kept) << c.length;
        // The posted list must describe what the content really carries, since it is the shortened
        // form, not the full list, that a returning snapshot can equal.
        EXPECT_EQ(fitted.posted.gone.size(), c.kept.size());
    }
    // Two smallest stamps alike: the earlier in stored order goes first.
    ListDoc tie = padded(44001, {gone("g1", 3), gone("g2", 3), gone("g3", 5)}, dev);
    // g1 and g2 both have stamp 3 and only one has to go. A fixed choice makes the same list
    // shorten the same way each time it is fitted.
    const auto fitted = fit_snapshot("shop", tie, dev);
    ASSERT_TRUE(fitted.content);
    EXPECT_EQ((*fitted.content)["ru.dastrin.drelt.lists"]["gone"],
              json::array({gone("g2", 3), gone("g3", 5)}));
}

TEST_F(Snapshots, ItemsAloneOverTheLimitGiveNoMessageAndStayPending) {
    auto& s = core()->lists().state;
    // The name alone is longer than the limit, so dropping the tombstone cannot help and shop
    // gives no message. That must not hold up tasks, which is built as usual.
    s.shop.items = {item("a", now, std::string(44100, 'x'))};
    s.shop.gone = {gone("g", now)};
    s.tasks.items = {item("t", now)};
    s.need = {"shop", "tasks"};
    // The kind stays pending, so each attempt meets the same list again. The journal mark is taken
    // anew in each pass, and the count of one means one warning per attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto mark = journal_mark();
        const auto built = build_snapshots(*core(), now, "");
        ASSERT_EQ(built.size(), 1u);
        EXPECT_EQ(built[0].first, "tasks");
        std::size_t lines = 0;
        for (const auto& l : test::journal_lines_since(mark))
            if (l.find("! списки: shop, снимок больше предела события, пунктов 1") != std::string::npos) ++lines;
        EXPECT_EQ(lines, 1u);
    }
    EXPECT_EQ(s.need, (std::set<std::string>{"shop", "tasks"}));
    EXPECT_EQ(s.shop.gone.size(), 1u) << "only the copy loses tombstones";
}

TEST(ParseSnapshot, Table) {
    struct Case {
        const char* event;
        std::optional<std::string> kind;
        std::string dev;
        std::size_t items;
    };
    // No kind means the event holds no snapshot. Either of two content keys is accepted, and a
    // null under the first lets the second count. A dev that is no string becomes empty, and items
    // that are no objects or have an empty id are dropped. The kind must match exactly: a capital
    // letter, a leading space or an unknown word gives nothing.
    const Case cases[] = {
        {R"({"content":{"ru.dastrin.drelt.lists":{"kind":"shop","dev":"d1","items":[{"id":"a","u":1}],"gone":[]}}})",
         "shop", "d1", 1},
        {R"({"content":{"ru.dastrin.qavu.lists":{"kind":"shop","dev":"d2","items":[{"id":"a"},{"id":"b"}]}}})",
         "shop", "d2", 2},
        {R"({"content":{"ru.dastrin.drelt.lists":null,"ru.dastrin.qavu.lists":{"kind":"tasks"}}})", "tasks", "", 0},
        {R"({"content":{"ru.dastrin.drelt.lists":{"kind":"tasks","dev":5,"items":[7,{"id":""}]}}})", "tasks", "", 0},
        {R"({"content":{"ru.dastrin.drelt.lists":{"kind":"Shop"}}})", std::nullopt, "", 0},
        {R"({"content":{"ru.dastrin.drelt.lists":{"kind":"vault"}}})", std::nullopt, "", 0},
        {R"({"content":{"ru.dastrin.drelt.lists":{"kind":" shop"}}})", std::nullopt, "", 0},
        {R"({"content":{"ru.dastrin.drelt.lists":"shop"}})", std::nullopt, "", 0},
        {R"({"content":{"body":"hello","msgtype":"m.text"}})", std::nullopt, "", 0},
        {R"({"content":[1]})", std::nullopt, "", 0},
        {R"({"type":"m.room.message"})", std::nullopt, "", 0},
        {"not json", std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        const auto got = parse_snapshot(c.event);
        // Presence is compared first, so past the next line both got and c.kind hold a value and
        // may be dereferenced.
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.event;
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind) << c.event;
        EXPECT_EQ(got->dev, c.dev) << c.event;
        EXPECT_EQ(got->doc.items.size(), c.items) << c.event;
    }
}

TEST_F(Snapshots, OldSnapshotsCountOnlyAsTheNewestOfTheirKind) {
    auto& s = core()->lists().state;
    const std::uint64_t month = snapshot_age_ms;
    // Pins the limit itself, because the cases below are placed one millisecond around it.
    EXPECT_EQ(month, 30 * day);
    // 40 and 35 days old, no newer one: only the last is merged.
    ASSERT_TRUE(merge_snapshots(*core(), {snap("shop", {item("a", 1)}, now - 40 * day),
                                          snap("shop", {item("b", 1)}, now - 35 * day)},
                                now, ""));
    // Both snapshots are past 30 days. The one of 35 days is the newest of its kind and counts;
    // the one of 40 days is ignored.
    ASSERT_EQ(s.shop.items.size(), 1u);
    EXPECT_EQ(s.shop.items[0]["id"], "b");
    // To the millisecond: 30 days old still counts, one millisecond more does not (unless it is the last).
    merge_snapshots(*core(),
                    {snap("shop", {item("edge", 1)}, now - month), snap("shop", {item("past", 1)}, now - month - 1),
                     snap("shop", {item("last", 1)}, now)},
                    now, "");
    std::set<std::string> ids;
    // The list goes on from the first merge, so b is still there. The item past is missing because
    // its snapshot is a millisecond too old and a newer one, last, exists.
    for (const auto& i : s.shop.items) ids.insert(i["id"]);
    EXPECT_EQ(ids, (std::set<std::string>{"b", "edge", "last"}));
}

TEST_F(Snapshots, OwnPostsAreNotMergedButDecideWhatIsPending) {
    auto& s = core()->lists().state;
    // A snapshot counts as this computer's own when its dev equals this value.
    s.dev = "0123abcd";
    s.shop.items = {item("a", 5)};
    // The newest snapshot is this computer's own and equals the list: nothing to post.
    EXPECT_FALSE(merge_snapshots(*core(), {snap("shop", {item("a", 5)}, now, "0123abcd")}, now, ""));
    EXPECT_TRUE(s.need.empty());
    // An own snapshot holding something the list lacks is not taken back in.
    EXPECT_FALSE(merge_snapshots(*core(), {snap("shop", {item("a", 5), item("z", 9)}, now, "0123abcd")}, now, ""));
    EXPECT_EQ(s.shop.items.size(), 1u);
    // The newest snapshot has z and the list does not. They differ, so the list has to be posted
    // again although nothing was merged.
    EXPECT_EQ(s.need, std::set<std::string>{"shop"});
    // Cleared so that the mark checked below can only come from the next merge.
    s.need.clear();
    // The list holds one item more than the newest snapshot: post it.
    s.shop.items.push_back(item("b", 6));
    merge_snapshots(*core(), {snap("shop", {item("a", 5)}, now, "0123abcd")}, now, "");
    EXPECT_EQ(s.need, std::set<std::string>{"shop"});
}

TEST_F(Snapshots, AKindWithoutSnapshotsIsPostedOnlyWhenItHoldsSomething) {
    auto& s = core()->lists().state;
    // With no snapshot and two empty lists there is nothing to tell the room, so nothing becomes
    // pending.
    merge_snapshots(*core(), {}, now, "");
    EXPECT_TRUE(s.need.empty());
    // A tombstone alone counts as content. Shop stays unmarked because its empty snapshot equals
    // its empty list.
    s.tasks.gone = {gone("t", now)};
    merge_snapshots(*core(), {snap("shop", {}, now)}, now, "");
    EXPECT_EQ(s.need, std::set<std::string>{"tasks"});
}

TEST_F(Snapshots, ChangesFromAnotherDeviceAreJournalledAndSaved) {
    auto& s = core()->lists().state;
    s.shop.items = {item("a", 5)};
    const auto mark = journal_mark();
    // A snapshot without a device id is someone else's, never this computer's.
    EXPECT_TRUE(merge_snapshots(*core(),
                                {snap("shop", {item("a", 6, "новое"), item("b", 1)}, now, ""),
                                 snap("tasks", {}, now, "", {gone("x", now)})},
                                now, ""));
    // The two shop changes are a, whose stamp 6 beats the stored 5, and the new b. For tasks the
    // one change is a tombstone for an id the list never held.
    EXPECT_TRUE(journal_has(mark, "списки: shop, с другого устройства, перемен 2"));
    EXPECT_TRUE(journal_has(mark, "списки: tasks, с другого устройства, перемен 1"));
    EXPECT_EQ(stored()["shop"]["items"].size(), 2u);
    EXPECT_TRUE(s.need.empty()) << "the lists equal the newest snapshots";
    // Merged again: nothing changes, nothing is saved.
    std::filesystem::remove(file());
    EXPECT_FALSE(merge_snapshots(*core(), {snap("shop", {item("a", 6, "новое"), item("b", 1)}, now, "")}, now, ""));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// A list over the size limit posts once: the snapshot it posted, coming back as the newest, matches what
// it would post again, though the list itself keeps the tombstones that did not fit.
TEST_F(Snapshots, AListJustOverTheLimitPostsOnce) {
    auto& s = core()->lists().state;
    s.dev = "0123abcd";
    // Both tombstones are too young to be pruned, so only the size limit can remove one: g2, three
    // days old, goes before g1.
    s.shop = padded(44001, {gone("g1", now - 2 * day), gone("g2", now - 3 * day)}, s.dev);
    s.need = {"shop"};
    const auto built = build_snapshots(*core(), now, "");
    ASSERT_EQ(built.size(), 1u);
    // The message goes through event text and parse_snapshot, so the comparison later meets the
    // snapshot as it would come back from the room.
    const std::string posted = json{{"content", built[0].second}}.dump();
    // Reports the post as made, the step the room task takes after building.
    mark_need(*core(), "shop", true);
    auto parsed = parse_snapshot(posted);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->doc.gone.size(), 1u);
    EXPECT_EQ(s.shop.gone.size(), 2u);
    // The values follow the field order of the struct: doc, kind, dev, ts. The dev is this
    // computer's own, so the snapshot is compared with the list but not merged into it.
    CollectedSnapshot back{parsed->doc, parsed->kind, parsed->dev, now};
    // Comparing the full list of two tombstones with the posted one would mark shop again in each
    // round and post without end; three rounds show that it settles.
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_FALSE(merge_snapshots(*core(), {back}, now, ""));
        EXPECT_TRUE(s.need.empty()) << "cycle " << cycle;
        EXPECT_TRUE(build_snapshots(*core(), now, "").empty());
    }
}

}  // namespace
}  // namespace drelt::core::lists
