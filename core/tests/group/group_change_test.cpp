// The rules of changing a group that need no server: the power levels an admin or a right change writes
// (the shapes the homeserver itself refuses included), how a write fits the room's creators, texts cut
// by characters, which history events a wipe takes, the per-group privacy object, and how a removed chat
// comes back.
#include <gtest/gtest.h>

#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_change.hpp"
#include "drelt/core/groups/group_privacy.hpp"
#include "drelt/core/groups/group_remove.hpp"
#include "drelt/core/state/core.hpp"
#include "../support.hpp"

namespace drelt::core::group {
namespace {

using nlohmann::json;

json parsed(const char* text) {
    return json::parse(text);
}

TEST(GroupAdmin, TheUsersEntryAfterTheChange) {
    struct Case {
        const char* before;
        bool admin;
        const char* written;
    };
    const Case cases[] = {
        // No entry yet: one at 50, everything else as read.
        {R"({"users":{"@a:own":100},"kick":50,"x":[1]})", true, R"({"users":{"@a:own":100,"@b:own":50},"kick":50,"x":[1]})"},
        // A higher level is lowered to 50 as well.
        {R"({"users":{"@b:own":100}})", true, R"({"users":{"@b:own":50}})"},
        // Taken away: the entry goes where the default is 0 (absent or 0), is set to 0 where it is not.
        {R"({"users":{"@b:own":50}})", false, R"({"users":{}})"},
        {R"({"users_default":0,"users":{"@b:own":50}})", false, R"({"users_default":0,"users":{}})"},
        {R"({"users_default":10,"users":{"@b:own":50}})", false, R"({"users_default":10,"users":{"@b:own":0}})"},
        // A default that is no integer counts as 0.
        {R"({"users_default":10.5,"users":{"@b:own":50}})", false, R"({"users_default":10.5,"users":{}})"},
        // `users` missing or no object: a fresh one.
        {R"({})", true, R"({"users":{"@b:own":50}})"},
        {R"({"users":"x"})", true, R"({"users":{"@b:own":50}})"},
        {R"({"users":[1]})", false, R"({"users":{}})"},
    };
    for (const auto& c : cases) {
        auto got = with_admin(parsed(c.before), "@b:own", c.admin);
        ASSERT_TRUE(got) << c.before;
        EXPECT_EQ(*got, parsed(c.written)) << c.before << " admin " << c.admin;
    }
    // The key is the text as given, not a parsed id.
    EXPECT_EQ((*with_admin(json::object(), "Bob", true))["users"], parsed(R"({"Bob":50})"));
}

TEST(GroupRights, TheEntriesEachRightSets) {
    struct Case {
        const char* before;
        std::uint8_t which;
        bool all;
        const char* written;
    };
    const Case cases[] = {
        {R"({})", 0, false, R"({"events_default":50,"events":{}})"},
        {R"({"events_default":50})", 0, true, R"({"events_default":0,"events":{}})"},
        {R"({"events":"x"})", 1, true, R"({"invite":0,"events":{}})"},
        {R"({"events":[1],"invite":50})", 1, false, R"({"invite":50,"events":{}})"},
        {R"({"events":{"m.room.name":100,"m.room.topic":0,"m.room.power_levels":100}})", 2, false,
         R"({"events":{"m.room.name":50,"m.room.avatar":50,"m.room.topic":50,"m.room.power_levels":100}})"},
        // Starting a call follows the choice; joining one stays open to members.
        {R"({"users_default":0,"events":{"org.matrix.msc3401.call.member":50}})", 3, true,
         R"({"users_default":0,"events":{"org.matrix.msc3401.call.member":0,"org.matrix.msc4075.rtc.notification":0}})"},
        {R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":5}})", 3, false,
         R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":5,"org.matrix.msc4075.rtc.notification":50}})"},
        {R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":5.5}})", 3, false,
         R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":10,"org.matrix.msc4075.rtc.notification":50}})"},
        {R"({"users_default":10,"events":{}})", 3, false,
         R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":10,"org.matrix.msc4075.rtc.notification":50}})"},
        {R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":"5"}})", 3, false,
         R"({"users_default":10,"events":{"org.matrix.msc3401.call.member":10,"org.matrix.msc4075.rtc.notification":50}})"},
        // Everything this right does not name stays as read.
        {R"({"users":{"@a:own":100},"kick":75,"state_default":60,"events":{"m.room.name":50},"other":true})", 0, true,
         R"({"users":{"@a:own":100},"kick":75,"state_default":60,"events":{"m.room.name":50},"other":true,"events_default":0})"},
    };
    for (const auto& c : cases) {
        auto got = with_right(parsed(c.before), c.which, c.all);
        ASSERT_TRUE(got) << c.before;
        EXPECT_EQ(*got, parsed(c.written)) << c.before << " which " << int(c.which);
    }
}

TEST(GroupRights, NothingIsMadeOfAnUnknownRightOrOfLevelsThatAreNoObject) {
    for (std::uint8_t which : {std::uint8_t{4}, std::uint8_t{255}})
        EXPECT_EQ(with_right(json::object(), which, true).error(), unknown_right) << int(which);
    // An unknown right is named as such even where the levels are unusable too.
    EXPECT_EQ(with_right(json::array(), 4, true).error(), unknown_right);
    for (const json& bad : {json::array(), json("x"), json(nullptr), json(5)}) {
        EXPECT_FALSE(with_right(bad, 0, true)) << bad;
        EXPECT_FALSE(with_admin(bad, "@b:own", true)) << bad;
    }
}

PowerLevels read_as(const char* version, const char* content, bool present = true) {
    PowerLevels p;
    p.content = parsed(content);
    p.present = present;
    p.creation.room_version = version;
    p.creation.creators = {"@c:own"};
    if (std::string(version) == "12") p.creation.creators.push_back("@d:own");
    return p;
}

TEST(GroupLevels, AWriteKeepsTheCreatorsLevelAndRespectsTheRoomVersion) {
    struct Case {
        PowerLevels read;
        const char* changed;
        const char* written;
    };
    const Case cases[] = {
        // An older room without a power-levels event: its creator held 100, and keeps it.
        {read_as("10", "{}", false), R"({"users":{"@b:own":50}})", R"({"users":{"@c:own":100,"@b:own":50}})"},
        {read_as("11", "{}", false), R"({"events_default":50,"events":{}})",
         R"({"events_default":50,"events":{},"users":{"@c:own":100}})"},
        // A change made to the creator's own entry stands.
        {read_as("10", "{}", false), R"({"users":{"@c:own":50}})", R"({"users":{"@c:own":50}})"},
        // With an event, what it says about the creator is written back as read.
        {read_as("10", R"({"users":{}})"), R"({"users":{"@b:own":50}})", R"({"users":{"@b:own":50}})"},
        // Rooms that rank their creators above: never in `users`, whatever the change put there.
        {read_as("12", R"({"users":{}})"), R"({"users":{"@c:own":50,"@d:own":0,"@b:own":50}})",
         R"({"users":{"@b:own":50}})"},
        {read_as("12", "{}", false), R"({"users":{"@b:own":50}})", R"({"users":{"@b:own":50}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_power_levels(c.read, parsed(c.changed)), parsed(c.written)) << c.changed;
}

TEST(GroupTexts, TrimmedThenCutByCharacters) {
    EXPECT_EQ(cut_text(std::string(61, 'a'), name_chars), std::string(60, 'a'));
    // Trimming comes first, so a blank at the cut is kept.
    const std::string blank_at_60 = "  " + std::string(59, 'b') + " c" + std::string(5, 'd');
    EXPECT_EQ(cut_text(blank_at_60, name_chars), std::string(59, 'b') + " ");
    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "ж";
    const std::string topic = cut_text(cyrillic, topic_chars);
    EXPECT_EQ(topic.size(), 500u);
    EXPECT_EQ(cut_text(" \t\u00A0\u3000 ", name_chars), "");
    EXPECT_EQ(topic_content(""), parsed(R"({"topic":""})"));
    EXPECT_EQ(topic_content("drelt:deleted"),
              parsed(R"({"topic":"drelt:deleted","m.topic":{"m.text":[{"body":"drelt:deleted","mimetype":"text/plain"}]}})"));
}

TEST(GroupErase, WhichHistoryEventsAreWiped) {
    const std::string me = "@me:own";
    struct Case {
        const char* event;
        bool others;  // may redact other people's events
        bool taken;
    };
    const Case cases[] = {
        {R"({"event_id":"$1","type":"m.room.message","sender":"@me:own","content":{"body":"a"}})", false, true},
        {R"({"event_id":"$1","type":"m.room.message","sender":"@bo:own","content":{"body":"a"}})", false, false},
        {R"({"event_id":"$1","type":"m.room.message","sender":"@bo:own","content":{"body":"a"}})", true, true},
        // Undecrypted messages are messages too.
        {R"({"event_id":"$1","type":"m.room.encrypted","sender":"@me:own","content":{"ciphertext":"x"}})", false, true},
        {R"({"event_id":"$1","type":"m.sticker","sender":"@me:own","content":{"url":"mxc://a/b"}})", false, true},
        // State of any value, reactions, redactions and call signalling stay.
        {R"({"event_id":"$1","type":"m.room.name","state_key":"","sender":"@me:own","content":{"name":"a"}})", true, false},
        {R"({"event_id":"$1","type":"m.room.message","state_key":null,"sender":"@me:own","content":{"body":"a"}})", true, false},
        {R"({"event_id":"$1","type":"m.reaction","sender":"@me:own","content":{"m.relates_to":{}}})", true, false},
        {R"({"event_id":"$1","type":"m.room.redaction","sender":"@me:own","content":{"redacts":"$0"}})", true, false},
        {R"({"event_id":"$1","type":"m.call.invite","sender":"@me:own","content":{"call_id":"c"}})", true, false},
        {R"({"event_id":"$1","type":"org.matrix.msc4075.rtc.notification","sender":"@me:own","content":{"a":1}})", true, false},
        {R"({"event_id":"$1","type":"org.matrix.msc3401.call.member","sender":"@me:own","content":{"a":1}})", true, false},
        {R"({"event_id":"$1","type":"com.example.recall","sender":"@me:own","content":{"a":1}})", true, false},
        {R"({"event_id":"$1","type":"com.example.shortcut","sender":"@me:own","content":{"a":1}})", true, false},
        // Redacted before: by its mark, or by what is left of it.
        {R"({"event_id":"$1","type":"m.room.message","sender":"@me:own","content":{"body":"a"},"unsigned":{"redacted_because":{}}})", true, false},
        {R"({"event_id":"$1","type":"m.room.message","sender":"@me:own","content":{}})", true, false},
        {R"({"event_id":"$1","type":"m.room.message","sender":"@me:own","content":"x","unsigned":{"redacted_because":1}})", true, true},
        {R"({"event_id":"$1","type":"m.room.message","sender":"@me:own"})", false, true},
        // Nothing to redact without an id; a sender that is no text is nobody's.
        {R"({"type":"m.room.message","sender":"@me:own","content":{"body":"a"}})", true, false},
        {R"({"event_id":"$1","type":"m.room.message","sender":7,"content":{"body":"a"}})", false, false},
        {R"(null)", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(erasable(parsed(c.event), me, c.others), c.taken) << c.event << " " << c.others;
}

TEST(GroupPrivacy, TheRoomsEntryAndEverythingElseAsRead) {
    struct Case {
        const char* before;
        const char* room;
        const char* mode;
        const char* written;
    };
    const Case cases[] = {
        {R"({})", "!a:own", "all", R"({"rooms":{"!a:own":"all"}})"},
        {R"({"rooms":{"!a:own":"all"}})", "!a:own", "contacts", R"({"rooms":{"!a:own":"contacts"}})"},
        // The last room's entry taken out: no `rooms` at all; the account's own keys untouched.
        {R"({"rooms":{"!a:own":"all"},"write":"contacts","groups":"nobody","calls":"all"})", "!a:own", "",
         R"({"write":"contacts","groups":"nobody","calls":"all"})"},
        {R"({"rooms":{"!a:own":"all","!b:own":"contacts"}})", "!a:own", "", R"({"rooms":{"!b:own":"contacts"}})"},
        {R"({"rooms":"x","calls":"all"})", "!a:own", "", R"({"calls":"all"})"},
        {R"({"rooms":[1]})", "!a:own", "all", R"({"rooms":{"!a:own":"all"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_room_mode(parsed(c.before), c.room, c.mode), parsed(c.written)) << c.before;

    for (const char* bad : {"ALL", " all", "all ", "Contacts", "none", "everyone"}) EXPECT_FALSE(dm_mode_ok(bad)) << bad;
    for (const char* good : {"", "all", "contacts"}) EXPECT_TRUE(dm_mode_ok(good)) << good;

    const json stored = parsed(R"({"rooms":{"!a:own":"all","!b:own":"none","!c:own":5,"!d:own":"contacts"}})");
    EXPECT_EQ(room_mode_of(stored, "!a:own"), "all");
    EXPECT_EQ(room_mode_of(stored, "!b:own"), "");
    EXPECT_EQ(room_mode_of(stored, "!c:own"), "");
    EXPECT_EQ(room_mode_of(stored, "!d:own"), "contacts");
    EXPECT_EQ(room_mode_of(stored, "!e:own"), "");
    EXPECT_EQ(room_mode_of(parsed(R"({"rooms":"all"})"), "!a:own"), "");
}

TEST(GroupRemoved, AChatComesBackOnlyOnceTheUserIsInItAgain) {
    auto core = Core::create({});
    const std::string room = "!r:own";
    core->hide_room(room);
    core->follow_removed(room, "join");
    // The client still reports the old membership for a while: the chat stays hidden.
    EXPECT_FALSE(core->removed_moved(room, "join", "join"));
    EXPECT_TRUE(core->hidden().contains(room));
    // Seen as left, then invited back.
    EXPECT_FALSE(core->removed_moved(room, "join", "leave"));
    EXPECT_TRUE(core->hidden().contains(room));
    EXPECT_EQ(core->removed().at(room), "leave");
    EXPECT_FALSE(core->removed_moved(room, "join", "invite"));  // no longer what it was
    EXPECT_TRUE(core->hidden().contains(room));
    EXPECT_TRUE(core->removed_moved(room, "leave", "invite"));
    EXPECT_FALSE(core->hidden().contains(room));
    EXPECT_TRUE(core->removed().empty());

    // Left and joined again between two looks: the membership changed, so it shows.
    core->hide_room(room);
    core->follow_removed(room, "invite");
    EXPECT_TRUE(core->removed_moved(room, "invite", "join"));
    EXPECT_FALSE(core->hidden().contains(room));

    // A removal that failed is shown again at once and never followed.
    core->hide_room(room);
    core->show_room(room);
    core->follow_removed(room, "join");
    EXPECT_TRUE(core->removed().empty());
    EXPECT_FALSE(core->hidden().contains(room));
}

}  // namespace
}  // namespace drelt::core::group
