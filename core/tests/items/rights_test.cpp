// Rights from power levels, the admins set, and the pins row from the pinned-events timeline.
#include "drelt/core/chat/rights.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace drelt::core::chat::test {
namespace {

// Checks what a user may do in a room, who counts as an admin, and which pinned messages are
// listed. rights_from and admins_from read a power-levels object through a pointer, where null
// means the levels could not be read. pins_from works on the items of a chat model, and its result
// then goes through the JSON form and the id comparison. The rights cases are small changes to one
// base object, so each row differs from it in few values.
struct RightsCase {
    const char* name;
    json pl;  // null: the power levels could not be read
    std::string own;
    bool creator;
    ChatRights expect;
};

TEST(Rights, PowerLevelRules) {
    // The own user has level 0 here, while pinning and redacting both need 50.
    const json base = {{"users", {{me, 0}, {alice, 100}}},
                       {"users_default", 0},
                       {"events_default", 0},
                       {"state_default", 50},
                       {"redact", 50},
                       {"events", {{"m.room.pinned_events", 50}}}};
    json raised = base;
    raised["users"][me] = 50;
    // Level 30 is enough to send a redaction event at 10 but not for the redact level of 50, so
    // the right is still refused.
    json redactor = base;
    redactor["users"][me] = 30;
    redactor["events"]["m.room.redaction"] = 10;
    json muted = base;
    muted["events_default"] = 10;
    // A level given as the string "60" counts as the number 60.
    json text_levels = base;
    text_levels["users"][me] = "60";
    // Without its own entry pinning takes state_default, now 0, which level 0 meets. Redacting
    // still needs 50.
    json no_pin_entry = base;
    no_pin_entry["events"].erase("m.room.pinned_events");
    no_pin_entry["state_default"] = 0;
    // Expected values are in the order pin, redact, write. Unreadable levels or an empty own id
    // give write alone, even when the levels would grant more.
    const std::vector<RightsCase> cases = {
        {"level 0 below pinning at 50", base, me, false, {false, false, true}},
        {"raised to 50", raised, me, false, {true, true, true}},
        {"may send redactions but below redact", redactor, me, false, {false, false, true}},
        {"below the events default cannot write", muted, me, false, {false, false, false}},
        {"levels written as text", text_levels, me, false, {true, true, true}},
        {"pinning falls back to the state default", no_pin_entry, me, false, {true, false, true}},
        {"unreadable levels keep the defaults", nullptr, me, false, {false, false, true}},
        {"no own user keeps the defaults", raised, "", false, {false, false, true}},
        {"a creator with unlimited power has all", base, me, true, {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A JSON null is turned into a null pointer, the form in which rights_from is told there
        // are no levels.
        EXPECT_EQ(rights_from(c.pl.is_null() ? nullptr : &c.pl, c.own, c.creator), c.expect);
    }
}

TEST(Rights, AdminsAreCreatorsAndLevelFiftyOrMore) {
    // The limit includes 50, so 49 is just outside, and the text "100" is read as a number. With
    // no levels or no own id, the creators alone remain.
    json pl = {{"users", {{me, 0}, {alice, 50}, {bob, 49}, {"@carol:hs", "100"}}}};
    EXPECT_EQ(admins_from({"@founder:hs"}, &pl, me),
              (std::set<std::string>{"@founder:hs", alice, "@carol:hs"}));
    EXPECT_EQ(admins_from({"@founder:hs"}, nullptr, me), (std::set<std::string>{"@founder:hs"}));
    EXPECT_EQ(admins_from({"@founder:hs"}, &pl, ""), (std::set<std::string>{"@founder:hs"}));
}

TEST(Rights, PayloadKeys) {
    EXPECT_EQ(rights_json("!r:hs", {true, false, true}, false).dump(),
              R"({"pin":true,"redact":false,"room":"!r:hs","secure":false,"write":true})");
}

TEST(Pins, LatestFirstWithOwnAsTyAndBlankOrDeletedLeftOut) {
    Chat chat;
    chat.model.set_profile(alice, {"Алиса", std::nullopt});
    chat.add(text("$p1", alice, "первый", 1000));
    chat.add(text("$p2", me, "мой", 2000));
    chat.add(text("$p3", bob, "  \n ", 3000));
    // This message is redacted by the next event, so neither of the two may give a pin.
    chat.add(text("$p4", bob, "удалённый", 4000));
    chat.add(event("$red", bob, "m.room.redaction", {{"redacts", "$p4"}}, 5000));
    chat.add(event("$pic", bob, "m.room.message",
                   {{"msgtype", "m.image"}, {"body", "x.jpg"}, {"url", "mxc://hs/x"}}, 6000));
    chat.echo("t1", {{"msgtype", "m.text"}, {"body", "ещё не ушло"}});
    auto pins = pins_from(chat.model.items());
    // The times 6000, 2000 and 1000 give the order. A picture shows a label instead of its file
    // name, and bob, who has no profile set, gets a short name. The unsent echo is left out.
    EXPECT_EQ(pins, (std::vector<ChatPin>{
                        {"$pic", "Фото", "bob"}, {"$p2", "мой", "Ты"}, {"$p1", "первый", "Алиса"}}));
    // The prefix is 42 bytes, not characters: "Фото" alone takes eight, so changing that label
    // means changing the count.
    EXPECT_EQ(pins_json(pins, "!r:hs").dump().substr(0, 42), R"({"pins":[{"event":"$pic","text":"Фото")");
    EXPECT_EQ(pin_ids(pins), (std::set<std::string>{"$pic", "$p2", "$p1"}));
    // The comparison is by set, so order does not matter, but one missing id does.
    EXPECT_TRUE(same_pins(pin_ids(pins), {"$p1", "$p2", "$pic"}));
    EXPECT_FALSE(same_pins(pin_ids(pins), {"$p1", "$p2"}));
}

}  // namespace
}  // namespace drelt::core::chat::test
