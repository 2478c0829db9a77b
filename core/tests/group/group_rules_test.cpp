// The group rules that need no server: typed ids, power-level fields, levels and roles, failure texts,
// addresses, join links and client kinds.
#include <gtest/gtest.h>

#include <set>

#include "drelt/core/base/config.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/state/account.hpp"
#include "../support.hpp"

namespace drelt::core::group {
namespace {

using nlohmann::json;

// full_user_id trims outer white space, Unicode spaces such as U+00A0 and U+3000 included, drops
// the leading @ signs and lowercases the local part, Cyrillic too. The text splits at the first
// colon: what follows is the server, kept with its case and port, so "@BOB:Other.Org:8448" becomes
// "@bob:Other.Org:8448". Without a colon the caller's own server is appended. Empty input still
// yields "@:own", which parse_user_id then refuses, so the result is not yet a valid id.
TEST(GroupIds, TypedTextBecomesAFullUserId) {
    const std::pair<const char*, const char*> cases[] = {
        {"@@Bob", "@bob:own"},
        {" bob ", "@bob:own"},
        {"Bob:Other.Org", "@bob:Other.Org"},
        {"@BOB:Other.Org:8448", "@bob:Other.Org:8448"},
        {"\u00A0ПЁТР\u3000", "@пётр:own"},
        {"@", "@:own"},
        {"", "@:own"},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(full_user_id(typed, "own"), want) << typed;
}

// Both parsers want the complete form: sigil, name and server. An empty local part fails as well,
// which is what stops the "@:own" that full_user_id makes from blank input. White space around an
// alias is an error rather than something to strip.
TEST(GroupIds, UserIdsAreTrimmedButAliasesAreNot) {
    EXPECT_EQ(parse_user_id("  @bob:own \t")->str(), "@bob:own");
    for (const char* bad : {"bob", "@bob", "", "@:own"}) EXPECT_EQ(parse_user_id(bad).error(), bad_user_id) << bad;
    EXPECT_EQ(parse_group_alias("#room:own")->str(), "#room:own");
    for (const char* bad : {" #room:own", "#room:own ", "room:own", "#room"})
        EXPECT_EQ(parse_group_alias(bad).error(), bad_group_alias) << bad;
}

// Entries are completed with the own server and then parsed. Order and duplicates survive: "Ann"
// given twice comes out as "@ann:own" twice, so a caller that needs distinct users must remove
// repeats itself. "bad:" has a colon, so no server is added, and its empty server fails the list
// although both neighbours are fine. An empty list is a success with no ids, not an error.
TEST(GroupIds, OneBadEntrySpoilsTheWholeList) {
    auto good = parse_user_list({"Ann", "@@bob", "carol:far.org", "Ann"}, "own");
    ASSERT_TRUE(good) << good.error();
    std::vector<std::string> ids;
    for (const auto& id : *good) ids.push_back(id.str());
    EXPECT_EQ(ids, (std::vector<std::string>{"@ann:own", "@bob:own", "@carol:far.org", "@ann:own"}));
    EXPECT_EQ(parse_user_list({"ann", "bad:", "carol"}, "own").error(), bad_user_id);
    EXPECT_TRUE(parse_user_list({}, "own")->empty());
}

// Drops the leading @ signs and cuts at the first colon, so a port such as ":8448" never reaches
// the result. Text without a colon is returned whole, and an id with no local part gives an empty
// string.
TEST(GroupIds, LocalPartOfAUserId) {
    EXPECT_EQ(user_local_part("@@bob:own:8448"), "bob");
    EXPECT_EQ(user_local_part("bob"), "bob");
    EXPECT_EQ(user_local_part("@:own"), "");
}

// The check is on the JSON type, not on the numeric value: 50.0 and 5e1 are whole numbers, but
// nlohmann::json parses both as floating point, so they fall back to 7. "huge" is 2^64 - 1, which
// is stored as unsigned and exceeds INT64_MAX; returning it as signed would turn it into -1.
TEST(GroupJson, IntegerFieldsFallBackUnlessTheyFitASigned64BitInteger) {
    const json object = json::parse(R"({"neg": -5, "float": 50.0, "text": "50", "flag": true, "null": null,
        "huge": 18446744073709551615, "max": 9223372036854775807, "min": -9223372036854775808,
        "exp": 5e1, "zero": 0})");
    const std::pair<const char*, std::int64_t> cases[] = {
        {"neg", -5},
        {"float", 7},
        {"text", 7},
        {"flag", 7},
        {"null", 7},
        {"huge", 7},
        {"max", INT64_MAX},
        {"min", INT64_MIN},
        {"exp", 7},
        {"zero", 0},
        {"missing", 7},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(json_int_or(object, key, 7), want) << key;
    // A value that is not an object has no fields. Key "0" must not be read as an index into the
    // array, which would give 1.
    EXPECT_EQ(json_int_or(json::array({1}), "0", 7), 7);
    EXPECT_EQ(json_int_or(json(nullptr), "x", 7), 7);
}

// Entries of another type are skipped one by one and the rest keep their order. If "rooms" is not
// an array, or the outer value is not an object, the result is an empty list rather than a
// failure.
TEST(GroupJson, RoomListKeepsOnlyTexts) {
    EXPECT_EQ(json_room_list(json::parse(R"({"rooms": ["!a:own", 5, null, "!b:own"]})")),
              (std::vector<std::string>{"!a:own", "!b:own"}));
    EXPECT_TRUE(json_room_list(json::parse(R"({"rooms": "!a:own"})")).empty());
    EXPECT_TRUE(json_room_list(json::parse(R"(["!a:own"])")).empty());
}

// Builds the levels for one room. The present flag is left at its default; tests for a room
// without a power-levels event set it to false afterwards.
PowerLevels levels_of(const char* version, json content, std::vector<std::string> creators = {"@c:own"}) {
    PowerLevels p;
    p.content = std::move(content);
    p.creation.room_version = version;
    p.creation.creators = std::move(creators);
    return p;
}

// The content gives both creators 0 and everybody else 10, so the two sources of a level cannot be
// confused. In version 12 the creators get creator_level whatever "users" says. In versions 10 and
// 11 their entry of 0 counts, and it also beats users_default, leaving a creator below an ordinary
// member.
TEST(GroupLevels, CreatorsRankAboveEveryLevelOnlyWhereTheRoomVersionSaysSo) {
    const json content = {{"users", {{"@c:own", 0}, {"@d:own", 0}}}, {"users_default", 10}};
    struct Case {
        const char* version;
        const char* user;
        std::int64_t level;
        std::uint8_t role;
    };
    const Case cases[] = {
        {"12", "@c:own", 9007199254740992, role_owner},
        {"12", "@d:own", 9007199254740992, role_owner},  // an additional creator
        {"12", "@x:own", 10, role_member},
        {"11", "@c:own", 0, role_member},
        {"11", "@d:own", 0, role_member},
        {"10", "@c:own", 0, role_member},
    };
    for (const auto& c : cases) {
        auto p = levels_of(c.version, content, {"@c:own", "@d:own"});
        EXPECT_EQ(user_level(p, c.user), c.level) << c.version << " " << c.user;
        EXPECT_EQ(role_of_level(p, c.user), c.role) << c.version << " " << c.user;
    }
    // 2^53 is one more than the largest integer Matrix canonical JSON permits, so no level written
    // in an event can equal a creator's.
    EXPECT_EQ(creator_level, std::int64_t{1} << 53);
}

// The 100 applies when the event is absent, not when it merely omits the creator's level: the
// version 10 row of the test above has an event and leaves the creator at 0. Version 12 needs no
// such fallback, since its creators rank by creator_level either way.
TEST(GroupLevels, WithoutAPowerLevelsEventTheCreatorOfAnOlderRoomHolds100) {
    PowerLevels old = levels_of("10", json::object());
    old.present = false;
    EXPECT_EQ(user_level(old, "@c:own"), 100);
    EXPECT_EQ(user_level(old, "@x:own"), 0);
    PowerLevels v12 = levels_of("12", json::object());
    v12.present = false;
    EXPECT_EQ(user_level(v12, "@c:own"), creator_level);
    EXPECT_EQ(user_level(v12, "@x:own"), 0);
}

// An entry that is not an integer counts as no entry: 75.5 falls through to users_default and
// gives 60, while "75" with no default gives 0. The same holds when "users" is not an object. A
// negative level is kept as it is, not raised to 0.
TEST(GroupLevels, UsersThenUsersDefaultThenZero) {
    struct Case {
        json content;
        std::int64_t level;
    };
    // The nested braces matter: nlohmann::json turns an initializer list into an object only if
    // each element is a pair that starts with a string, otherwise into an array.
    const Case cases[] = {
        {json::object(), 0},
        {{{"users_default", 60}}, 60},
        {{{"users", {{"@u:own", 75}}}, {"users_default", 60}}, 75},
        {{{"users", {{"@u:own", 75.5}}}, {"users_default", 60}}, 60},
        {{{"users", {{"@u:own", "75"}}}}, 0},
        {{{"users", "@u:own"}, {"users_default", 5}}, 5},
        {{{"users", {{"@u:own", -1}}}}, -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(user_level(levels_of("10", cases[i].content), "@u:own"), cases[i].level) << i;
}

// Owner starts at 100 and admin at 50; anything lower is a member. The rows sit on both sides of
// each border, 99 against 100 and 49 against 50.
TEST(GroupLevels, RolesByLevel) {
    const std::pair<std::int64_t, std::uint8_t> cases[] = {
        {100, role_owner}, {150, role_owner}, {99, role_admin}, {50, role_admin},
        {49, role_member}, {0, role_member},  {-1, role_member},
    };
    for (const auto& [level, role] : cases)
        EXPECT_EQ(role_of_level(levels_of("10", {{"users", {{"@u:own", level}}}}), "@u:own"), role) << level;
    // The role follows the effective level, so a users_default of 60 makes an admin of somebody
    // the event never names.
    EXPECT_EQ(role_of_level(levels_of("10", {{"users_default", 60}}), "@anyone:own"), role_admin);
}

// The last argument says whether the event is a state event, and so picks the default:
// state_default or else 50, events_default or else 0. An entry under "events" comes first if it is
// an integer; the 5.0 for m.reaction is ignored and the answer is 30.
TEST(GroupLevels, EventLevelsByEntryOrTheirKindsDefault) {
    const json empty = json::object();
    EXPECT_EQ(event_level(empty, "m.room.name", true), 50);
    EXPECT_EQ(event_level(empty, "org.matrix.msc4075.rtc.notification", false), 0);
    const json set = {{"events", {{"m.room.name", 20}, {"m.reaction", 5.0}}},
                      {"state_default", 70},
                      {"events_default", 30}};
    EXPECT_EQ(event_level(set, "m.room.name", true), 20);
    EXPECT_EQ(event_level(set, "m.room.topic", true), 70);
    EXPECT_EQ(event_level(set, "m.reaction", false), 30);
    EXPECT_EQ(event_level(set, "m.room.message", false), 30);
}

struct ErrorCase {
    std::optional<std::string> kind;
    std::string cause;
    std::string text;
};

// A kind outranks the wording of the cause: M_FORBIDDEN with "connection refused" is reported as a
// refusal, not as a lost connection. A kind without its own sentence gets the general refusal with
// the cause attached. Without a kind the cause is searched for talk of connecting, in upper or
// lower case.
TEST(GroupErrors, UserTextByKindOrByTheCause) {
    const ErrorCase cases[] = {
        {std::nullopt, "Connection REFUSED", "Нет соединения с сервером."},
        {std::nullopt, "could not CONNECT to host", "Нет соединения с сервером."},
        {std::nullopt, "the disk is full", "Не получилось: the disk is full"},
        {"M_FORBIDDEN", "connection refused", "Сервер не пустил: на это нет прав."},
        {"M_LIMIT_EXCEEDED", "slow down", "Сервер просит подождать — попробуй через минуту."},
        {"M_NOT_FOUND", "gone", "Сервер такого не нашёл."},
        {"M_UNKNOWN", "no connection", "Сервер отказал: no connection"},
    };
    for (const auto& c : cases) {
        // Taken before the call, so the lines read afterwards are those written since. The journal
        // must hold the raw cause even where the user's sentence leaves it out.
        const auto mark = test::journal_mark();
        // The view points into the string held by the case, which outlives the call.
        std::optional<std::string_view> kind;
        if (c.kind) kind = *c.kind;
        EXPECT_EQ(error_text("приглашение в группу", c.cause, kind), c.text) << c.cause;
        const auto lines = test::journal_lines_since(mark);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("! приглашение в группу: " + c.cause), std::string::npos) << lines[0];
    }
}

// The 502 answer is an HTML page with no errcode, so it ends in the general sentence with the
// error's own description, although a server did reply.
TEST(GroupErrors, MatrixFailuresCarryTheirKindOnlyWhenTheServerAnswered) {
    matrix::Error forbidden = matrix::error_from_answer(403, R"({"errcode":"M_FORBIDDEN","error":"no"})");
    EXPECT_EQ(error_text("x", forbidden), "Сервер не пустил: на это нет прав.");
    matrix::Error refused = matrix::Error::transport(matrix::ErrorKind::Transport, "Couldn't connect to server");
    EXPECT_EQ(error_text("x", refused), "Нет соединения с сервером.");
    matrix::Error http = matrix::error_from_answer(502, "<html>bad gateway</html>");
    EXPECT_EQ(error_text("x", http), "Не получилось: " + http.describe());
}

// The user gets the fixed read_later text; the account data type and the cause go to the journal
// alone.
TEST(GroupErrors, AccountReadFailureNamesTheType) {
    const auto mark = test::journal_mark();
    EXPECT_EQ(account_read_error("ru.dastrin.drelt.privacy", "timed out"), read_later);
    const auto lines = test::journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("! ru.dastrin.drelt.privacy не прочиталось: timed out"), std::string::npos) << lines[0];
}

// An address has 5 to 32 characters, starts with a lowercase Latin letter and continues with such
// letters, digits or underscores. The long accepted one has exactly 32 and the long refused one
// 33. The Cyrillic one has five letters, so it fails on the alphabet, not on length.
TEST(GroupAddresses, PublicAddressRules) {
    for (const char* ok : {"abcde", "a_1_b", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(address_ok(ok)) << ok;
    for (const char* bad : {"abcd", "abcdefghijklmnopqrstuvwxyz0123456", "1abcde", "_abcde", "abCde", "ab-cde",
                            "ab.cde", "ab cde", "абвгд", ""})
        EXPECT_FALSE(address_ok(bad)) << bad;
}

// A local part is returned even when no link can be made: "a" is too short for a public address
// and "Abcde" has a capital. The "g-" prefix becomes "+" in the link. It cannot clash with a
// public address, because address_ok refuses a hyphen. The server must match in full, hence the
// "own2" row.
TEST(GroupAddresses, LocalPartsAndJoinLinks) {
    const std::string base = config::group_link_base();
    ASSERT_TRUE(base.ends_with("/g/"));
    struct Case {
        std::optional<std::string> alias;
        std::optional<std::string> local;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"#g-k2m4x7a9pq:own", "g-k2m4x7a9pq", base + "+k2m4x7a9pq"},
        {"#g-:own", "g-", base + "+"},
        {"#public_room:own", "public_room", base + "public_room"},
        {"#:own", "", std::nullopt},
        {"#a:own", "a", std::nullopt},
        {"#Abcde:own", "Abcde", std::nullopt},
        {"#abcde:other", std::nullopt, std::nullopt},
        {"#abcde:own2", std::nullopt, std::nullopt},
        {"abcde:own", std::nullopt, std::nullopt},
        {":own", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string name = c.alias.value_or("(none)");
        EXPECT_EQ(alias_local_part(c.alias, "own"), c.local) << name;
        EXPECT_EQ(group_link_of(c.alias, "own"), c.link) << name;
    }
}

// The alphabet has 32 characters: a to z without l and o, then 2 to 9. Thus 0 gives a, 23 gives z,
// 24 gives 2 and 31 gives 9; 32 and 255 keep their low bits 0 and 31 and give a and 9 again. As
// 256 is a multiple of 32, evenly spread bytes give evenly spread characters.
TEST(GroupAddresses, LinkTokensUseTheLowFiveBitsOfEachByte) {
    const std::uint8_t bytes[10] = {0, 31, 32, 255, 10, 11, 12, 13, 23, 24};
    EXPECT_EQ(link_token_from(bytes), "a9a9kmnpz2");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto token = random_link_token();
        ASSERT_TRUE(token) << token.error();
        ASSERT_EQ(token->size(), 10u);
        EXPECT_EQ(token->find_first_of("lo01"), std::string::npos) << *token;
        seen.insert(*token);
    }
    // Ten characters of 5 bits make 2^50 tokens, so a chance repeat among 200 is about 2 in 10^11;
    // a failure here points at the random source.
    EXPECT_EQ(seen.size(), 200u);
}

// The two Cyrillic names must open the device name exactly, so a leading space or a small first
// letter gives "другое". Element is found anywhere and in any case. A blank name gives no kind at
// all, which differs from an unknown client.
TEST(GroupApps, ClientKindByDeviceName) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Дрелт · компьютер", "Дрелт"},
        {"Каву на телефоне", "Каву"},
        {"Element Desktop", "Element"},
        {"my eLeMeNt X", "Element"},
        {" Дрелт", "другое"},
        {"дрелт", "другое"},
        {"Firefox", "другое"},
        {" \t", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(member_app(name), kind) << name;
}

// A marker counts only as the whole topic; with a leading space it is ordinary text. Topics that
// are shown come back untouched, outer spaces included, so trimming serves just the test for
// blankness.
TEST(GroupTopic, MarkersAndBlankTopicsAreNotShown) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"drelt:deleted", std::nullopt},
        {"qavu:deleted", std::nullopt},
        {" drelt:deleted", " drelt:deleted"},
        {"\n\t", std::nullopt},
        {std::nullopt, std::nullopt},
        {"  о нас  ", "  о нас  "},
    };
    for (const auto& [topic, shown] : cases) EXPECT_EQ(visible_topic(topic), shown) << topic.value_or("(none)");
}

}  // namespace
}  // namespace drelt::core::group
