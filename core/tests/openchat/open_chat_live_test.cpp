// The open chat's feed against the test homeserver and a peer that writes into the rooms.
#include "drelt/core/chat/open_chat.hpp"
#include "open_chat_fixture.hpp"

namespace drelt::core::lib {
namespace {

TEST_F(OpenChatLive, BadIdsAreRefused) {
    sign_in();
    ASSERT_TRUE(core_);
    // Two different refusals: this id lacks the leading `!` and fails on its form, while the next
    // is well formed but names a room the user does not have.
    EXPECT_EQ(run_status(open_chat(core_, "room:localhost")), "неверный адрес чата");
    EXPECT_EQ(run_status(open_chat(core_, "!nosuchroom:localhost")), "чата нет");
    // Neither attempt above may leave a chat open, so there is nothing to page back through.
    auto answer = run_older();
    ASSERT_FALSE(answer.first);
    EXPECT_EQ(answer.second, "чат не открыт");
}

TEST_F(OpenChatLive, TenQuickMessagesComeAsOneTimelineWithAllTen) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer peer("bob");
    auto bob = ts::register_user("ocb");
    peer.must({{"cmd", "login"},
               {"homeserver", ts::homeserver()},
               {"user", bob.localpart},
               {"password", bob.password}});
    const std::string room = group_with_peer(peer, "Десять");
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    ASSERT_EQ(events_named("rights", room).size(), 1u);
    ASSERT_EQ(events_named("timeline", room).size(), 1u) << "the opening's own list";
    // The baseline for the burst: only timelines beyond this count come from the peer's messages.
    const auto opened = events_named("timeline", room).size();

    // A 10 s window: the peer's ten sends land in one or two sync answers, and the feed must gather
    // them however they are split.
    chat::collection_window() = 10s;
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back("сообщение " + std::to_string(i));
        peer.must({{"cmd", "send_text"}, {"room", room}, {"body", sent.back()}});
    }
    // The limit must be well above the 10 s window, because the rebuild is not due until the
    // window has passed.
    ASSERT_TRUE(eventually([&] { return events_named("timeline", room).size() > opened; }, 60s));
    // Gives a second timeline that follows close behind the first a chance to arrive and be
    // counted.
    std::this_thread::sleep_for(300ms);
    auto timelines = events_named("timeline", room);
    ASSERT_EQ(timelines.size(), opened + 1) << "one rebuild for the burst";
    auto got = bodies(timelines.back().second);
    // The list may begin with older texts, so only its last ten are compared, in the order sent.
    // The size check keeps `end() - 10` within the vector.
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(got.end() - 10, got.end()), sent);
    // The window is a shared setting that outlasts this test, so a short one is put in place for
    // the tests that follow.
    chat::collection_window() = 50ms;
}

TEST_F(OpenChatLive, AfterSwitchingNoEventOfTheOldChatArrives) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer peer("bob");
    auto bob = ts::register_user("ocs");
    peer.must({{"cmd", "login"},
               {"homeserver", ts::homeserver()},
               {"user", bob.localpart},
               {"password", bob.password}});
    const std::string a = group_with_peer(peer, "Первая");
    const std::string b = group_with_peer(peer, "Вторая");
    ASSERT_FALSE(run_status(open_chat(core_, a)));
    peer.must({{"cmd", "send_text"}, {"room", a}, {"body", "в первую"}});
    // Shows that the feed of the first chat works and lets its pending rebuild finish, so that it
    // is not mistaken for a late event after the switch.
    ASSERT_TRUE(eventually([&] {
        auto t = events_named("timeline", a);
        auto got = t.empty() ? std::vector<std::string>{} : bodies(t.back().second);
        return !got.empty() && got.back() == "в первую";
    }));

    ASSERT_FALSE(run_status(open_chat(core_, b)));
    // Counted once the second chat is open: what the first chat raised before that is allowed,
    // anything more is not.
    const auto a_events = events_named("timeline", a).size() + events_named("rights", a).size();
    // The old room is written to first, so its message is already on the server when the new
    // room's text shows up.
    peer.must({{"cmd", "send_text"}, {"room", a}, {"body", "снова в первую"}});
    peer.must({{"cmd", "send_text"}, {"room", b}, {"body", "во вторую"}});
    ASSERT_TRUE(eventually([&] {
        auto t = events_named("timeline", b);
        auto got = t.empty() ? std::vector<std::string>{} : bodies(t.back().second);
        return !got.empty() && got.back() == "во вторую";
    }));
    // The row shows the old room's message arrived, so its sync answer has been handled too.
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : core_->state().rooms)
            if (row.id == a) return row.last == "снова в первую";
        return false;
    }));
    // The row can change before a wrongly raised timeline would arrive, so one gets a little time
    // to appear.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_named("timeline", a).size() + events_named("rights", a).size(), a_events);
    // Also covers the other way to leak: the old room's text placed in the new room's list.
    for (const auto& e : events_named("timeline", b))
        for (const auto& body : bodies(e.second)) EXPECT_NE(body, "снова в первую");
}

