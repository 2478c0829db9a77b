// Rights and pinned messages of the open chat against the test homeserver, with a peer that owns the
// rooms: power levels, the group's secure flag, pins before and while the chat is open.
#include "open_chat_fixture.hpp"

namespace drelt::core::lib {
namespace {

// Runs an open chat of the core against a live homeserver while a second account changes the
// room's state, then compares the "rights", "pins" and "timeline" events that the core raised for
// that room. The peer mostly sends a state event first and an ordinary message after it; once the
// message shows as the room's last one, the state before it has been synced too, so the opening
// works on known data. Events pile up per room over a test, so the checks count them before and
// after a step. Where nothing may happen, the test sleeps briefly and counts again.
class RightsPinsLive : public OpenChatLive {
protected:
    void SetUp() override {
        sign_in();
        // A fatal assertion in a called function leaves only that function, so the core is checked
        // here; failing in SetUp keeps the test body from running.
        ASSERT_TRUE(core_);
        bob_ = login_peer(peer_, "rpb");
    }
    // The state key is empty, so a room holds one such event per type and each call replaces the
    // whole content; fields to be kept must be sent again.
    void set_state(const std::string& room, const std::string& type, json content) {
        peer_.must(
            {{"cmd", "send_event"}, {"room", room}, {"type", type}, {"state_key", ""}, {"content", content}});
    }
    // Returns the new event's id, which the tests put into the pinned list and use to find rows.
    std::string say(const std::string& room, const std::string& body) {
        return peer_.must({{"cmd", "send_text"}, {"room", room}, {"body", body}})["event_id"];
    }
    // Waits until the room's row shows this last message, so its sync answer is in.
    void wait_last(const std::string& room, const std::string& last) {
        // The text must be new in the room, or an earlier message satisfies the wait at once. A
        // failure here ends only this helper, and the calling test goes on.
        ASSERT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return row.last == last;
            return false;
        })) << last;
    }
    // Gathers ids into a set, so the checks on flags do not depend on the order of the rows.
    static std::set<std::string> pinned_in(const nlohmann::ordered_json& timeline) {
        std::set<std::string> out;
        for (const auto& item : timeline["items"])
            if (item["pinned"] == true) out.insert(item["event"].get<std::string>());
        return out;
    }
    // Keeps the order of the rows, because the order of the pins is part of what is tested.
    static std::vector<std::string> pin_events(const nlohmann::ordered_json& pins) {
        std::vector<std::string> out;
        for (const auto& p : pins["pins"]) out.push_back(p["event"].get<std::string>());
        return out;
    }
    static bool journalled_since(std::size_t mark, const std::string& text) {
        for (const auto& line : test::journal_lines_since(mark))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    ts::Peer peer_{"bob"};
    ts::Account bob_;
};

TEST_F(RightsPinsLive, RightsFollowThePowerLevelsAsTheyStandAtOpening) {
    const std::string room = group_with_peer(peer_, "Права");
    struct Case {
        json levels;
        bool pin, redact, write;
    };
    // Each row is a whole power-levels content; the own user's level is what `users` names or the default.
    const std::vector<Case> cases = {
        {{{"users", {{bob_.user_id, 100}, {me_.user_id, 40}}},
          {"events", {{"m.room.pinned_events", 30}, {"m.room.message", 50}, {"m.room.redaction", 0}}},
          {"redact", 50}},
         true,
         false,
         false},
        {{{"users", {{bob_.user_id, 100}}},
          {"users_default", 10},
          {"state_default", 5},
          {"events_default", 0},
          {"events", {{"m.room.redaction", 10}}},
          {"redact", 10}},
         true,
         true,
         true},
        {{{"users", {{bob_.user_id, 100}, {me_.user_id, 60}}},
          {"events", {{"m.room.redaction", 70}}},
          {"state_default", 100},
          {"redact", 50}},
         false,
         false,
         true},
    };
    // Taken before the first opening, as the line looked for after the loop comes from case 0, the
    // one without the right to write. The `mark` inside the loop is a different variable.
    const auto mark = test::journal_mark();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        set_state(room, "m.room.power_levels", cases[i].levels);
        // The index makes each text differ, so the wait cannot be met by the message of the round
        // before.
        const std::string mark = "уровни " + std::to_string(i);
        say(room, mark);
        wait_last(room, mark);
        const auto before = events_named("rights", room).size();
        ASSERT_FALSE(run_status(open_chat(core_, room)));
        auto rights = events_named("rights", room);
        // There is no waiting here: the event must be out by the time the open command has
        // answered, and exactly one, since this group is not secure.
        ASSERT_EQ(rights.size(), before + 1);
        // Comparing the dumps of ordered JSON also fixes the order of the keys and rules out extra
        // ones.
        EXPECT_EQ(rights.back().second.dump(), nlohmann::ordered_json({{"pin", cases[i].pin},
                                                                       {"redact", cases[i].redact},
                                                                       {"room", room},
                                                                       {"secure", false},
                                                                       {"write", cases[i].write}})
                                                   .dump());
    }
    EXPECT_TRUE(journalled_since(mark, "чат: писать нельзя — поля ввода нет"));

    // Raised while open: nothing changes until the chat is opened again.
    const auto open_now = events_named("rights", room).size();
    // The chat still stands at case 2, with pin and redact refused. Level 100 against 50 would
    // grant both, so rights worked out anew would differ from those already raised.
    set_state(room, "m.room.power_levels",
              {{"users", {{bob_.user_id, 100}, {me_.user_id, 100}}}, {"state_default", 50}});
    say(room, "поднят");
    wait_last(room, "поднят");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_named("rights", room).size(), open_now);
}

