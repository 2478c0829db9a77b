// List documents: canonical text, ranks and merges, pruning at the 14- and 60-day limits, and the edits.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "drelt/core/lists/listdata.hpp"

namespace drelt::core::listdata {
namespace {

using nlohmann::json;

// One day in milliseconds, the unit of the stamps: 14 days come to 1,209,600,000 and 60 days to
// 5,184,000,000.
constexpr std::uint64_t day = 86'400'000;

// Same JSON kind and value: an integer is not a double here.
bool same_kind_and_value(const json& a, const json& b) {
    // The JSON library's == finds 3 and 3.0 equal, so the float check has to be made apart. Signed
    // and unsigned integers still pass as the same kind.
    return a.is_number_float() == b.is_number_float() && a == b;
}

// The text decides between versions with equal stamps, so equal content must give equal bytes.
// Null members of an object are dropped while nulls in an array stay, a comma follows each member,
// and numbers are written without an exponent. Integers pass through a double: 9007199254740993
// comes out as 9007199254740992, and 18446744073709551615 as its shortest round-trip digits padded
// with zeros.
TEST(Canonical, Table) {
    struct Case {
        json value;
        std::string text;
    };
    const Case cases[] = {
        {json::parse(R"({"u":5,"id":"ab","done":false,"x":null})"), R"({"done":false,"id":"ab","u":5,})"},
        {json::parse(R"({"a":null,"b":null})"), "{}"},
        {json::parse("[null]"), "[null,]"},
        {json::array(), "[]"},
        {json::object(), "{}"},
        {-0.0, "0"},
        {json::parse("2.50"), "2.5"},
        {-2.5, "-2.5"},
        {json::parse("1e15"), "1000000000000000"},
        {json::parse("-1e15"), "-1000000000000000"},
        {999999999999999.0, "999999999999999"},
        {json::parse("1.5e16"), "15" + std::string(15, '0')},
        {json::parse("1e-7"), "0.0000001"},
        {json::parse("1e300"), "1" + std::string(300, '0')},
        {0.1, "0.1"},
        {123456789012345.5, "123456789012345.5"},
        {json::parse("-1.25e-3"), "-0.00125"},
        {json::parse("5e-324"), "0." + std::string(323, '0') + "5"},
        {json::parse("1.7976931348623157e308"), "17976931348623157" + std::string(292, '0')},
        {json(std::uint64_t{9007199254740993}), "9007199254740992"},
        {json(std::uint64_t{18446744073709551615u}), "18446744073709552000"},
        {json(std::int64_t{-3}), "-3"},
        {json(std::int64_t{-9007199254740993}), "-9007199254740992"},
        {true, "true"},
        {nullptr, "null"},
        // The quote, the backslash, the named controls, other controls as \u00xx; the slash, DEL and
        // everything beyond ASCII as they are.
        {"\"\\\b\t\n\f\r\x01\x1f/\x7fё", "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7fё\""},
        // Byte order of the UTF-8 names; a prefix first.
        {json::parse(R"({"b":1,"é":2,"ab":3,"a":4,"B":5})"), R"({"B":5,"a":4,"ab":3,"b":1,"é":2,})"},
        {json::parse(R"({"o":{"z":[1,{"y":null}],"a":"x"}})"), R"({"o":{"a":"x","z":[1,{},],},})"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text) << c.value.dump();
}

// Only a non-negative integer that fits 64 bits is a valid stamp. Anything else reads as 0, even
// 7.0, and an entry that is not an object does not fail either.
TEST(ReadingRules, TimeMembers) {
    struct Case {
        json entry;
        std::uint64_t u;
    };
    const Case cases[] = {
        {json::parse(R"({"u":7})"), 7},
        {json::parse(R"({"u":18446744073709551615})"), 18446744073709551615u},
        {json::parse(R"({})"), 0},
        {json::parse(R"({"u":-4})"), 0},
        {json::parse(R"({"u":7.0})"), 0},
        {json::parse(R"({"u":7e0})"), 0},
        {json::parse(R"({"u":18446744073709551616})"), 0},  // too large: read as a double
        {json::parse(R"({"u":"7"})"), 0},
        {json::parse(R"({"u":null})"), 0},
        {json::parse("[1]"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(time_of(c.entry, "u"), c.u) << c.entry.dump();
    // Only the JSON value true counts as done; 1 and "true" do not.
    EXPECT_TRUE(done_of(json::parse(R"({"done":true})")));
    EXPECT_FALSE(done_of(json::parse(R"({"done":1})")));
    EXPECT_FALSE(done_of(json::parse(R"({"done":"true"})")));
    // An id that is not a string reads as empty, and read_doc skips entries with an empty id.
    EXPECT_EQ(id_of(json::parse(R"({"id":5})")), "");
}

// The rank is a total order that merges rely on: the stamp decides first, then a tombstone beats
// an item, and only then is the canonical text compared. Here a and b share stamp 5, so "A" before
// "B" decides; a as a tombstone beats both, and any item with stamp 6 beats that.
TEST(Rank, OrdersByStampThenTombstoneThenText) {
    const json a = json::parse(R"({"id":"a","u":5,"name":"A"})");
    const json b = json::parse(R"({"id":"a","u":5,"name":"B"})");
    EXPECT_LT(entry_rank(a, false), entry_rank(b, false));
    EXPECT_LT(entry_rank(b, false), entry_rank(a, true));
    EXPECT_LT(entry_rank(a, true), entry_rank(json::parse(R"({"id":"a","u":6})"), false));
    // A stamp written as a double ranks as 0.
    EXPECT_LT(entry_rank(json::parse(R"({"id":"a","u":9.5})"), true), entry_rank(json::parse(R"({"id":"a","u":1})"), false));
}

// Builds the document through read_doc, so test data passes the same filter and duplicate handling
// as real input. The flag tells read_doc whether the entries are tombstones.
ListDoc doc(const char* items, const char* gone = "[]") {
    ListDoc d;
    read_doc(json{{"items", json::parse(items)}}, "items", false, d);
    read_doc(json{{"gone", json::parse(gone)}}, "gone", true, d);
    return d;
}

// Keeps the order of the entries, so comparing the result checks their positions as well as which
// ids are there.
std::vector<std::string> ids(const std::vector<json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(id_of(e));
    return out;
}

// An id lives in one of the two lists, and an incoming version replaces the local one only if it
// ranks higher. A winning item goes to the end of its list, and a winning tombstone takes the item
// out of items. An equal version reports no change.
TEST(MergeEntry, Table) {
    struct Case {
        const char* name;
        ListDoc local;
        json incoming;
        bool tombstone;
        bool changed;
        std::vector<std::string> items, gone;
        std::uint64_t u_of_x;
    };
    const Case cases[] = {
        {"equal version", doc(R"([{"id":"x","u":3}])"), json::parse(R"({"id":"x","u":3})"), false, false, {"x"}, {}, 3},
        {"new id goes to the end", doc(R"([{"id":"a","u":1}])"), json::parse(R"({"id":"x","u":3})"), false, true,
         {"a", "x"}, {}, 3},
        {"newer version moves to the end", doc(R"([{"id":"x","u":3},{"id":"a","u":1}])"),
         json::parse(R"({"id":"x","u":4})"), false, true, {"a", "x"}, {}, 4},
        {"older version is refused", doc(R"([{"id":"x","u":3}])"), json::parse(R"({"id":"x","u":2})"), false, false,
         {"x"}, {}, 3},
        {"tombstone beats an item of the same stamp", doc(R"([{"id":"x","u":3}])"),
         json::parse(R"({"id":"x","u":3})"), true, true, {}, {"x"}, 3},
        {"item of the same stamp does not undo a removal", doc("[]", R"([{"id":"x","u":3}])"),
         json::parse(R"({"id":"x","u":3,"name":"zzz"})"), false, false, {}, {"x"}, 3},
        {"an item comes back only with a greater stamp", doc(R"([{"id":"a","u":1}])", R"([{"id":"x","u":100}])"),
         json::parse(R"({"id":"x","u":101})"), false, true, {"a", "x"}, {}, 101},
        {"a double stamp loses to any valid one", doc(R"([{"id":"x","u":1}])"), json::parse(R"({"id":"x","u":5.5})"),
         false, false, {"x"}, {}, 1},
    };
    for (const auto& c : cases) {
        // merge_entry edits the document in place, so it works on a copy of the constant case.
        ListDoc d = c.local;
        EXPECT_EQ(merge_entry(d, c.incoming, c.tombstone), c.changed) << c.name;
        EXPECT_EQ(ids(d.items), c.items) << c.name;
        EXPECT_EQ(ids(d.gone), c.gone) << c.name;
        // The entry may have ended in either list, so both are searched. If it were in neither,
        // this loop would check nothing; the id comparisons above cover that.
        for (const auto* list : {&d.items, &d.gone})
            for (const auto& e : *list)
                if (id_of(e) == "x") {
                    EXPECT_EQ(time_of(e, "u"), c.u_of_x) << c.name;
                }
    }
}

// Two devices may receive the same versions in opposite order and must still agree. With both
// stamps at 5 the canonical text decides, so the arrival order has no influence.
TEST(MergeEntry, EqualStampsEndTheSameWhateverTheOrder) {
    const json a = json::parse(R"({"id":"x","u":5,"name":"Молоко"})");
    const json b = json::parse(R"({"id":"x","u":5,"name":"Хлеб"})");
    ListDoc one, two;
    merge_entry(one, a, false);
    merge_entry(one, b, false);
    merge_entry(two, b, false);
    merge_entry(two, a, false);
    EXPECT_EQ(one, two);
    // The expected name follows from the texts: they first differ inside the name, where the UTF-8
    // bytes of "Х" (D0 A5) are greater than those of "М" (D0 9C), so "Хлеб" wins.
    EXPECT_EQ(one.items.at(0)["name"], canonical_json(a) > canonical_json(b) ? "Молоко" : "Хлеб");
}

// Of the seven elements only the two objects with id "a" are entries; the others are not objects
// or lack a non-empty string id. The duplicate with stamp 7 beats the one with stamp 3.
TEST(ReadDoc, SkipsWhatIsNotAnEntryAndKeepsTheGreaterDuplicate) {
    ListDoc d = doc(R"([5, {"u":1}, {"id":"","u":2}, {"id":"a","u":3}, {"id":"a","u":7}, "x", {"id":4}])");
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(time_of(d.items[0], "u"), 7u);
    ListDoc none;
    // A document that is not an object, or a member that is not an array, adds nothing and raises
    // no error.
    read_doc(json::array(), "items", false, none);
    read_doc(json{{"items", json::object()}}, "items", false, none);
    EXPECT_TRUE(none.items.empty());
}

// The count covers entries that changed something, so a device that gets its own state back sees
// 0. At time 10 the tombstone with stamp 3 is far from the age limit.
TEST(MergeDoc, CopyOfItselfCountsNothing) {
    ListDoc d = doc(R"([{"id":"a","u":1},{"id":"b","u":2}])", R"([{"id":"c","u":3}])");
    const ListDoc copy = d;
    EXPECT_EQ(merge_doc(d, copy, 10), 0u);
    EXPECT_EQ(d, copy);
}

// Tombstone age to the millisecond: merged and kept up to 60 days after `u`, gone one millisecond later;
// the item copy kept up to 14 days, removed one millisecond later.
TEST(Limits, SixtyAndFourteenDaysToTheMillisecond) {
    const std::uint64_t u = 1'700'000'000'000;
    struct Case {
        std::uint64_t now;
        bool merged, kept, it_kept;
    };
    const Case cases[] = {
        {u, true, true, true},
        {u + keep_item_ms, true, true, true},
        {u + keep_item_ms + 1, true, true, false},
        {u + keep_tombstone_ms, true, true, false},
        {u + keep_tombstone_ms + 1, false, false, false},
    };
    EXPECT_EQ(keep_item_ms, 14 * day);
    EXPECT_EQ(keep_tombstone_ms, 60 * day);
    const json t = {{"id", "x"}, {"u", u}, {"arch", true}, {"it", {{"id", "x"}, {"name", "Хлеб"}}}};
    // Merging and pruning must share the same limit. If merging still took a tombstone that
    // pruning had dropped, another device's older copy would bring it back after each prune.
    for (const auto& c : cases) {
        ListDoc incoming;
        incoming.gone.push_back(t);
        ListDoc local;
        EXPECT_EQ(merge_doc(local, incoming, c.now), c.merged ? 1u : 0u) << c.now - u;
        ListDoc pruned = incoming;
        prune(pruned, c.now);
        ASSERT_EQ(pruned.gone.size(), c.kept ? 1u : 0u) << c.now - u;
        // Past 60 days the list is empty, so the entry may be looked at only when it was kept.
        // Losing the item copy must leave the stamp and the archive flag as they were.
        if (c.kept) {
            EXPECT_EQ(pruned.gone[0].contains("it"), c.it_kept) << c.now - u;
            EXPECT_EQ(pruned.gone[0]["arch"], true);
            EXPECT_EQ(time_of(pruned.gone[0], "u"), u);
        }
    }
    // A tombstone with no valid stamp counts as 0: long past.
    ListDoc incoming, local;
    // The unreadable stamp gives an age of 1,700,000,000,000 ms, far over the limit of
    // 5,184,000,000 ms.
    incoming.gone.push_back(json::parse(R"({"id":"y","u":"soon"})"));
    EXPECT_EQ(merge_doc(local, incoming, u), 0u);
    // A stamp near the top of the range does not overflow into "long ago".
    ListDoc future;
    future.gone.push_back(json{{"id", "z"}, {"u", std::uint64_t{18446744073709551615u}}});
    // A plain unsigned now - u would wrap round to 1,700,000,000,001 ms here and look older than
    // 60 days, so a stamp ahead of the clock needs care in the age check.
    prune(future, u);
    EXPECT_EQ(future.gone.size(), 1u);
}

// One device may have pruned the item copy while another still holds it. Stamps and tombstone
// state are equal, so the text decides: after "id" the stripped one goes on with "u" and the full
// one with "it", and "u" is the greater. A merge therefore never brings the copy back.
TEST(Limits, StrippedCopyWinsEveryMerge) {
    const std::uint64_t u = 1'000;
    const json full = {{"id", "x"}, {"u", u}, {"arch", true}, {"it", {{"id", "x"}, {"name", "Хлеб"}}}};
    json stripped = full;
    stripped.erase("it");
    for (bool stripped_first : {true, false}) {
        ListDoc d;
        merge_entry(d, stripped_first ? stripped : full, true);
        merge_entry(d, stripped_first ? full : stripped, true);
        ASSERT_EQ(d.gone.size(), 1u);
        EXPECT_FALSE(d.gone[0].contains("it")) << stripped_first;
    }
}

// The two documents differ in item order, in one name and in the item copy, yet count as equal
// because the ids, their stamps and the lists they stand in agree.
TEST(SameState, ComparesStampsNotOrderOrOtherMembers) {
    ListDoc a = doc(R"([{"id":"a","u":1,"name":"x"},{"id":"b","u":2}])",
                    R"([{"id":"c","u":3,"arch":true,"it":{"id":"c"}}])");
    ListDoc b = doc(R"([{"id":"b","u":2},{"id":"a","u":1,"name":"y"}])", R"([{"id":"c","u":3,"arch":true}])");
    EXPECT_TRUE(same_state(a, b));
    b.items[0]["u"] = 5;
    EXPECT_FALSE(same_state(a, b));
    // Ids and stamps match those of a, but "c" is an item here and a tombstone there.
    ListDoc c = doc(R"([{"id":"a","u":1},{"id":"b","u":2},{"id":"c","u":3}])");
    EXPECT_FALSE(same_state(a, c)) << "an item is not a tombstone";
}

TEST(NewId, EightLowercaseHexDigits) {
    std::set<std::string> seen;
    const std::regex form("[0-9a-f]{8}");
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // Eight hex digits give 4,294,967,296 values, so 2000 random draws should hardly repeat. The
    // bound still lets up to nine repeats pass, which keeps the test from failing by chance.
    EXPECT_GT(seen.size(), 1990u);
}

// --- edits -------------------------------------------------------------------------------------------

TEST(Numbers, StoredForms) {
    // Whole values are stored as integers, unsigned unless negative, and -0.0 becomes a plain 0.
    // This keeps 2.0 and 2 from being two different stored values.
    EXPECT_TRUE(stored_number(2.0).is_number_unsigned());
    EXPECT_TRUE(stored_number(-0.0).is_number_unsigned());
    EXPECT_EQ(stored_number(-0.0).get<std::uint64_t>(), 0u);
    EXPECT_TRUE(stored_number(-1).is_number_integer() && !stored_number(-1).is_number_unsigned());
    EXPECT_TRUE(stored_number(1.5).is_number_float());
    // From this size on a whole value stays a double; its canonical text is 1000000000000000 all
    // the same.
    EXPECT_TRUE(stored_number(1e15).is_number_float());
    // JSON has no form for NaN or infinity, so they become null.
    EXPECT_TRUE(stored_number(std::nan("")).is_null());
    EXPECT_TRUE(stored_number(HUGE_VAL).is_null());
}

// The key ignores case, treats "ё" as "е", trims the ends and turns a run of spaces into one, with
// the no-break, em and ideographic spaces counted as spaces. It serves for comparing; the name
// itself is stored as typed apart from trimming and the first letter.
TEST(NameKey, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"Ёлка", "елка", true},
        {"Молоко  2,5%", "молоко 2,5%", true},
        {"  хлеб\u00a0\u2003белый\t", "ХЛЕБ БЕЛЫЙ", true},
        {"Хлеб", "Хлебы", false},
    };
    for (const auto& c : cases) EXPECT_EQ(name_key(c.a) == name_key(c.b), c.same) << c.a << " / " << c.b;
    // A capital sigma at the end of a word becomes the final sigma.
    EXPECT_EQ(name_key("ΟΔΟΣ ΣΑ"), "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1");
    EXPECT_EQ(name_key("  Молоко \u3000 2,5% "), "молоко 2,5%");
    // The capital of "ß" is two letters, so the text can grow; the rest of the string is left
    // alone.
    EXPECT_EQ(capitalize_first("ßa"), "SSa");
    EXPECT_EQ(capitalize_first("ёж ёж"), "Ёж ёж");
}

// A match adds the quantity, keeps the stored name and raises the stamp to the greater of now and
// the old stamp plus one. So 1 + 2 gives 3 with stamp 100, and the next edit at 100 gives 101. A
// price of -1 means none was given and leaves 50, while 0 is a real price and replaces it.
TEST(AddShop, AddsToTheOpenItemOfTheSameName) {
    std::vector<json> items = {json::parse(R"({"id":"a","name":"Хлеб","qty":1,"price":50,"done":false,"c":1,"u":1})")};
    ASSERT_TRUE(add_shop(items, "  хлеб ", 2, -1, 100));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["qty"], 3);
    EXPECT_EQ(items[0]["price"], 50);
    EXPECT_EQ(items[0]["name"], "Хлеб");
    EXPECT_EQ(time_of(items[0], "u"), 100u);
    ASSERT_TRUE(add_shop(items, "ХЛЕБ", 1.5, 0, 100));
    EXPECT_TRUE(items[0]["qty"].is_number_float());
    EXPECT_DOUBLE_EQ(items[0]["qty"].get<double>(), 4.5);
    EXPECT_EQ(items[0]["price"], 0);
    EXPECT_EQ(time_of(items[0], "u"), 101u) << "a second change in the same millisecond still raises u";
    // A name of nothing but spaces, the no-break one included, is refused.
    EXPECT_FALSE(add_shop(items, " \u00a0 ", 1, 1, 100));
}

TEST(AddShop, NewItemsAndTheirNumbers) {
    struct Case {
        double qty, price;
        json want_qty, want_price;
    };
    // A quantity of zero, below zero or NaN becomes 1, and a negative or NaN price becomes -1. The
    // double 2.0 must come out as the integer 2, which same_kind_and_value checks.
    const Case cases[] = {
        {0, -5, 1, -1}, {-3, 0, 1, 0}, {1.5, 12.25, 1.5, 12.25}, {2.0, 10, 2, 10}, {std::nan(""), std::nan(""), 1, -1},
    };
    for (const auto& c : cases) {
        std::vector<json> items = {json::parse(R"({"id":"d","name":"молоко","done":true,"c":1,"u":1})")};
        ASSERT_TRUE(add_shop(items, "  молоко   свежее ", c.qty, c.price, 50));
        ASSERT_TRUE(add_shop(items, "Молоко", 1, -1, 50)) << "a done item of that name is not added to";
        ASSERT_EQ(items.size(), 3u);
        // New items go to the end, so index 0 is the done item and index 1 the first one added.
        // Spaces inside its name are kept.
        const json& made = items[1];
        EXPECT_EQ(made["name"], "Молоко   свежее");
        EXPECT_TRUE(same_kind_and_value(made["qty"], c.want_qty)) << made.dump();
        EXPECT_TRUE(same_kind_and_value(made["price"], c.want_price)) << made.dump();
        EXPECT_EQ(made["done"], false);
        EXPECT_EQ(made.size(), 7u) << made.dump();
    }
}

TEST(AddTask, TrimsCapitalisesAndKeepsAHeadingOnlyWhenThereIsOne) {
    std::vector<json> items;
    ASSERT_TRUE(add_task(items, "  купить   хлеб ", "  ", 10));
    ASSERT_TRUE(add_task(items, "ßtraße", " Дом ", 10));
    EXPECT_EQ(items[0]["text"], "Купить   хлеб");
    // A blank heading leaves the member out instead of storing an empty string; clear_done and
    // regroup take such items as having an empty heading.
    EXPECT_FALSE(items[0].contains("g"));
    EXPECT_EQ(items[1]["text"], "SStraße");
    EXPECT_EQ(items[1]["g"], "Дом");
    EXPECT_FALSE(add_task(items, "\t", "Дом", 10));
}

// The new "c" is now, or one more than the "c" already in the list when that is ahead of the
// clock: with 1010 present and now at 1000 it is 1011. The stamp "u" is simply now, and values the
// caller put in either member are overwritten.
TEST(InsertItem, NewItemsSortAfterEveryOther) {
    std::vector<json> items;
    insert_item(items, json::object(), 1000);
    EXPECT_EQ(time_of(items[0], "c"), 1000u);
    items[0]["c"] = 1010;
    insert_item(items, json{{"c", 3}, {"u", 4}}, 1000);
    EXPECT_EQ(time_of(items[1], "c"), 1011u);
    EXPECT_EQ(time_of(items[1], "u"), 1000u);
}

// Reopening must raise the stamp again rather than restore the old one, or the done version would
// win the next merge. At time 500 the stamp goes 500, 501, 502, while doneAt holds the time
// itself.
TEST(Toggle, TwiceIsOpenAgainWithTwoRaises) {
    std::vector<json> items = {json::parse(R"({"id":"a","text":"x","done":false,"c":1,"u":500})")};
    ASSERT_TRUE(toggle(items, "a", 500));
    EXPECT_EQ(items[0]["done"], true);
    EXPECT_EQ(items[0]["doneAt"], 500);
    ASSERT_TRUE(toggle(items, "a", 500));
    EXPECT_EQ(items[0]["done"], false);
    EXPECT_FALSE(items[0].contains("doneAt"));
    EXPECT_EQ(time_of(items[0], "u"), 502u);
    EXPECT_FALSE(toggle(items, "b", 500));
}

TEST(Update, Table) {
    // The quantity is parsed as a double on purpose, so that a patch with the integer 3 is a
    // change of kind only.
    const json base = json::parse(R"({"id":"a","name":"Хлеб","qty":3.0,"price":10,"done":false,"c":1,"u":7})");
    struct Case {
        const char* patch;
        bool changed;
        const char* member;
        json value;
    };
    // Values of the wrong type and blank names are ignored, and quantity and price are corrected
    // as for a new item. The heading, the done flag and the id cannot be changed this way, and a
    // patch that is not an object does nothing.
    const Case cases[] = {
        {R"({"name":"Хлеб","price":10})", false, "name", "Хлеб"},
        {R"({"qty":"2","name":"  "})", false, "name", "Хлеб"},
        {R"({"qty":3})", true, "qty", 3},  // the integer 3 replaces the double 3.0
        {R"({"qty":0})", true, "qty", 1},
        {R"({"price":-2})", true, "price", -1},
        {R"({"text":" новый "})", true, "text", "новый"},
        {R"({"g":"Дом","done":true,"id":"b"})", false, "name", "Хлеб"},
        {R"([1])", false, "name", "Хлеб"},
    };
    for (const auto& c : cases) {
        std::vector<json> items = {base};
        EXPECT_EQ(update(items, "a", json::parse(c.patch), 7), c.changed) << c.patch;
        EXPECT_TRUE(same_kind_and_value(items[0][c.member], c.value)) << c.patch << " " << items[0].dump();
        // Now equals the old stamp, so a real change must give 8, and a patch without effect must
        // leave 7 so that it does not outrank other devices' edits.
        EXPECT_EQ(time_of(items[0], "u"), c.changed ? 8u : 7u) << c.patch;
        EXPECT_FALSE(items[0].contains("g")) << c.patch;
    }
}

TEST(Remove, TurnsTheItemIntoAPlainTombstone) {
    ListDoc d = doc(R"([{"id":"a","u":9,"name":"x"},{"id":"b","u":1}])", R"([{"id":"g","u":3}])");
    // Only items are searched; a tombstone is not removed a second time.
    EXPECT_FALSE(remove(d, "g", 5)) << "an id only a tombstone has";
    ASSERT_TRUE(remove(d, "a", 5));
    EXPECT_EQ(ids(d.items), std::vector<std::string>{"b"});
    // The new stamp is 9 + 1, since now is behind the item's own stamp; with now alone the
    // tombstone would lose to the item it removes. The name is not kept.
    EXPECT_EQ(d.gone.back(), json::parse(R"({"id":"a","u":10})"));
}

// The heading is optional: no value takes the done items of any heading, and a given one is
// compared with the ends trimmed on both sides, so "Дом " matches "Дом" and " Дом".
TEST(ClearDone, ArchivesTheDoneItemsInTheirOrder) {
    const char* items = R"([{"id":"a","done":true,"g":"Дом","c":1,"u":1,"text":"x","doneAt":4},
                            {"id":"b","done":false,"c":2,"u":2},
                            {"id":"c","done":true,"c":3,"u":3},
                            {"id":"d","done":true,"g":" Дом","c":4,"u":40}])";
    ListDoc all = doc(items);
    EXPECT_EQ(clear_done(all, std::nullopt, 20), 3u);
    EXPECT_EQ(ids(all.items), std::vector<std::string>{"b"});
    EXPECT_EQ(ids(all.gone), (std::vector<std::string>{"a", "c", "d"}));
    // The archived copy leaves out "c" and "u", and the tombstone carries a stamp of its own: 20
    // for the item at 1, but 41 for the one at 40.
    EXPECT_EQ(all.gone[0], json::parse(R"({"id":"a","u":20,"arch":true,"it":{"id":"a","done":true,"g":"Дом","text":"x","doneAt":4}})"));
    EXPECT_EQ(time_of(all.gone[2], "u"), 41u);

