// The lists state of the core: lists.json, the view, `list_act`, the accessors of the room task, and the
// lists of one account kept from another.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <regex>

#include "fixture.hpp"

namespace drelt::core::lists {
namespace {

namespace fs = std::filesystem;
using test::journal_lines_since;
using test::journal_mark;
using test::journal_has;

using ListsState = test::ListsTest;

// The view is taken before any edit and the file must still be absent after it, so reading the
// lists never creates lists.json. Only the edit that follows brings it into being, and that first
// save already holds both kinds, including the untouched tasks.
TEST_F(ListsState, NoFileGivesEmptyListsAndTheFirstSaveWritesTheWholeState) {
    EXPECT_EQ(view(*core()), json::parse(R"({"live":false,"shop":[],"tasks":[]})"));
    EXPECT_FALSE(fs::exists(file()));
    act("shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    const std::string text = test::read_file(file());
    const json j = json::parse(text);
    // The json type keeps object keys sorted and dump() without arguments adds no whitespace, so
    // text that survives a parse and dump unchanged was written in exactly that form.
    EXPECT_EQ(text, j.dump()) << "compact, keys in byte order";
    EXPECT_TRUE(text.starts_with("{\"dev\":")) << text;
    EXPECT_TRUE(std::regex_match(j["dev"].get<std::string>(), std::regex("[0-9a-f]{8}")));
    // Indexing a const json needs the key to exist, so an unset room has to be stored as null and
    // not left out.
    EXPECT_EQ(j["room"], nullptr);
    EXPECT_EQ(j["need"], json::array({"shop"}));
    EXPECT_EQ(j["tasks"], json::parse(R"({"gone":[],"items":[]})"));
    ASSERT_EQ(j["shop"]["items"].size(), 1u);
    EXPECT_EQ(j["shop"]["items"][0]["name"], "Хлеб");
    EXPECT_FALSE(fs::exists(dir_.path() / "drelt" / "lists.tmp"));
}

// Each member of the file is judged by itself: a bad one falls back to its default while good ones
// beside it are kept, and text that is not a JSON object still loads as an empty state.
TEST_F(ListsState, LoadTable) {
    struct Case {
        const char* file;
        std::optional<std::string> room;
        std::set<std::string> need;
        std::size_t shop_items;
        bool same_dev;
    };
    // In the first row the duplicate "shop" collapses, while "Shop", 5 and "tasks " are dropped
    // because kinds match exactly, leaving {"shop"}. In the second row an empty room stays an
    // empty string, which differs from no room at all. In the third row a shop that is an array, a
    // task that is a number and a task with an empty id all vanish.
    const Case cases[] = {
        {R"({"dev":"0a0b0c0d","need":["shop","shop","Shop",5,"tasks "],"room":"!r:x","shop":{"items":[{"id":"a"}]}})",
         "!r:x", {"shop"}, 1, true},
        {R"({"dev":"","room":"","need":"shop"})", "", {}, 0, false},
        {R"({"dev":7,"room":5,"shop":[{"id":"a"}],"tasks":{"items":[1,{"id":""}]}})", std::nullopt, {}, 0, false},
        {"not json", std::nullopt, {}, 0, false},
        {"[]", std::nullopt, {}, 0, false},
    };
    for (const auto& c : cases) {
        test::write_file(file(), c.file);
        const auto s = load(file());
        EXPECT_EQ(s.room, c.room) << c.file;
        EXPECT_EQ(s.need, c.need) << c.file;
        EXPECT_EQ(s.shop.items.size(), c.shop_items) << c.file;
        EXPECT_TRUE(s.tasks.items.empty()) << c.file;
        // Only the first row has a usable dev, which must come back unchanged. The other rows get
        // a fresh one, and the next check holds it to eight lowercase hex digits.
        EXPECT_EQ(s.dev == "0a0b0c0d", c.same_dev) << c.file;
        EXPECT_TRUE(std::regex_match(s.dev, std::regex("[0-9a-f]{8}"))) << c.file;
        EXPECT_FALSE(s.live);
    }
}

TEST_F(ListsState, RefusedEditsChangeNothingAndWakeNobody) {
    auto& wake = core()->lists().wake;
    struct Case {
        const char* kind;
        json op;
        const char* error;
    };
    // The first two rows pair a valid op with a wrong kind and the rest pair a valid kind with a
    // wrong op, so each error has a single cause. The op itself may be an array or a bare string,
    // which must be refused like an unknown op.
    const Case cases[] = {
        {"Shop", {{"op", "add_shop"}, {"name", "x"}}, "нет такого списка"},
        {" tasks", {{"op", "add_task"}, {"text", "x"}}, "нет такого списка"},
        {"shop", {{"op", "Add_shop"}, {"name", "x"}}, "нет такой правки"},
        {"shop", {{"name", "x"}}, "нет такой правки"},
        {"shop", json::array({"add_shop"}), "нет такой правки"},
        {"tasks", "toggle", "нет такой правки"},
    };
    for (const auto& c : cases) {
        auto r = apply_op(*core(), c.kind, c.op);
        ASSERT_FALSE(r.ok()) << c.op.dump();
        EXPECT_EQ(r.error(), c.error) << c.op.dump();
        // take() also clears the notice, so asking inside the loop ties a stray wake to the row
        // that caused it.
        EXPECT_FALSE(wake.take()) << c.op.dump();
    }
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(has_need(*core()));
}

// Unlike a refused edit, a toggle of an unknown id is accepted: it answers with the unchanged view
// and gives notice, yet saves nothing and marks no kind as pending.
TEST_F(ListsState, AnEditThatChangesNothingStillWakesTheRoomTask) {
    const json v = act("tasks", {{"op", "toggle"}, {"id", "nobody"}});
    EXPECT_EQ(v, view(*core()));
    EXPECT_TRUE(core()->lists().wake.take());
    EXPECT_FALSE(core()->lists().wake.take()) << "one notice is remembered, not two";
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(has_need(*core()));
}

TEST_F(ListsState, MembersOfTheWrongTypeCountAsAbsent) {
    json v = act("shop", {{"op", "add_shop"}, {"name", "Соль"}, {"qty", "2"}, {"price", json::array()}});
    ASSERT_EQ(v["shop"].size(), 1u);
    // The string "2" is not converted: qty takes its default of 1, and the array given as price
    // becomes -1.
    EXPECT_EQ(v["shop"][0]["qty"], 1);
    EXPECT_EQ(v["shop"][0]["price"], -1);
    // json compares -1 and -1.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(v["shop"][0]["price"].is_number_integer());
    // The kind does not restrict the op: a task list takes a shopping item too.
    v = act("tasks", {{"op", "add_shop"}, {"name", "Сахар"}, {"qty", 2.5}});
    ASSERT_EQ(v["tasks"].size(), 1u);
    EXPECT_DOUBLE_EQ(v["tasks"][0]["qty"].get<double>(), 2.5);
    EXPECT_EQ(core()->lists().state.need, (std::set<std::string>{"shop", "tasks"}));
}

TEST_F(ListsState, ClearAndRegroupJournalOnlyWhatTheyDid) {
    auto mark = journal_mark();
    act("shop", {{"op", "clear"}});
    EXPECT_FALSE(journal_has(mark, "убрано отмеченное"));
    EXPECT_FALSE(fs::exists(file()));
    for (const char* n : {"a", "b", "c", "d"}) act("shop", {{"op", "add_shop"}, {"name", n}});
    // The ids come from this one view, which is not refreshed during the toggles, so indexes 0 to
    // 2 keep naming three different items.
    json v = view(*core());
    for (int i = 0; i < 3; ++i) act("shop", {{"op", "toggle"}, {"id", v["shop"][i]["id"]}});
    mark = journal_mark();
    v = act("shop", {{"op", "clear"}});
    EXPECT_TRUE(journal_has(mark, "списки: shop, убрано отмеченное, 3"));
    EXPECT_EQ(v["shop"].size(), 1u);
    // Cleared items move to gone: of four items three were toggled, so one stays in the view and
    // three are recorded here.
    EXPECT_EQ(stored()["shop"]["gone"].size(), 3u);
    act("tasks", {{"op", "add_task"}, {"text", "x"}, {"g", "Дом"}});
    mark = journal_mark();
    act("tasks", {{"op", "regroup"}, {"from", "Дом"}, {"to", "Дача"}});
    EXPECT_TRUE(journal_has(mark, "списки: tasks, новый заголовок у задач, 1"));
}

// Sorting by c gives D (-1), E (2.5), B (3), C (3), A (5). B and C tie and keep their order from
// the file. The last check finds A still first in the store, so only the view's copy is sorted.
TEST_F(ListsState, ViewSortsByCreationStablyAndLeavesTheStoreAlone) {
    test::write_file(file(), R"({"dev":"01020304","shop":{"items":[{"id":"A","c":5},{"id":"B","c":3},
        {"id":"C","c":3},{"id":"D","c":-1},{"id":"E","c":2.5}],"gone":[{"id":"G","u":1}]}})");
    const json v = view(*core());
    std::vector<std::string> order;
    for (const auto& i : v["shop"]) order.push_back(i["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"D", "E", "B", "C", "A"}));
    EXPECT_EQ(listdata::id_of(core()->lists().state.shop.items[0]), "A");
}

TEST_F(ListsState, RoomAndNeedAccessorsSaveAsTheyShould) {
    set_room(*core(), std::string("!room:x"), false);
    EXPECT_EQ(stored()["room"], "!room:x");
    // Deleting the file makes a save visible: if the next call wrote anything, the file would be
    // back.
    fs::remove(file());
    set_room(*core(), std::string("!room:x"), true);
    EXPECT_FALSE(fs::exists(file())) << "the same room only changes live";
    EXPECT_EQ(view(*core())["live"], true);
    mark_need(*core(), "tasks", true);
    EXPECT_TRUE(fs::exists(file())) << "a sent snapshot saves even when the kind was not pending";
    // With false the kind becomes pending again, and that is saved too.
    mark_need(*core(), "tasks", false);
    EXPECT_TRUE(has_need(*core()));
    EXPECT_EQ(stored()["need"], json::array({"tasks"}));
    EXPECT_EQ(room_id(*core()), "!room:x");
}

TEST_F(ListsState, PendingKindsAndTheDeviceIdSurviveARestart) {
    act("tasks", {{"op", "add_task"}, {"text", "позвонить"}});
    // This has to be a copy, because the core that owns the string is destroyed on the next line.
    const std::string dev = core()->lists().state.dev;
    core_.reset();
    auto again = Core::create({});
    EXPECT_EQ(again->lists().state.dev, dev);
    EXPECT_TRUE(has_need(*again));
    EXPECT_EQ(view(*again)["tasks"][0]["text"], "Позвонить");
}

// A folder where lists.tmp should go: the edit is kept in memory and answered, the cause journalled.
TEST_F(ListsState, AFolderInTheWayKeepsTheStateAndStillAnswers) {
    act("shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    const std::string before = test::read_file(file());
    // The inner folder makes lists.tmp a non-empty directory, which can neither be opened for
    // writing nor removed by a plain remove.
    fs::create_directories(dir_.path() / "drelt" / "lists.tmp" / "inside");
    const auto mark = journal_mark();
    const json v = act("shop", {{"op", "add_shop"}, {"name", "молоко"}});
    EXPECT_EQ(v["shop"].size(), 2u);
    bool said = false;
    for (const auto& l : journal_lines_since(mark))
        if (l.find("! списки: файл не записался: ") != std::string::npos) said = true;
    EXPECT_TRUE(said);
    EXPECT_EQ(test::read_file(file()), before);
    EXPECT_TRUE(fs::exists(dir_.path() / "drelt" / "lists.tmp" / "inside")) << "the folder is not ours to remove";
    EXPECT_EQ(view(*core())["shop"].size(), 2u);
    fs::remove_all(dir_.path() / "drelt" / "lists.tmp");
    act("shop", {{"op", "add_shop"}, {"name", "соль"}});
    // Each save writes the whole state, so the first one to succeed also carries the item whose
    // own save failed: three items, not two.
    EXPECT_EQ(stored()["shop"]["items"].size(), 3u);
}

// lists.json is never written in place: inotify sees it only as the target of a rename of lists.tmp.
TEST_F(ListsState, TheFileIsOnlyEverReplacedByARename) {
    // This edit comes before the watch, so its events are not counted and the folder to be watched
    // exists.
    act("shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    // Without IN_NONBLOCK the read loop below would hang once the queue is empty; with it, read
    // returns -1 and the loop ends.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, (dir_.path() / "drelt").c_str(), IN_ALL_EVENTS), 0);
    // Until the events are drained nothing here may read lists.json, as IN_ALL_EVENTS reports
    // opens and reads as well as writes.
    for (const char* n : {"молоко", "соль"}) act("shop", {{"op", "add_shop"}, {"name", n}});
    std::vector<std::pair<std::string, std::uint32_t>> events;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            events.emplace_back(e->len ? e->name : "", e->mask);
            // Records vary in length: len counts the name with its padding, and is 0 for events on
            // the watched folder itself.
            p += sizeof(inotify_event) + e->len;
        }
    close(fd);
    int renames = 0, tmp_writes = 0;
    for (const auto& [name, mask] : events) {
        if (name == "lists.json") {
            // The mask is compared whole, so an open, a write or a delete of lists.json fails the
            // test.
            EXPECT_EQ(mask, static_cast<std::uint32_t>(IN_MOVED_TO)) << "lists.json touched with mask " << mask;
            ++renames;
        }
        if (name == "lists.tmp" && (mask & IN_CLOSE_WRITE)) ++tmp_writes;
    }
    EXPECT_EQ(renames, 2);
    EXPECT_EQ(tmp_writes, 2);
}

// One account's lists never reach another's room: a run of another user starts with empty lists.
TEST_F(ListsState, AnotherAccountStartsWithEmptyLists) {
    act("shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    claim(*core(), "@a:x");
    EXPECT_EQ(view(*core())["shop"].size(), 1u) << "lists of nobody become the first user's";
    set_room(*core(), std::string("!a:x"), true);
    EXPECT_EQ(stored()["user"], "@a:x");
    claim(*core(), "@a:x");
    EXPECT_EQ(view(*core())["shop"].size(), 1u);
    const std::string dev = core()->lists().state.dev;

    core_.reset();
    const auto mark = journal_mark();
    auto second = Core::create({});
    claim(*second, "@b:x");
    EXPECT_TRUE(journal_has(mark, "списки: вошёл другой пользователь, списки начаты пустыми"));
    EXPECT_EQ(view(*second), json::parse(R"({"live":false,"shop":[],"tasks":[]})"));
    EXPECT_EQ(room_id(*second), std::nullopt);
    EXPECT_FALSE(has_need(*second));
    EXPECT_EQ(second->lists().state.dev, dev);
    EXPECT_EQ(stored()["user"], "@b:x");
    EXPECT_EQ(stored()["shop"]["items"].size(), 0u);
    // Another account's snapshots and posts do not touch these lists.
    CollectedSnapshot other;
    other.kind = "shop";
    other.dev = "ffffffff";
    other.ts = now_ms();
    other.doc.items.push_back(json::parse(R"({"id":"zz","u":5,"name":"чужое"})"));
    // The last argument names the account the snapshots belong to. The state is now owned by @b:x,
    // so a merge for @a:x returns false even though the snapshot has a valid kind and a new item.
    EXPECT_FALSE(merge_snapshots(*second, {other}, "@a:x"));
    EXPECT_TRUE(build_snapshots(*second, "@a:x").empty());
    EXPECT_EQ(view(*second)["shop"].size(), 0u);
}

}  // namespace
}  // namespace drelt::core::lists