TEST_F(RightsPinsLive, SecureGroupGivesTwoRightsAndOtherFlagsOne) {
    const std::string secure = group_with_peer(peer_, "Тайная");
    set_state(secure, "ru.dastrin.drelt.group", {{"secure", true}, {"hide_members", false}});
    const std::string text = group_with_peer(peer_, "Почти тайная");
    // The flag here is the string "true", not a boolean, and must not count as secure.
    set_state(text, "ru.dastrin.drelt.group", {{"secure", "true"}});
    // The phone's type counts when the program's own is absent.
    const std::string phone = group_with_peer(peer_, "С телефона");
    set_state(phone, "ru.dastrin.qavu.group", {{"secure", true}});
    const std::string plain = group_with_peer(peer_, "Обычная");
    const std::string dm = direct_with_peer(peer_, bob_.user_id);
    set_state(dm, "ru.dastrin.drelt.group", {{"secure", true}});

    // Gives the flag of each rights event in the order raised, so a check sees both the number of
    // events and their sequence.
    auto secure_flags = [&](const std::string& room) {
        std::vector<bool> out;
        for (const auto& e : events_named("rights", room)) out.push_back(e.second["secure"].get<bool>());
        return out;
    };
    ASSERT_FALSE(run_status(open_chat(core_, secure)));
    ASSERT_TRUE(eventually([&] { return secure_flags(secure).size() == 2; }, 20s));
    // The first event goes out with false before the group's flags are known; the second corrects
    // it.
    EXPECT_EQ(secure_flags(secure), (std::vector<bool>{false, true}));
    const auto two = events_named("rights", secure);
    // Works on a copy, so the two events can be compared in full but for the one key that may
    // differ.
    auto without_secure = [](nlohmann::ordered_json j) {
        j.erase("secure");
        return j;
    };
    EXPECT_EQ(without_secure(two[0].second), without_secure(two[1].second));

    ASSERT_FALSE(run_status(open_chat(core_, phone)));
    ASSERT_TRUE(eventually([&] { return secure_flags(phone).size() == 2; }, 20s));

    // Three ways to stay at one event: a flag of the wrong type, no flag at all, and a true flag
    // in a direct chat, where it does not count.
    for (const auto& room : {text, plain, dm}) {
        ASSERT_FALSE(run_status(open_chat(core_, room)));
        // The flags read is one request; the pins event comes after the secure watcher started.
        ASSERT_TRUE(eventually([&] { return !events_named("pins", room).empty(); }, 20s));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(secure_flags(room), (std::vector<bool>{false})) << room;
    }
}

