// Call rules without a server: opening calls to all by power levels, this device's records among the
// stored ones, the call page's options, widget ids, descriptions and intents, and the decryption verdict
// the call page's events carry.
#include <gtest/gtest.h>

#include <set>

#include "drelt/core/calls/call.hpp"
#include "drelt/core/calls/call_widget.hpp"

namespace drelt::core::call {
namespace {

using nlohmann::json;
using Kind = RightsPlan::Kind;

// Builds levels as a room would give them. The presence flag keeps its default, which means that a
// power-levels event exists; the test for a room without one clears it by hand.
group::PowerLevels levels(json content, std::string version = "10", std::vector<std::string> creators = {}) {
    group::PowerLevels l;
    l.content = std::move(content);
    l.creation.room_version = std::move(version);
    l.creation.creators = std::move(creators);
    return l;
}

// need is the level for sending a call-member record and change the level for editing the power
// levels; each takes its events entry, then state_default, then 50. fallback is users_default or
// 0, and mine is our entry in users or that fallback.
TEST(OpenCallsPlan, ByLevels) {
    const std::string me = "@me:hs";
    struct Case {
        const char* name;
        json content;
        bool trusted;
        Kind kind;
        std::int64_t need, fallback, mine, change;
    };
    // If need is not above fallback, everybody may call and the plan is nothing. Otherwise mine is
    // held against change: in the fresh chat 100 reaches 50, so the plan is lower. With mine 50
    // and change 100 the rights cannot be edited, and the refusal then depends on need: 50 against
    // 50 may still call, 0 against 50 may not. The trusted case puts trusted_level in place of the
    // 0 that users gives.
    const std::vector<Case> cases = {
        {"fresh direct chat: state 50, users 0", {{"users", {{me, 100}}}, {"state_default", 50}}, false, Kind::lower,
         50, 0, 100, 50},
        {"need equal to default", {{"users_default", 10}, {"events", {{member_type, 10}}}}, false, Kind::nothing, 10,
         10, 10, 50},
        {"need below default", {{"users_default", 20}, {"events", {{member_type, 0}}}}, false, Kind::nothing, 0, 20,
         20, 50},
        {"may call, may not change", {{"users", {{me, 50}}}, {"events", {{member_type, 50}, {"m.room.power_levels", 100}}}},
         false, Kind::refuse, 50, 0, 50, 100},
        {"may neither", {{"events", {{member_type, 50}, {"m.room.power_levels", 100}}}}, false, Kind::refuse_no_right,
         50, 0, 0, 100},
        {"trusted lowers whatever users says", {{"users", {{me, 0}}}, {"events", {{"m.room.power_levels", 100}}}}, true,
         Kind::lower, 50, 0, trusted_level, 100},
        {"no state_default: 50", json::object(), false, Kind::refuse_no_right, 50, 0, 0, 50},
        {"events a string", {{"users", {{me, 100}}}, {"events", "x"}}, false, Kind::lower, 50, 0, 100, 50},
    };
    for (const auto& c : cases) {
        const RightsPlan p = plan_open_calls(levels(c.content), me, c.trusted);
        // The four numbers are checked for refusals too, since the caller's journal line quotes
        // them.
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.need, c.need) << c.name;
        EXPECT_EQ(p.fallback, c.fallback) << c.name;
        EXPECT_EQ(p.mine, c.mine) << c.name;
        EXPECT_EQ(p.change, c.change) << c.name;
    }
}

// A power-levels event replaces the previous one as a whole, so anything the plan dropped, such as
// the ban level or another user's entry, would be lost to the room.
TEST(OpenCallsPlan, LowersOnlyTheCallMemberEntry) {
    const json content = {{"users", {{"@me:hs", 100}, {"@p:hs", 0}}},
                          {"users_default", 0},
                          {"events", {{"m.room.name", 50}}},
                          {"state_default", 50},
                          {"ban", 75}};
    const RightsPlan p = plan_open_calls(levels(content), "@me:hs", false);
    ASSERT_EQ(p.kind, Kind::lower);
    json expected = content;
    expected["events"][member_type] = 0;
    EXPECT_EQ(p.content, expected);
    // nlohmann treats 0 and 0.0 as equal, so the comparison above would let a float through. Rooms
    // from version 10 on accept integers only as power levels.
    EXPECT_TRUE(p.content["events"][member_type].is_number_integer());

    // An events value that is not an object cannot take an entry, so it is replaced by an object
    // with just the call-member one.
    const RightsPlan s = plan_open_calls(levels({{"users", {{"@me:hs", 100}}}, {"events", "x"}}), "@me:hs", false);
    EXPECT_EQ(s.content["events"], json({{member_type, 0}}));
}

TEST(OpenCallsPlan, CreatorsAndMissingLevels) {
    // A v12 creator stands above every level; older rooms go by the numbers.
    const json content = {{"events", {{"m.room.power_levels", 100}}}};
    // The same content and creator give opposite plans. In version 12 the creator's level passes
    // the 100 needed for a change. In version 10 the creators list has no effect, so with no users
    // entry we stand at 0, below both 100 and the 50 needed to call.
    EXPECT_EQ(plan_open_calls(levels(content, "12", {"@me:hs"}), "@me:hs", false).kind, Kind::lower);
    EXPECT_EQ(plan_open_calls(levels(content, "12", {"@me:hs"}), "@me:hs", false).mine, group::creator_level);
    EXPECT_EQ(plan_open_calls(levels(content, "10", {"@me:hs"}), "@me:hs", false).kind, Kind::refuse_no_right);
    // No power-levels event: every member may send state already, and nothing is written.
    group::PowerLevels none = levels(json::object(), "10", {"@me:hs"});
    // With the flag cleared the creators and the version no longer matter; writing levels here
    // would bring limits to a room that has none.
    none.present = false;
    EXPECT_EQ(plan_open_calls(none, "@me:hs", false).kind, Kind::nothing);
}

// The key goes into the event id as well, so records differ by id. Without an id the event has the
// shape of stripped state, which must not count as a record of ours.
json record(const std::string& key, json content, bool with_id = true) {
    json e = {{"type", member_type}, {"state_key", key}, {"content", std::move(content)}, {"sender", "@me:hs"}};
    if (with_id) e["event_id"] = "$" + key;
    return e;
}

// A key is ours when it is an optional "_", then user id, "_" and device id, and then either ends
// or goes on with "_m.call". So "_m.callvoice" passes, while "DEVX" fails because the text after
// DEV is neither the end nor that tail. The match starts at the beginning of the key, which rules
// out "x_@me:hs_DEV_m.call".
TEST(OwnRecords, WholeKeysOfThisDeviceOnly) {
    const std::string user = "@me:hs", dev = "DEV";
    const json live = {{"application", "m.call"}, {"device_id", dev}};
    struct Case {
        const char* name;
        json event;
        bool own;
    };
    // The key alone is not enough: the event must have an id, and its content must be an object
    // that is not empty. The {} case matters most, since a record withdrawn earlier would
    // otherwise be withdrawn again on each pass.
    const std::vector<Case> cases = {
        {"underscored with m.call", record("_@me:hs_DEV_m.call", live), true},
        {"underscored", record("_@me:hs_DEV", live), true},
        {"plain", record("@me:hs_DEV", live), true},
        {"owned, with m.call", record("@me:hs_DEV_m.call", live), true},
        {"another slot", record("_@me:hs_DEV_m.callvoice", live), true},
        {"owned, another slot", record("@me:hs_DEV_m.callvoice", live), true},
        {"ours plus X, owned", record("@me:hs_DEVX_m.call", live), false},
        {"another application", record("_@me:hs_DEV_org.other", live), false},
        {"withdrawn {}", record("_@me:hs_DEV_m.call", json::object()), false},
        {"content a list", record("_@me:hs_DEV_m.call", json::array({1})), false},
        {"content missing", json{{"event_id", "$x"}, {"state_key", "@me:hs_DEV"}}, false},
        {"another device", record("_@me:hs_OTHER_m.call", live), false},
        {"ours plus X", record("_@me:hs_DEVX_m.call", live), false},
        {"ours plus X, plain", record("@me:hs_DEVX", live), false},
        {"both ids inside a longer key", record("x_@me:hs_DEV_m.call", live), false},
        {"another user with our device id", record("_@me:hs2_DEV_m.call", live), false},
        {"stripped", record("_@me:hs_DEV_m.call", live, false), false},
        {"legacy key: the user id alone", record("@me:hs", {{"memberships", json::array()}}), false},
    };
    for (const auto& c : cases) {
        // The stored form is a key beside the event's text, so the event is dumped here and has to
        // be parsed again by the code under test.
        const std::vector<matrix::store::StateEntry> stored = {{c.event.value("state_key", ""), c.event.dump()}};
        EXPECT_EQ(own_live_records(stored, user, dev).size(), c.own ? 1u : 0u) << c.name;
    }
}

// What a decrypted event tells the call page of its sender; the same key from the server never stands.
TEST(CallPageEvents, TheVerdictIsOnlyTheDecryptions) {
    const matrix::Decryption signed_direct{matrix::Decryption::Sender::signed_device,
                                           matrix::Decryption::Key::direct};
    // The server can put anything into unsigned, here a better verdict than the decryption gives,
    // next to an ordinary age that has to survive.
    const json forged = {{"type", "x"}, {"unsigned", {{"age", 5}, {verdict_key, "verified/direct"}}}};
    struct Case {
        const char* name;
        json event;
        std::optional<matrix::Decryption> decryption;
        json want;
    };
    // The verdict key is first taken out of unsigned, then written again if the event was
    // decrypted. The forged event thus ends with "signed/direct" when decrypted and with age alone
    // when not. A plain event without unsigned does not gain one, an unsigned of 3 gives way to an
    // object, and an event that is a list comes back unchanged.
    const std::vector<Case> cases = {
        {"decrypted",
         {{"type", "x"}},
         signed_direct,
         {{"type", "x"}, {"unsigned", {{verdict_key, "signed/direct"}}}}},
        {"decrypted over the server's word",
         forged,
         signed_direct,
         {{"type", "x"}, {"unsigned", {{"age", 5}, {verdict_key, "signed/direct"}}}}},
        {"plain with the server's word", forged, std::nullopt, {{"type", "x"}, {"unsigned", {{"age", 5}}}}},
        {"plain", {{"type", "x"}}, std::nullopt, {{"type", "x"}}},
        {"unsigned not an object",
         {{"type", "x"}, {"unsigned", 3}},
         signed_direct,
         {{"type", "x"}, {"unsigned", {{verdict_key, "signed/direct"}}}}},
        {"not an object", json::array({1}), signed_direct, json::array({1})},
    };
    for (const auto& c : cases) EXPECT_EQ(with_verdict(c.event, c.decryption), c.want) << c.name;
}

// The result follows the stored order, b before a, with no sorting. The returned names are the
// state keys inside the events and not the entries' own "b" and "a". Text that is not JSON is
// skipped without stopping the records after it.
TEST(OwnRecords, AllOwnInOrderAndNotJson) {
    const json live = {{"application", "m.call"}};
    const std::vector<matrix::store::StateEntry> stored = {
        {"b", record("@me:hs_DEV", live).dump()},
        {"x", "not json"},
        {"a", record("_@me:hs_DEV_m.call", live).dump()},
        {"c", record("_@me:hs_OTHER_m.call", live).dump()},
    };
    EXPECT_EQ(own_live_records(stored, "@me:hs", "DEV"),
              (std::vector<std::string>{"@me:hs_DEV", "_@me:hs_DEV_m.call"}));
}

// The options live in the fragment after "#", and the part before it must come out unchanged.
// header and sendNotificationType are replaced where they stand or appended at the end if absent;
// a direct chat rings and a group gets a notification.
TEST(WidgetOptions, Rewrites) {
    const std::string base = "drelt-call://call/element-call/index.html";
    struct Case {
        const char* name;
        std::string fragment;  // none: "-"
        bool dm;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"group join_existing", "?a=1&intent=join_existing&b", false,
         "?a=1&intent=join_existing_voice&b&header=none&sendNotificationType=notification"},
        {"group start_call", "?intent=start_call", false,
         "?intent=start_call_voice&header=none&sendNotificationType=notification"},
        {"group other intent kept", "?intent=start_call_dm", false,
         "?intent=start_call_dm&header=none&sendNotificationType=notification"},
        {"only the first intent piece", "?intent=x&intent=start_call", false,
         "?intent=x&intent=start_call&header=none&sendNotificationType=notification"},
        // The bare key is the first "intent" pair, so it takes the value.
        {"intent key without =", "?intent&intent=start_call", false,
         "?intent=start_call_voice&intent=start_call&header=none&sendNotificationType=notification"},
        {"direct keeps its intent", "?intent=start_call_dm_voice", true,
         "?intent=start_call_dm_voice&header=none&sendNotificationType=ring"},
        {"replaced in place", "?header=standard&x=1&sendNotificationType=notification", true,
         "?header=none&x=1&sendNotificationType=ring"},
        {"two ?, empty piece, bare key", "??a=1&&b", true, "?a=1&b&header=none&sendNotificationType=ring"},
        {"empty value written bare", "?a=&b=2", false, "?a&b=2&header=none&sendNotificationType=notification"},
        {"no fragment", "-", true, "?header=none&sendNotificationType=ring"},
        {"encoded values untouched", "?displayName=A%26B%20%D0%AF", true,
         "?displayName=A%26B%20%D0%AF&header=none&sendNotificationType=ring"},
    };
    for (const auto& c : cases) {
        // "-" stands for an address with no "#" at all, which an empty fragment could not express.
        std::string address = base + (c.fragment == "-" ? "" : "#" + c.fragment);
        set_widget_options(address, c.dm);
        EXPECT_EQ(address, base + "#" + c.expected) << c.name;
    }
}

