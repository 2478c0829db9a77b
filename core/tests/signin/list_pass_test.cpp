// One pass of the chat list after the rows are built: the open chat's tick, the rows that must not be
// listed, aliases on direct chats, what the account data says, and the counts line of the journal.
#include <gtest/gtest.h>

#include <functional>

#include "drelt/core/session/session.hpp"

namespace drelt::core::lib {
namespace {

using nlohmann::json;

// A peer makes the row a direct chat, and no peer makes it a group. The tick starts at 1 so that
// an override to 0 or to 2 is visible.
RoomRow row(std::string id, std::string name, std::optional<std::string> peer = std::nullopt,
            bool saved = false) {
    RoomRow r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.dm = peer.has_value();
    r.peer = std::move(peer);
    r.saved = saved;
    r.tick = 1;
    return r;
}

// Adds the row's own name in brackets when `real` is set, so a comparison also catches an alias
// that appears where none should: "Маша(Мария)" is an alias, "Мария" is not.
std::vector<std::string> names(const ListPass& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.name + (r.real ? "(" + *r.real + ")" : ""));
    return out;
}

// An alias is looked up by the peer's user id and therefore reaches direct chats only. Anything
// unusable, such as a number, an entry for someone who is no peer or a text made of spaces and a
// no-break space, leaves the row with its own name and `real` empty.
TEST(ListPass, RowsHiddenDroppedAndAliasedByTheRules) {
    const std::vector<RoomRow> rows = {row("!saved", "Избранное", std::nullopt, true),
                                       row("!dm", "Мария", "@maria:x"),
                                       row("!group", "Работа"),
                                       row("!hidden", "Старый"),
                                       row("!lists", "Списки"),
                                       row("!bob", "Боб", "@bob:x")};
    struct {
        const char* what;
        std::set<std::string> hidden;
        std::vector<std::string> dropped;
        json aliases;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing to change", {}, {}, nullptr, {"Избранное", "Мария", "Работа", "Старый", "Списки", "Боб"}},
        {"hidden and dropped rooms go, the others keep their order",
         {"!hidden"},
         {"!lists"},
         nullptr,
         {"Избранное", "Мария", "Работа", "Боб"}},
        {"an alias shows on the direct chat, its own name in real",
         {},
         {},
         {{"users", {{"@maria:x", "Маша"}}}},
         {"Избранное", "Маша(Мария)", "Работа", "Старый", "Списки", "Боб"}},
        {"a blank alias, one of a group member, a number: ignored",
         {},
         {},
         {{"users", {{"@bob:x", " \u00A0 "}, {"@maria:x", 7}, {"@someone:x", "Кто-то"}}}},
         {"Избранное", "Мария", "Работа", "Старый", "Списки", "Боб"}},
        {"users not an object",
         {},
         {},
         {{"users", {"@maria:x"}}},
         {"Избранное", "Мария", "Работа", "Старый", "Списки", "Боб"}},
    };
    for (const auto& c : cases) {
        // Only the aliases are filled in and the other account data keeps its defaults, so a
        // difference between cases comes from the hidden set, the dropped list or the aliases.
        ListData data;
        data.aliases = c.aliases;
        EXPECT_EQ(names(shape_pass(rows, std::nullopt, c.hidden, c.dropped, data)), c.want) << c.what;
    }
}

TEST(ListPass, RowFiltersDropEveryRowOfTheRoomAndKeepTheOrder) {
    // "!a" is listed twice on purpose: a filter that stopped at the first match would leave "А2"
    // behind.
    const std::vector<RoomRow> rows = {row("!a", "А"), row("!b", "Б"), row("!a", "А2"), row("!c", "В")};
    const std::set<std::string> none, hidden_a{"!a"}, other{"!z"};
    // True means that the row stays. The set holds the rooms to hide, so an empty set keeps the
    // row.
    EXPECT_TRUE(keep_visible_room(none, rows[0]));
    EXPECT_FALSE(keep_visible_room(hidden_a, rows[0]));
    EXPECT_TRUE(keep_visible_room(hidden_a, rows[1]));
    struct {
        const char* what;
        std::function<void(std::vector<RoomRow>&)> filter;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing hidden", [&](auto& r) { drop_hidden_rows(r, none); }, {"!a", "!b", "!a", "!c"}},
        {"a hidden room, twice listed", [&](auto& r) { drop_hidden_rows(r, hidden_a); }, {"!b", "!c"}},
        {"a hidden room not listed", [&](auto& r) { drop_hidden_rows(r, other); }, {"!a", "!b", "!a", "!c"}},
        {"one room dropped", [](auto& r) { drop_room_rows(r, "!a"); }, {"!b", "!c"}},
        {"an id no row has", [](auto& r) { drop_row_filter(r, "!zzz"); }, {"!a", "!b", "!a", "!c"}},
        {"the run state's filter", [](auto& r) { drop_row_filter(r, "!b"); }, {"!a", "!a", "!c"}},
    };
    for (const auto& c : cases) {
        // The filters change the list in place, so each case works on its own copy.
        std::vector<RoomRow> left = rows;
        c.filter(left);
        std::vector<std::string> ids;
        for (const auto& r : left) ids.push_back(r.id);
        EXPECT_EQ(ids, c.want) << c.what;
    }
}

// The rows carry tick 1 from the list, and the open chat's tick replaces it in both directions, up
// to 2 or down to 0. The saved room keeps its own, and a room that is not listed changes nothing.
TEST(ListPass, TheOpenChatsTickWinsExceptOnTheSavedRoom) {
    const std::vector<RoomRow> rows = {row("!saved", "Избранное", std::nullopt, true), row("!a", "А"),
                                       row("!b", "Б")};
    struct {
        std::optional<OpenTick> open;
        std::vector<std::uint8_t> ticks;
    } cases[] = {
        {std::nullopt, {1, 1, 1}},          {OpenTick{"!a", 2}, {1, 2, 1}},    {OpenTick{"!b", 0}, {1, 1, 0}},
        {OpenTick{"!saved", 0}, {1, 1, 1}}, {OpenTick{"!gone", 2}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        const ListPass p = shape_pass(rows, c.open, {}, {}, {});
        std::vector<std::uint8_t> ticks;
        for (const auto& r : p.rows) ticks.push_back(r.tick);
        EXPECT_EQ(ticks, c.ticks) << (c.open ? c.open->room : "no chat open");
    }
    // The tick of the open chat's own items: its last item, when own and sent.
    chat::Msg mine;
    // The state is left at its default, which counts as sent: this message alone gives tick 1 and,
    // once read, 2.
    mine.own = true;
    chat::Msg theirs;
    chat::Msg read = mine;
    read.read = true;
    chat::Msg sending = mine;
    sending.state = chat::send_state::sending;
    chat::Msg failed = mine;
    failed.state = chat::send_state::failed;
    EXPECT_EQ(open_chat_tick({}), 0);
    EXPECT_EQ(open_chat_tick({theirs, mine}), 1);
    EXPECT_EQ(open_chat_tick({theirs, read}), 2);
    // Earlier items do not count. Although the first message is own and read, the other person's
    // message after it brings the tick to 0, just as one still being sent or failed does below.
    EXPECT_EQ(open_chat_tick({read, theirs}), 0);
    EXPECT_EQ(open_chat_tick({read, sending}), 0);
    EXPECT_EQ(open_chat_tick({read, failed}), 0);
}

// The lists are read leniently: a value of the wrong shape gives an empty list, not an error.
// Inside a proper list only the entries that are not strings are skipped, so "!a", 5, "!b", "!a"
// becomes "!a", "!b", "!a" with the repeat kept.
TEST(ListPass, AccountDataValuesAndTheCountsLine) {
    struct {
        const char* what;
        json ignored, folders, archive, mute;
        std::vector<std::string> blocked, archived, muted;
        std::size_t folder_count;
    } cases[] = {
        {"all absent", nullptr, nullptr, nullptr, nullptr, {}, {}, {}, 0},
        {"as written",
         {{"ignored_users", {{"@spam:x", json::object()}, {"@troll:x", json::object()}}}},
         {{"folders", {{{"id", "f1"}, {"name", "Работа"}}}}, {"rooms", json::object()}, {"extra", 1}},
         {{"rooms", {"!a", 5, "!b", "!a"}}},
         {{"rooms", {"!m"}}},
         {"@spam:x", "@troll:x"},
         {"!a", "!b", "!a"},
         {"!m"},
         1},
        {"wrong shapes",
         {{"ignored_users", {"@spam:x"}}},
         {{"folders", {{"id", "f1"}}}},
         {{"rooms", "!a"}},
         json::array(),
         {},
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        // The values are positional: aliases, ignored users, folders, archive, mute.
        ListData data{nullptr, c.ignored, c.folders, c.archive, c.mute};
        ListPass p = shape_pass({row("!a", "А")}, std::nullopt, {}, {}, data);
        EXPECT_EQ(p.blocked, c.blocked) << c.what;
        EXPECT_EQ(p.archive, c.archived) << c.what;
        EXPECT_EQ(p.muted, c.muted) << c.what;
        EXPECT_EQ(p.folders, c.folders) << c.what << ": folders are stored as read";
        // Setting the logged numbers to the expected ones turns silence into a check: a line would
        // appear if the pass counted anything differently. The archive counts its repeat, so the
        // second case expects 3.
        ListCounts logged{1, c.folder_count, c.archived.size()};
        EXPECT_FALSE(counts_line(p, logged)) << c.what << ": same numbers, no line";
    }

    // The line: not for a first pass with nothing, then only when one of the three numbers moves.
    ListCounts logged;
    ListPass empty;
    EXPECT_FALSE(counts_line(empty, logged));
    ListPass p = shape_pass(
        {row("!a", "А"), row("!b", "Б")}, std::nullopt, {}, {},
        ListData{nullptr, nullptr, {{"folders", json::array({1, 2, 3})}}, {{"rooms", {"!b"}}}, nullptr});
    // The call also stores the new numbers, which is why repeating it gives no line. The archived
    // "!b" is still one of the two chats, and the folders are counted as array elements whatever
    // they contain.
    EXPECT_EQ(counts_line(p, logged), "чатов: 2, папок: 3, в архиве: 1");
    EXPECT_FALSE(counts_line(p, logged));
    p.archive.clear();
    // A change in one number is enough: only the archive went from 1 to 0.
    EXPECT_EQ(counts_line(p, logged), "чатов: 2, папок: 3, в архиве: 0");
}

}  // namespace
}  // namespace drelt::core::lib

namespace drelt::core::lib {
namespace {

// An own room has "@me:x" as its creator and a single member, and any other room has two members
// and no creator set. The tests use this to tell a user's own special room from someone else's
// with the same topic.
matrix::room::RoomInfo screen_room(std::string id, std::string name, std::string topic = "", bool own = false) {
    matrix::room::RoomInfo r;
    r.room_id = std::move(id);
    // The name is copied here first, because the next line moves it away.
    r.name = name;
    r.display_name = std::move(name);
    r.topic = std::move(topic);
    r.joined_count = own ? 1 : 2;
    if (own) r.creation.creators = {"@me:x"};
    return r;
}

// Seven rooms come in and four stay. The own lists room, the vault named in the account data and
// the hidden room go. "!others_lists" has the same topic as the own lists room but was not made by
// this user, so the topic alone does not remove a room.
TEST(ListPass, TheFirstScreensRowsByItsOwnAccountData) {
    matrix::sync::FirstScreen screen;
    screen.rooms = {screen_room("!group", "Работа"),
                    screen_room("!lists", "Списки", "ru.dastrin.drelt.lists", true),
                    screen_room("!vault", "Сейф"),
                    screen_room("!others_lists", "Чужие списки", "ru.dastrin.drelt.lists"),
                    screen_room("!hidden", "Старый"),
                    screen_room("!saved", "Избранное", "ru.dastrin.drelt.saved", true),
                    screen_room("!old", "Архивный")};
    screen.account_data["ru.dastrin.qavu.vault"] = {{"room", "!vault"}};
    screen.account_data["ru.dastrin.drelt.saved"] = {{"room", "!saved"}};
    screen.account_data["ru.dastrin.drelt.archive"] = {{"rooms", {"!old"}}};
    screen.account_data["ru.dastrin.qavu.mute"] = {{"rooms", {"!group"}}};
    screen.account_data["m.ignored_user_list"] = {{"ignored_users", {{"@spam:x", json::object()}}}};
    const ListPass p = first_screen_pass(screen, "@me:x", {"!hidden"}, 0);
    // The saved-messages room heads the list, as on every pass.
    EXPECT_EQ(names(p), (std::vector<std::string>{"Избранное", "Работа", "Чужие списки", "Архивный"}));
    // The mark must sit on the saved room and on no other. Archived and muted rooms stay among the
    // rows, and their ids are only reported in the separate lists checked below.
    for (const auto& r : p.rows) EXPECT_EQ(r.saved, r.id == "!saved") << r.id;
    EXPECT_EQ(p.archive, std::vector<std::string>{"!old"});
    EXPECT_EQ(p.muted, std::vector<std::string>{"!group"});
    EXPECT_EQ(p.blocked, std::vector<std::string>{"@spam:x"});

    // Nothing in the account data: every row the look gave.
    EXPECT_EQ(first_screen_pass(matrix::sync::FirstScreen{{screen_room("!a", "А")}, {}}, "@me:x", {}, 0).rows.size(), 1u);
}

}  // namespace
}  // namespace drelt::core::lib
