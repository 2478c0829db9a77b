// The first screen read from a sliding-sync answer, without a server.
#include "drelt/matrix/sync/first_screen.hpp"

#include <gtest/gtest.h>

namespace drelt::matrix::sync {
namespace {

using nlohmann::json;

const std::string me = "@me:hs";

json member(const std::string& user, const std::string& membership, const std::string& name = "") {
    json content{{"membership", membership}};
    if (!name.empty()) content["displayname"] = name;
    return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user}, {"content", content}};
}

// The empty state_key fits state that a room has once, such as its name or topic.
json state(const std::string& type, json content) {
    return {{"type", type}, {"state_key", ""}, {"sender", "@bob:hs"}, {"content", std::move(content)}};
}

// The id is made from the body, so messages with different bodies get different ids.
json message(const std::string& sender, const std::string& body, std::int64_t ts) {
    return {{"type", "m.room.message"},
            {"event_id", "$" + body},
            {"sender", sender},
            {"origin_server_ts", ts},
            {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The order of the rows and the rooms' data travel apart: the list holds ids, and rooms is keyed
// by id. A test can thus list a room twice, or give data for one that is not listed.
json answer(const std::vector<std::string>& order, json rooms, json account_data = json::array()) {
    return {{"pos", "1"},
            {"lists", {{"all", {{"count", order.size()}, {"ops", {{{"op", "SYNC"}, {"room_ids", order}}}}}}}},
            {"rooms", std::move(rooms)},
            {"extensions", {{"account_data", {{"global", std::move(account_data)}}}}}};
}

TEST(FirstScreen, TheRowsOfAnAnswer) {
    json rooms;
    // Bob's member event is here so that the preview can show his display name instead of his user
    // id.
    rooms["!named:hs"] = {{"required_state", {state("m.room.name", {{"name", "Named"}}), member(me, "join"),
                                              member("@bob:hs", "join", "Bob B")}},
                          {"timeline", {message("@bob:hs", "hi", 20)}},
                          {"joined_count", 2},
                          {"notification_count", 3},
                          {"highlight_count", 1}};
    // No name event and no member event but our own, so the row's name has to come from the
    // heroes.
    rooms["!dm:hs"] = {{"required_state", {member(me, "join")}},
                       {"heroes", {{{"user_id", "@carol:hs"}, {"displayname", "Carol"}, {"avatar_url", "mxc://hs/c"}}}},
                       {"timeline", {message(me, "mine", 10)}},
                       {"joined_count", 2}};
    // The next four rooms must give no row, each for its own reason: invited, left, no member
    // event of ours, and joined but absent from the list.
    rooms["!invited:hs"] = {{"invite_state", {member(me, "invite")}}};
    rooms["!gone:hs"] = {{"required_state", {member(me, "leave")}}, {"timeline", {message("@bob:hs", "x", 5)}}};
    rooms["!noself:hs"] = {{"required_state", json::array()}, {"timeline", {message("@bob:hs", "y", 4)}}};
    rooms["!unlisted:hs"] = {{"required_state", {member(me, "join")}}};
    // The one event in the timeline is a reaction, and the newest of all the rooms at 30.
    rooms["!reacted:hs"] = {{"required_state", {member(me, "join"), state("m.room.topic", {{"topic", "t"}})}},
                            {"timeline",
                             {{{"type", "m.reaction"},
                               {"sender", "@bob:hs"},
                               {"origin_server_ts", 30},
                               {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}}}}}}}}};
    const json direct = {{"type", "m.direct"}, {"content", {{"@carol:hs", {"!dm:hs"}}}}};
    const json folders = {{"type", "ru.dastrin.drelt.folders"}, {"content", {{"folders", json::array()}}}};
    // !named:hs is listed twice and must still give one row, at its first place.
    const auto screen = first_screen_from(
        answer({"!named:hs", "!invited:hs", "!dm:hs", "!gone:hs", "!noself:hs", "!reacted:hs", "!named:hs"}, rooms,
               {direct, folders}),
        me);

    std::vector<std::string> ids;
    for (const auto& r : screen.rooms) ids.push_back(r.room_id);
    // The rows keep the order of the list. Sorting by key would put !dm:hs first, and sorting by
    // time would put !reacted:hs first, since 30 is later than 20 and 10.
    EXPECT_EQ(ids, (std::vector<std::string>{"!named:hs", "!dm:hs", "!reacted:hs"}));
    // Stops here if a row is missing, because the checks below index up to 2.
    ASSERT_EQ(screen.rooms.size(), 3u);

    const auto& named = screen.rooms[0];
    EXPECT_EQ(named.display_name, "Named");
    ASSERT_TRUE(named.latest);
    EXPECT_EQ(named.latest->content.value("body", ""), "hi");
    EXPECT_EQ(named.latest->sender_name, "Bob B");
    // Taken from the timestamp of the room's message.
    EXPECT_EQ(named.recency_stamp, 20);
    EXPECT_EQ(named.notification_count, 3u);
    EXPECT_EQ(named.highlight_count, 1u);
    // Highlights are not added on top: 3 notifications and 1 highlight give 3 unread, not 4.
    EXPECT_EQ(named.unread, 3u);
    EXPECT_TRUE(named.direct_targets.empty());

    const auto& dm = screen.rooms[1];
    EXPECT_EQ(dm.display_name, "Carol");
    ASSERT_EQ(dm.heroes.size(), 1u);
    EXPECT_EQ(dm.heroes[0].avatar_url, "mxc://hs/c");
    // m.direct is keyed by user, so the reader has to turn it round to find the users for a room.
    EXPECT_EQ(dm.direct_targets, std::vector<std::string>{"@carol:hs"});
    // Our own message serves as a preview like anyone else's.
    EXPECT_EQ(dm.latest->sender, me);

    // A reaction stands for no row: no preview until the first answer brings the room's messages.
    const auto& reacted = screen.rooms[2];
    EXPECT_FALSE(reacted.latest);
    EXPECT_EQ(reacted.topic, "t");
    for (const auto& r : screen.rooms) EXPECT_FALSE(r.encryption_known) << r.room_id;

    EXPECT_EQ(screen.account_data.size(), 2u);
    // Account data is keyed by type and holds the content itself, without the event around it.
    EXPECT_TRUE(screen.account_data.at("ru.dastrin.drelt.folders").contains("folders"));
}