// The text has 32 hex digits in groups of 8, 4, 4, 4 and 12, with 4 dashes between them, hence 36
// characters. Position 14 opens the third group and holds the version; position 19 opens the
// fourth and holds the variant, whose top bits 10 leave 8, 9, a or b.
TEST(WidgetId, VersionFourUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = random_id();
        ASSERT_TRUE(id) << id.error();
        ASSERT_EQ(id->size(), 36u);
        EXPECT_EQ((*id)[14], '4');
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
        for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[k], '-');
        // Upper-case hex is refused here: the digits must be a to f in lower case.
        for (char ch : *id) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // All ones and all zeros show exactly which bits are forced. Byte 6 goes from ff to 4f and
    // from 00 to 40; byte 8 goes from ff to bf and from 00 to 80. The other bytes pass through
    // untouched.
    const std::uint8_t ff[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(uuid_text(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    const std::uint8_t zero[16] = {};
    EXPECT_EQ(uuid_text(zero), "00000000-0000-4000-8000-000000000000");
}

// All eight combinations are listed. In a direct chat the video flag changes both texts, and a
// voice call is the one that gets the "_voice" ending. In a group the flag changes neither; the
// intent stays bare here, and set_widget_options() adds "_voice" to it later.
TEST(CallWords, DescriptionsAndIntents) {
    struct Case {
        bool dm, running, video;
        const char* words;
        const char* intent;
    };
    const std::vector<Case> cases = {
        {true, false, false, "начало личный, голос", "start_call_dm_voice"},
        {true, false, true, "начало личный, видео", "start_call_dm"},
        {true, true, false, "вход личный, голос", "join_existing_dm_voice"},
        {true, true, true, "вход личный, видео", "join_existing_dm"},
        {false, false, false, "начало группа", "start_call"},
        {false, false, true, "начало группа", "start_call"},
        {false, true, false, "вход группа", "join_existing"},
        {false, true, true, "вход группа", "join_existing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_call(c.dm, c.running, c.video), c.words);
        EXPECT_EQ(call_intent(c.dm, c.running, c.video), c.intent);
    }
}

}  // namespace
}  // namespace drelt::core::call
