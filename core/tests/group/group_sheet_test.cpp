// The group records and the sheet made from what was read, and the new group's creation request,
// without a server.
#include <gtest/gtest.h>

#include "drelt/core/base/config.hpp"
#include "drelt/core/groups/group_cmds.hpp"
#include "drelt/core/groups/group_sheet.hpp"

namespace drelt::core::group {
namespace {

using nlohmann::json;

// The braces fill MemberRow by position, so a change in the order of its string fields would still
// compile and would swap user, name and membership in every table below.
MemberRow row(std::string user, std::string name, std::string membership, std::optional<std::string> avatar = {}) {
    return {std::move(user), std::move(name), std::move(membership), std::move(avatar)};
}

// A viewer and a users map are the least a sheet needs here. Room version 10 leaves power to that
// map alone; the version 12 rule, where creators outrank it, is tried in the rights test.
SheetInputs inputs(std::string me, json users) {
    SheetInputs in;
    in.me = std::move(me);
    in.server = "own";
    in.room = "!g:own";
    in.levels.creation.room_version = "10";
    in.levels.content = {{"users", std::move(users)}};
    return in;
}

std::vector<std::string> names(const std::vector<GroupMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
}

// Worked order: the two at level 100 come first, "алла" before "Борис" since case is ignored, then
// "админ" at 50, then the three at level 0, and last "Аня", who is only invited. Names compare
// only within one role, so "админ" does not move ahead of "алла".
TEST(GroupSheetRecords, JoinedBeforeInvitedThenRoleThenLowerCaseName) {
    auto in = inputs("@o1:own", {{"@o1:own", 100}, {"@o2:own", 100}, {"@a:own", 50}});
    in.rows = {
        row("@m3:own", "яков", "join"),  row("@inv:own", "Аня", "invite"), row("@o2:own", "Борис", "join"),
        row("@m1:own", "Zoe", "join"),   row("@a:own", "админ", "join"),  row("@o1:own", "алла", "join"),
        row("@m2:own", "ann", "join"),   row("@k:own", "стук", "knock"),  row("@gone:own", "был", "leave"),
        row("@ban:own", "бан", "ban"),
    };
    const GroupSheet s = sheet_from(in);
    // Latin sorts before Cyrillic by bytes; "ann" before "zoe" once lower-cased.
    EXPECT_EQ(names(s.members), (std::vector<std::string>{"алла", "Борис", "админ", "ann", "Zoe", "яков", "Аня"}));
    // Six rows have joined. The invited one is listed among the members but not counted.
    EXPECT_EQ(s.count, 6u);
    // Joined and invited users, in the order of the rows and not in the sorted order. The
    // knocking, left and banned users are not inside.
    EXPECT_EQ(s.inside, (std::vector<std::string>{"@m3:own", "@inv:own", "@o2:own", "@m1:own", "@a:own", "@o1:own",
                                                  "@m2:own"}));
    ASSERT_EQ(s.knocks.size(), 1u);
    EXPECT_EQ(s.knocks[0].user, "@k:own");
    EXPECT_FALSE(s.knocks[0].invited);
    EXPECT_TRUE(s.members.back().invited);
}

// The alias for @b is an empty string and still replaces "Борис", so that member sorts first. The
// alias for @c is a number, not text, so the display name "c" stays.
TEST(GroupSheetRecords, AnAliasEvenEmptyBeatsTheDisplayName) {
    auto in = inputs("@me:own", {{"@me:own", 100}});
    in.rows = {row("@a:own", "Анна", "join"), row("@b:own", "Борис", "join"), row("@c:own", "c", "join")};
    in.aliases = {{"users", {{"@a:own", "Аннушка"}, {"@b:own", ""}, {"@c:own", 7}}}};
    EXPECT_EQ(names(sheet_from(in).members), (std::vector<std::string>{"", "c", "Аннушка"}));
}

// The viewer has no entry in the users map and so stands at level 0, below the level at which a
// hidden group opens its list.
TEST(GroupSheetRecords, AMemberOfAHiddenGroupSeesOnlyWhoWrote) {
    auto in = inputs("@me:own", {{"@boss:own", 100}});
    in.rows = {row("@boss:own", "Босс", "join"), row("@me:own", "Я", "join"), row("@w:own", "Писал", "join"),
               row("@inv:own", "Позван", "invite"), row("@k:own", "Стучит", "knock")};
    // Having written is not enough: @inv is only invited and @nobody has no row, so neither shows.
    // The viewer is joined but has not written, and is left out of the list as well.
    in.wrote = {"@w:own", "@inv:own", "@boss:own", "@nobody:own"};
    in.flags = json{{"hide_members", true}};
    in.canonical_alias = "#g-token12345:own";
    in.apps = {{"@boss:own", "Дрелт"}};
    GroupSheet s = sheet_from(in);
    EXPECT_TRUE(s.hidden);
    EXPECT_EQ(names(s.members), (std::vector<std::string>{"Босс", "Писал"}));
    // Hiding shortens only the list. The count still covers all three joined users, and inside
    // still holds those three and the invited one.
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.inside.size(), 4u);
    EXPECT_TRUE(s.knocks.empty());
    // The alias is set, but the group is not public and the viewer is no admin, so no link is
    // given. The app known for @boss is held back in the same way.
    EXPECT_EQ(s.link, std::nullopt);
    EXPECT_EQ(s.members[0].app, std::nullopt);