TEST(FirstScreen, AnAnswerOfAnotherShapeGivesNoRows) {
    // Each answer breaks the expected shape at another depth: nothing at all, an array at the top,
    // a string for ops, numbers for room ids, a string for a room, and a string for a timeline.
    // Reading them must not throw, since an exception would fail the test.
    const std::vector<json> answers = {
        json::object(),
        json::array(),
        {{"lists", {{"all", {{"ops", "SYNC"}}}}}, {"rooms", json::array()}},
        {{"lists", {{"all", {{"ops", {{{"room_ids", {1, 2}}}}}}}}}, {"rooms", {{"1", 1}}}},
        answer({"!a:hs"}, {{"!a:hs", "not a room"}}),
        answer({"!a:hs"}, {{"!a:hs", {{"required_state", {member(me, "join")}}, {"timeline", "none"}}}},
               {{{"type", 5}}, "x"}),
    };
    for (const auto& a : answers) {
        const auto screen = first_screen_from(a, me);
        // One row is allowed because the last answer does list a room we have joined, with just
        // its timeline unusable. Keeping that row without a preview and dropping it both pass.
        EXPECT_LE(screen.rooms.size(), 1u) << a.dump();
        // In the last answer one account data entry has a number for its type and the other is a
        // bare string; neither may be taken in.
        EXPECT_TRUE(screen.account_data.empty()) << a.dump();
    }
}

}  // namespace
}  // namespace drelt::matrix::sync