    ListDoc home = doc(items);
    EXPECT_EQ(clear_done(home, std::string("Дом "), 20), 2u);
    EXPECT_EQ(ids(home.items), (std::vector<std::string>{"b", "c"}));
    ListDoc none = doc(items);
    EXPECT_EQ(clear_done(none, std::string(" "), 20), 1u) << "an empty heading clears the done items without one";
    EXPECT_EQ(ids(none.gone), std::vector<std::string>{"c"});
}

TEST(Regroup, RenamesOrTakesTheHeadingAway) {
    std::vector<json> items = {json::parse(R"({"id":"a","g":"Дом","u":1})"), json::parse(R"({"id":"b","u":1})"),
                               json::parse(R"({"id":"c","g":" Дом ","done":true,"u":1})")};
    // The two headings are equal once trimmed, so nothing counts as changed and no stamp is
    // raised.
    EXPECT_EQ(regroup(items, " Дом", "Дом ", 5), 0u);
    // Done items are regrouped too, and an empty target removes the member. The item without a
    // heading does not match and keeps its stamp.
    EXPECT_EQ(regroup(items, "Дом", "", 5), 2u);
    EXPECT_FALSE(items[0].contains("g"));
    EXPECT_FALSE(items[2].contains("g"));
    EXPECT_EQ(time_of(items[1], "u"), 1u);
    // An empty source matches the items without a heading, which by now are all three.
    EXPECT_EQ(regroup(items, "", " Работа ", 5), 3u);
    for (const auto& i : items) EXPECT_EQ(i["g"], "Работа");
}

}  // namespace
}  // namespace drelt::core::listdata