TEST_F(OpenChatLive, ListReplacementInAPlainGroupByItsAuthorOrAnAdminOnly) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer bob("bob");
    login_peer(bob, "ocl");
    ts::Peer carol("carol");
    const auto c = login_peer(carol, "ocm");
    const std::string room = group_with_peer(bob, "Списки");
    bob.must({{"cmd", "invite"}, {"room", room}, {"user", c.user_id}});
    carol.must({{"cmd", "join"}, {"room", room}});
    // The full list sits under its own key, with the title in `t` and the entries in `i`; `body`
    // repeats the title as ordinary message text.
    auto list = [](const std::string& title) {
        json items = json::array({{{"id", "1"}, {"x", "молоко"}}});
        json content = {{"msgtype", "m.text"}, {"body", title}};
        content["ru.dastrin.drelt.list"] = {{"t", title}, {"i", items}, {"n", ""}};
        return content;
    };
    // A replacement is a message of its own. `of` names the event it changes and `set` carries a
    // whole new list, not a difference.
    auto replace = [](const std::string& of, const std::string& title) {
        json items = json::array({{{"id", "1"}, {"x", "кефир"}}});
        json content = {{"msgtype", "m.notice"}, {"body", "список изменён"}};
        content["ru.dastrin.drelt.list.op"] = {{"of", of}, {"set", {{"t", title}, {"i", items}, {"n", ""}}}};
        return content;
    };
    // Returns the event id, which a later replacement needs for its `of`.
    auto send = [&](ts::Peer& who, const json& content) {
        return who
            .must({{"cmd", "send_event"},
                   {"room", room},
                   {"type", "m.room.message"},
                   {"content", content}})["event_id"]
            .get<std::string>();
    };
    // Bob made the room (an admin); Carol is a plain member.
    const std::string bobs = send(bob, list("Боба"));
    send(bob, replace(bobs, "Боба, им самим"));
    const std::string carols = send(carol, list("Карины"));
    send(carol, replace(carols, "Карины, ею самой"));
    const std::string other = send(bob, list("Ещё Боба"));
    // Carol is neither the author of this list nor an admin, so the change must be ignored even
    // though the server accepts the message.
    send(carol, replace(other, "Ещё Боба, чужой рукой"));
    // An end marker: once the row shows it as the last message, the six messages before it have
    // reached the core.
    bob.must({{"cmd", "send_text"}, {"room", room}, {"body", "конец"}});
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : core_->state().rooms)
            if (row.id == room) return row.last == "конец";
        return false;
    }));
    // Opened only after everything was written, so the timeline has to apply the replacements
    // while it is being built from history.
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    auto t = events_named("timeline", room);
    ASSERT_FALSE(t.empty());
    std::vector<std::string> titles;
    for (const auto& item : t.back().second["items"])
        if (item.contains("todo")) titles.push_back(item["todo"]["t"].get<std::string>());
    // Six messages give three titles. The two permitted replacements change their lists in place,
    // the third list keeps its first title, and no replacement shows up as a list of its own.
    EXPECT_EQ(titles, (std::vector<std::string>{"Боба, им самим", "Карины, ею самой", "Ещё Боба"}))
        << t.back().second.dump();
}

TEST_F(OpenChatLive, OlderReachesTheStartOfTheRoom) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer peer("bob");
    auto bob = ts::register_user("oco");
    peer.must({{"cmd", "login"},
               {"homeserver", ts::homeserver()},
               {"user", bob.localpart},
               {"password", bob.password}});
    const std::string room = group_with_peer(peer, "История");
    // Numbered from 0 to 44, so the first text marks the start of the room and the last one shows
    // that all have arrived.
    for (int i = 0; i < 45; ++i)
        peer.must({{"cmd", "send_text"}, {"room", room}, {"body", "старое " + std::to_string(i)}});
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : core_->state().rooms)
            if (row.id == room) return row.last == "старое 44";
        return false;
    }));
    ASSERT_FALSE(run_status(open_chat(core_, room)));
    bool start = false;
    int pages = 0;
    // The page limit ends the loop if the start is never reported; the check after it then fails
    // instead of the test hanging.
    while (!start && pages < 20) {
        auto answer = run_older();
        // Checks that there is an answer at all. The flag inside may well be false, which means
        // that older messages remain.
        ASSERT_TRUE(answer.first) << answer.second;
        start = *answer.first;
        ++pages;
    }
    EXPECT_TRUE(start);
    // The timeline may follow the answer of `older`, so it is waited for. Exactly 45 texts with
    // number 0 in front means that paging neither lost nor doubled any.
    ASSERT_TRUE(eventually([&] {
        auto t = events_named("timeline", room);
        auto got = t.empty() ? std::vector<std::string>{} : bodies(t.back().second);
        return !got.empty() && got.front() == "старое 0" && got.size() == 45;
    }));
}

}  // namespace
}  // namespace drelt::core::lib