TEST_F(RightsPinsLive, PinsComeFirstThenTheTimelineWithPinnedFlags) {
    const std::string room = group_with_peer(peer_, "Закреплённые");
    const std::string first = say(room, "первое");
    const std::string second = say(room, "второе");
    const std::string third = say(room, "третье");
    set_state(room, "m.room.pinned_events", {{"pinned", {first, third}}});
    say(room, "после");
    wait_last(room, "после");

    ASSERT_FALSE(run_status(open_chat(core_, room)));
    ASSERT_TRUE(eventually([&] { return !events_named("pins", room).empty(); }, 20s));
    // The first timeline is raised without waiting for the pins; the second repeats it with the
    // flags once they are known.
    ASSERT_TRUE(eventually([&] { return events_named("timeline", room).size() >= 2; }, 20s));
    std::this_thread::sleep_for(300ms);
    auto all = events_of(room);
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].first, "rights");
    EXPECT_EQ(all[1].first, "timeline");
    std::vector<std::string> after;
    // Later rights events are skipped, so only the order of pins and timelines is fixed here.
    for (std::size_t i = 2; i < all.size(); ++i)
        if (all[i].first != "rights") after.push_back(all[i].first);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], "pins");
    EXPECT_EQ(after[1], "timeline");
    const auto pins = events_named("pins", room).front().second;
    // The rows run opposite to the room's list: first, third there gives third, first here.
    EXPECT_EQ(pin_events(pins), (std::vector<std::string>{third, first})) << pins.dump();
    EXPECT_EQ(pins["pins"][0]["text"], "третье");
    EXPECT_EQ(pins["pins"][0]["who"], bob_.localpart);
    EXPECT_EQ(pinned_in(events_named("timeline", room).back().second), (std::set<std::string>{first, third}));
    EXPECT_TRUE(pinned_in(events_named("timeline", room).front().second).empty());

    // Pinned while open: the new list, then the list with the new flag.
    const auto timelines = events_named("timeline", room).size();
    set_state(room, "m.room.pinned_events", {{"pinned", {first, third, second}}});
    ASSERT_TRUE(eventually(
        [&] {
            auto p = events_named("pins", room);
            return pin_events(p.back().second).size() == 3;
        },
        30s));
    ASSERT_TRUE(eventually(
        [&] {
            auto t = events_named("timeline", room);
            return t.size() > timelines && pinned_in(t.back().second).count(second) == 1;
        },
        30s));
    // The wait looked only at the number of rows; this checks that the newly appended pin comes
    // out on top.
    EXPECT_EQ(pin_events(events_named("pins", room).back().second),
              (std::vector<std::string>{second, third, first}));

    // Unpinned while open; a pinned event that is not a message has no row and no flag.
    const std::string named =
        peer_.must({{"cmd", "set_name"}, {"room", room}, {"name", "Закреплённые!"}})["event_id"];
    set_state(room, "m.room.pinned_events", {{"pinned", {named, second}}});
    ASSERT_TRUE(eventually(
        [&] {
            auto t = events_named("timeline", room);
            // Whole sets are compared, so the flags of the two unpinned messages must be gone as
            // well.
            return pinned_in(t.back().second) == std::set<std::string>{second};
        },
        30s));
    EXPECT_EQ(pin_events(events_named("pins", room).back().second), (std::vector<std::string>{second}));

    // An edit of a pinned message: the row shows the new text, the set stays.
    peer_.must({{"cmd", "edit"}, {"room", room}, {"event_id", second}, {"body", "второе, исправлено"}});
    ASSERT_TRUE(eventually(
        [&] {
            auto p = events_named("pins", room).back().second;
            return p["pins"].size() == 1 && p["pins"][0]["text"] == "второе, исправлено";
        },
        30s))
        << events_named("pins", room).back().second.dump();
    // Deleted: no row and no flag.
    peer_.must({{"cmd", "redact"}, {"room", room}, {"event_id", second}});
    // The redaction does not touch the pinned list, which still names both events; the row and the
    // flag must go although the id is still there.
    ASSERT_TRUE(eventually(
        [&] {
            return events_named("pins", room).back().second["pins"].empty() &&
                   pinned_in(events_named("timeline", room).back().second).empty();
        },
        30s));
}

TEST_F(RightsPinsLive, AChatWithoutPinsGetsOneEmptyPinsAndNoExtraTimeline) {
    const std::string room = group_with_peer(peer_, "Без закреплённых");
    say(room, "просто");
    wait_last(room, "просто");
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    ASSERT_TRUE(eventually([&] { return !events_named("pins", room).empty(); }, 20s));
    std::this_thread::sleep_for(500ms);
    auto pins = events_named("pins", room);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].second.dump(),
              nlohmann::ordered_json({{"pins", json::array()}, {"room", room}}).dump());
    // With nothing pinned there is no flag to add, so the timeline is not raised a second time.
    EXPECT_EQ(events_named("timeline", room).size(), 1u);

    // After switching away the old chat's pins task is gone: a pin there raises nothing.
    const std::string other = group_with_peer(peer_, "Другая");
    ASSERT_FALSE(run_status(open_chat(core_, other)));
    const std::string id = say(room, "закрепи меня");
    set_state(room, "m.room.pinned_events", {{"pinned", {id}}});
    say(room, "после закрепления");
    // The list of rooms goes on following a room that is no longer open, so this wait works and
    // shows that the pin has been synced.
    wait_last(room, "после закрепления");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events_named("pins", room).size(), 1u);
    EXPECT_EQ(events_named("timeline", room).size(), 1u);
}

}  // namespace
}  // namespace drelt::core::lib