    // Open groups show their link to everyone; a flag that is not the boolean true hides nothing.
    in.join_rule = "public";
    // With the text "true" the flag counts as unset, so all three joined users and the invited one
    // are listed again.
    in.flags = json{{"hide_members", "true"}};
    s = sheet_from(in);
    EXPECT_FALSE(s.hidden);
    EXPECT_EQ(s.members.size(), 4u);
    EXPECT_EQ(s.link, config::group_link_base() + "+token12345");
    EXPECT_TRUE(s.open);
}

// Level 50 is enough to lift the hiding, although the flag is a real true here: @w shows without
// being in the wrote list, and the knock shows too.
TEST(GroupSheetRecords, AnAdminSeesEverythingWithApps) {
    auto in = inputs("@me:own", {{"@me:own", 50}});
    in.rows = {row("@me:own", "Я", "join"), row("@w:own", "Писал", "join"), row("@k:own", "Стучит", "knock")};
    in.flags = json{{"hide_members", true}};
    in.apps = {{"@w:own", "Element, Дрелт"}, {"@k:own", "Дрелт"}};
    in.canonical_alias = "#g-token12345:own";
    // Muted follows from this group's id being anywhere in the rooms list, here in second place
    // after another room.
    in.mute = {{"rooms", {"!other:own", "!g:own"}}};
    const GroupSheet s = sheet_from(in);
    EXPECT_FALSE(s.hidden);
    ASSERT_EQ(s.members.size(), 2u);
    // The viewer has no entry in the apps map, and a missing entry gives no value rather than an
    // empty text.
    EXPECT_EQ(s.members[0].app, std::nullopt);
    EXPECT_EQ(s.members[1].app, "Element, Дрелт");
    ASSERT_EQ(s.knocks.size(), 1u);
    // The map does have an entry for @k, but apps are filled in for members only, not for those
    // who knock.
    EXPECT_EQ(s.knocks[0].app, std::nullopt);
    EXPECT_EQ(s.link, config::group_link_base() + "+token12345");
    EXPECT_TRUE(s.muted);
}

// The first five flags say what the viewer may do; the last four say what a member at the default
// level may do. That is why writeAll can be false while the viewer at 100 holds each of the first
// five rights.
TEST(GroupSheetRecords, RightsFromThePowerLevels) {
    struct Case {
        json content;
        std::int64_t my_level;
        std::vector<bool> flags;  // invite kick edit rights roles writeAll inviteAll editAll callAll
    };
    // Worked rows: with empty content invite needs 0 and kick 50, so level 0 may only invite. At
    // 50 rights is true but roles is not; at 100 both are. In the third row calls have no entry of
    // their own and fall back to events_default 50, so callAll is false. In the fourth, avatar at
    // 60 alone takes edit from level 50. In the fifth, state_default 10 gives edit to everyone,
    // while power_levels at 100 keeps rights and roles away.
    const Case cases[] = {
        {json::object(), 0, {true, false, false, false, false, true, true, false, true}},
        {{{"users", {{"@me:own", 50}}}}, 50, {true, true, true, true, false, true, true, false, true}},
        {{{"users", {{"@me:own", 100}}}, {"events_default", 50}, {"invite", 50}},
         100,
         {true, true, true, true, true, false, false, false, false}},
        {{{"users_default", 50}, {"kick", 60}, {"events", {{"m.room.avatar", 60}}}},
         50,
         {true, false, false, true, false, true, true, false, true}},
        {{{"users_default", 10},
          {"state_default", 10},
          {"events", {{"org.matrix.msc4075.rtc.notification", 20}, {"m.room.power_levels", 100}}}},
         10,
         {true, false, true, false, false, true, true, true, false}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PowerLevels p;
        p.content = cases[i].content;
        const GroupRights r = rights_of(p, "@me:own");
        EXPECT_EQ(r.level, cases[i].my_level) << i;
        EXPECT_EQ((std::vector<bool>{r.invite, r.kick, r.edit, r.rights, r.roles, r.write_all, r.invite_all,
                                     r.edit_all, r.call_all}),
                  cases[i].flags)
            << i;
    }
    // In a version 12 room a creator stands above every number in the map. The users entry of 0
    // and the required 100 are there to show that neither limits the creator.
    PowerLevels v12;
    v12.creation.room_version = "12";
    v12.creation.creators = {"@me:own"};
    v12.content = {{"users", {{"@me:own", 0}}}, {"events", {{"m.room.power_levels", 100}}}};
    EXPECT_TRUE(rights_of(v12, "@me:own").roles);
    EXPECT_TRUE(rights_of(v12, "@me:own").rights);
}

// Two Element devices give one "Element", and "curl", which matches no known app, gives "другое".
// D6 has no name and adds nothing. By bytes Latin comes before Cyrillic and capitals before small
// letters, so "другое" ends the list.
TEST(GroupSheetRecords, AppsFromDeviceNamesSortedByBytes) {
    const json keys = json::parse(R"({
      "@a:own": {
        "D1": {"unsigned": {"device_display_name": "Дрелт · компьютер"}},
        "D2": {"unsigned": {"device_display_name": "Element Desktop"}},
        "D3": {"unsigned": {"device_display_name": "Каву"}},
        "D4": {"unsigned": {"device_display_name": "curl"}},
        "D5": {"unsigned": {"device_display_name": "element web"}},
        "D6": {}
      },
      "@b:own": {"D1": {"unsigned": {"device_display_name": "  "}}, "D2": {"unsigned": {}}},
      "@c:own": {"D1": {"unsigned": {"device_display_name": "Дрелт"}}}
    })");
    // @b is missing altogether: with only a blank name and an unnamed device there is no entry,
    // not an empty text.
    const std::map<std::string, std::string> want = {{"@a:own", "Element, Дрелт, Каву, другое"},
                                                     {"@c:own", "Дрелт"}};
    EXPECT_EQ(apps_from_device_keys(keys), want);
}

// The comparison is on the dumped text, so the order of the keys, the explicit nulls and the
// integer form of the large level are all part of what is checked.
TEST(GroupSheetRecords, EveryKeyInOrderAndAbsentTextsAsNull) {
    GroupSheet s;
    s.members.push_back({"@a:own", "Анна", std::nullopt, 1, true, -3, std::nullopt});
    s.knocks.push_back({"@k:own", "k", "mxc://own/x", 0, false, 0, "Дрелт"});
    s.rights.level = 9007199254740992;
    // A count of 2 beside a single inside entry is on purpose: the writer copies the fields and
    // does not work one out from another.
    s.count = 2;
    s.inside = {"@a:own"};
    EXPECT_EQ(to_json(s).dump(),
              R"({"topic":null,"members":[{"user":"@a:own","name":"Анна","avatar":null,"role":1,"invited":true,)"
              R"("level":-3,"app":null}],"rights":{"level":9007199254740992,"invite":false,"kick":false,)"
              R"("edit":false,"rights":false,"roles":false,"writeAll":false,"inviteAll":false,"editAll":false,)"
              R"("callAll":false},"muted":false,"knocks":[{"user":"@k:own","name":"k","avatar":"mxc://own/x",)"
              R"("role":0,"invited":false,"level":0,"app":"Дрелт"}],"link":null,"open":false,"count":2,)"
              R"("hidden":false,"inside":["@a:own"]})");
    // Neighbouring flags differ in value, so two of them written under each other's key would
    // show.
    EXPECT_EQ(to_json(GroupKind{true, std::nullopt, true, false, true, false}).dump(),
              R"({"open":true,"address":null,"admin":true,"history":false,"hide":true,"secure":false})");
    EXPECT_EQ(to_json(ContactRow{"@a:own", "a", std::nullopt}).dump(),
              R"({"user":"@a:own","name":"a","avatar":null})");
}

TEST(GroupCreation, TheRequestBodyExactly) {
    // A bare name is lower-cased and completed with the own server, "Ann" to "@ann:own"; a full id
    // keeps its server.
    auto ids = parse_user_list({"Ann", "@bob:far.org"}, "own");
    ASSERT_TRUE(ids);
    // The name is trimmed at both ends. The topic is blank once trimmed, so the body must have no
    // topic key at all, which the whole-object comparison below would notice.
    const auto body = *creation_request("  Книжный клуб \n", " \t ", *ids).request().body;
    EXPECT_EQ(body, json::parse(R"({
      "name": "Книжный клуб",
      "preset": "private_chat",
      "visibility": "private",
      "invite": ["@ann:own", "@bob:far.org"],
      "initial_state": [{"type": "m.room.encryption", "state_key": "",
                         "content": {"algorithm": "m.megolm.v1.aes-sha2", "rotation_period_ms": 604800000,
                                     "rotation_period_msgs": 100}}],
      "power_level_content_override": {
        "events_default": 0, "invite": 0,
        "events": {"m.room.name": 50, "m.room.avatar": 50, "m.room.topic": 50, "m.room.power_levels": 50,
                   "m.room.encryption": 100, "m.room.history_visibility": 100, "m.room.tombstone": 100,
                   "m.room.server_acl": 100, "org.matrix.msc4075.rtc.notification": 50,
                   "org.matrix.msc3401.call.member": 0}}
    })"));
    // JSON equality takes 0 and 0.0 as the same, so the comparison above cannot tell them apart.
    // This loop checks that the levels are written as integers; "events" is an object and is
    // exempt.
    for (const auto& [key, value] : body["power_level_content_override"].items())
        EXPECT_TRUE(value.is_number_integer() || key == "events") << key;
    // A name of 200 characters passes uncut, and an empty user list leaves the invite key out
    // instead of writing an empty list.
    const auto topical = *creation_request(std::string(200, 'x'), "  о нас ", {}).request().body;
    EXPECT_EQ(topical["topic"], "о нас");
    EXPECT_EQ(topical["name"], std::string(200, 'x'));
    EXPECT_FALSE(topical.contains("invite"));
}

}  // namespace
}  // namespace drelt::core::group
