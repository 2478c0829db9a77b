// Groups against the test homeserver: the sheet as owner, admin, member and member of a group whose
// list is hidden, byte for byte; creators by room version; join requests; creating a group and what the
// server then holds; inviting.
#include "group_live_fixture.hpp"

namespace drelt::core::lib {
namespace {

// The sheet is compared as dumped JSON text, so the order of the keys and of the member rows
// counts as much as the values.
TEST_F(GroupLive, NewGroupAsTheOwnerSeesIt) {
    // Two sessions of one account, element and drelt, give bob two devices. His row must then
    // merge both device names into one app text: "Element Desktop" and "Дрелт · компьютер" become
    // "Element, Дрелт".
    ts::Peer element("bob-element"), drelt("bob-drelt"), knocker("dave");
    const auto bob = peer_user(element, "gbob", "Element Desktop");
    login_as(drelt, bob, "Дрелт · компьютер");
    const auto carol = ts::register_user("gcarol");
    const auto dave = peer_user(knocker, "gdave", "drelt test peer");

    const auto mark = test::journal_mark();
    // Typed as the new-chat dialog would take them: capitals, at signs, blanks.
    std::string upper_bob = bob.localpart;
    // toupper takes an int that must fit an unsigned char, so a negative char passed straight in
    // would be undefined behaviour; hence the cast.
    for (char& c : upper_bob) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The name must arrive trimmed as "Клуб", the topic of blanks must count as no topic, and both
    // people must be found from their odd spellings. The checks below ask the server for each of
    // these instead of relying on the returned room id.
    auto made = await(group::group_new(*core_, "  Клуб  ", " \t ", {" " + upper_bob + " ", "@@" + carol.localpart}));
    ASSERT_TRUE(made) << made.error();
    const std::string room = *made;
    EXPECT_TRUE(journalled(mark, "группа создана, позвано 2"));

    // What the server holds: the Part's table in place of Synapse's own, the creator at 100, nobody else.
    const json levels = mine("GET", state_path(room, "m.room.power_levels"));
    EXPECT_EQ(levels["events"], group::new_group_power_levels()["events"]);
    // The map is compared whole, so an invited user listed beside the creator would fail here,
    // even at level 0.
    EXPECT_EQ(levels["users"], (json{{me_.user_id, 100}}));
    EXPECT_EQ(levels["events_default"], 0);
    EXPECT_EQ(levels["invite"], 0);
    // Compared whole as well: the rotation period is 7 × 24 × 3600 × 1000 = 604800000 ms, seven
    // days, or 100 messages.
    EXPECT_EQ(mine("GET", state_path(room, "m.room.encryption")),
              (json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000},
                    {"rotation_period_msgs", 100}}));
    EXPECT_EQ(mine("GET", state_path(room, "m.room.name")), (json{{"name", "Клуб"}}));
    EXPECT_EQ(mine("GET", state_path(room, "m.room.join_rules"))["join_rule"], "invite");
    EXPECT_EQ(membership_of(room, bob.user_id), "invite");
    EXPECT_EQ(membership_of(room, carol.user_id), "invite");
    // mine() throws on any refusal, so the exception is how a state event that was never set shows
    // up.
    EXPECT_THROW(mine("GET", state_path(room, "m.room.topic")), std::runtime_error);

    // Bob joins while carol stays invited. That is what separates the two figures in the sheet:
    // "count" is 2, for me and bob, while "inside" names three users, carol among them.
    element.must({{"cmd", "join"}, {"room", room}});
    // The join rule has to change before dave knocks: a new group is "invite", and the server
    // refuses a knock in such a room.
    mine("PUT", state_path(room, "m.room.join_rules"), json{{"join_rule", "knock"}});
    knocker.must({{"cmd", "knock"}, {"room", room}});
    const std::string token = link_alias(me_, room);
    // My own name for bob, kept in my account data. In the sheet it takes the place of his
    // localpart, while carol and dave, who have no entry, keep theirs.
    mine("PUT", "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) +
                    "/account_data/ru.dastrin.drelt.aliases",
         json{{"users", {{bob.user_id, "Бобби"}}}});
    // The room stands second in the list, after an unrelated one, so "muted" is true only if the
    // list is searched for this room.
    mine("PUT", "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) +
                    "/account_data/ru.dastrin.drelt.mute",
         json{{"rooms", {"!other:localhost", room}}});
    wait_for_room(room);

    // Dave has only knocked, so his row is under "knocks" and he is in neither "members" nor
    // "inside". The "inside" list is read from the server while this string is built, so
    // memberships must not change between here and the comparison.
    const std::string want =
        R"({"topic":null,"members":[)" + row_text(me_.user_id, me_.localpart, 2, false, "100", "Дрелт") + "," +
        row_text(bob.user_id, "Бобби", 0, false, "0", "Element, Дрелт") + "," +
        row_text(carol.user_id, carol.localpart, 0, true, "0", std::nullopt) +
        R"(],"rights":{"level":100,"invite":true,"kick":true,"edit":true,"rights":true,"roles":true,)"
        R"("writeAll":true,"inviteAll":true,"editAll":false,"callAll":false},"muted":true,"knocks":[)" +
        row_text(dave.user_id, dave.localpart, 0, false, "0", std::nullopt) + R"(],"link":")" +
        config::group_link_base() + "+" + token + R"(","open":false,"count":2,"hidden":false,"inside":)" +
        list_text(inside_of(room), true) + "}";
    expect_sheet(room, {}, want);
    EXPECT_EQ(knocks_of(room), 1u);
    EXPECT_TRUE(owner_of(room));

    // Letting the knocker in is an invitation like any other.
    const auto before = test::journal_mark();
    // Dave's membership goes from knock to invite; he still has to join by himself.
    EXPECT_EQ(invite(room, dave.user_id), std::nullopt);
    EXPECT_EQ(membership_of(room, dave.user_id), "invite");
    EXPECT_TRUE(journalled(before, "позван в группу"));
}

TEST_F(GroupLive, AdminMemberAndHiddenMemberSheets) {
    ts::Peer element("bob-element"), drelt("bob-drelt"), knocker("kate");
    const auto bob = peer_user(element, "hbob", "Element Desktop");
    login_as(drelt, bob, "Дрелт · компьютер");
    const auto erin = ts::register_user("herin");
    const auto frank = ts::register_user("hfrank");
    const auto kate = peer_user(knocker, "hkate", "drelt test peer");

    // A room of version 12: its creator stands above every level without being listed.
    const std::string room = element.must({{"cmd", "create_room"},
                                           {"name", "Скрытые"},
                                           {"room_version", "12"},
                                           {"invite", {me_.user_id, erin.user_id}}})["room_id"];
    // Checks the premise first: with another room version the creator's level expected below would
    // not hold.
    EXPECT_EQ(element.must({{"cmd", "room_version"}, {"room", room}})["room_version"], "12");
    ASSERT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
    join_as(erin, room);
    // Frank never accepts, so he has a row marked invited and a place in "inside", but "count"
    // stays at 3: bob, me and erin.
    element.must({{"cmd", "invite"}, {"room", room}, {"user", frank.user_id}});
    // A state event replaces the earlier content entirely, so the current levels are read, changed
    // and sent back whole. The same object is changed again further down to take my level away.
    json levels = as_user(bob, "GET", state_path(room, "m.room.power_levels"));
    levels["users"] = {{me_.user_id, 50}};
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.power_levels"}, {"content", levels}});
    element.must({{"cmd", "send_state"},
                  {"room", room},
                  {"type", "ru.dastrin.drelt.group"},
                  {"content", {{"hide_members", true}}}});
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.join_rules"}, {"content", {{"join_rule", "knock"}}}});
    knocker.must({{"cmd", "knock"}, {"room", room}});
    const std::string token = link_alias(bob, room);
    wait_for_room(room);
    // Taken once, after the last membership change, and used in all three expected sheets: neither
    // my level nor the hidden flag may alter this list.
    const std::string inside = list_text(inside_of(room), true);
    const std::string link = config::group_link_base() + "+" + token;
    // This is 2^53, one more than the largest integer Matrix's canonical JSON can carry, so no
    // level written in the room can equal it.
    const std::string creator = "9007199254740992";

    // Bob needs two expected rows: an admin is shown his apps, a plain member gets null there.
    const std::string bob_row_admin = row_text(bob.user_id, bob.localpart, 2, false, creator, "Element, Дрелт");
    const std::string bob_row = row_text(bob.user_id, bob.localpart, 2, false, creator, std::nullopt);
    const std::string erin_row = row_text(erin.user_id, erin.localpart, 0, false, "0", std::nullopt);
    const std::string frank_row = row_text(frank.user_id, frank.localpart, 0, true, "0", std::nullopt);
    const std::string kate_row = row_text(kate.user_id, kate.localpart, 0, false, "0", std::nullopt);

    // As an admin: the whole list whatever the flag says, with apps, the join request and the link.
    expect_sheet(room, {}, R"({"topic":null,"members":[)" + bob_row_admin + "," +
                               row_text(me_.user_id, me_.localpart, 1, false, "50", "Дрелт") + "," + erin_row + "," +
                               frank_row +
                               R"(],"rights":{"level":50,"invite":true,"kick":true,"edit":true,"rights":false,)"
                               R"("roles":false,"writeAll":true,"inviteAll":true,"editAll":false,"callAll":true},)"
                               R"("muted":false,"knocks":[)" +
                               kate_row + R"(],"link":")" + link + R"(","open":false,"count":3,"hidden":false,"inside":)" +
                               inside + "}");
    EXPECT_EQ(knocks_of(room), 1u);
    // Level 50 is enough to see join requests, but not to own the group.
    EXPECT_FALSE(owner_of(room));

    // As a member of a group whose list is hidden: only the joined members who wrote; no requests, no link.
    levels["users"] = json::object();
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.power_levels"}, {"content", levels}});
    const std::string member_rights =
        R"("rights":{"level":0,"invite":true,"kick":false,"edit":false,"rights":false,"roles":false,)"
        R"("writeAll":true,"inviteAll":true,"editAll":false,"callAll":true})";
    const auto mark = test::journal_mark();
    expect_sheet(room, {erin.user_id, frank.user_id, bob.user_id, "@nobody:localhost"},
                 R"({"topic":null,"members":[)" + bob_row + "," + erin_row + "]," + member_rights +
                     R"(,"muted":false,"knocks":[],"link":null,"open":false,"count":3,"hidden":true,"inside":)" +
                     inside + "}");
    EXPECT_EQ(knocks_of(room), 0u);
    // Zero is not enough: a zero that came with a journal line about join requests would fail
    // here.
    EXPECT_FALSE(journalled(mark, "заявки в группу"));

    // A member of a group that hides nothing sees everybody, still without apps, requests or link.
    element.must({{"cmd", "send_state"},
                  {"room", room},
                  {"type", "ru.dastrin.drelt.group"},
                  {"content", {{"hide_members", false}}}});
    expect_sheet(room, {}, R"({"topic":null,"members":[)" + bob_row + "," + erin_row + "," +
                               row_text(me_.user_id, me_.localpart, 0, false, "0", std::nullopt) + "," + frank_row +
                               "]," + member_rights +
                               R"(,"muted":false,"knocks":[],"link":null,"open":false,"count":3,"hidden":false,"inside":)" +
                               inside + "}");
}

TEST_F(GroupLive, BeforeVersion12TheCreatorIsWhatThePowerLevelsSay) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "vbob", "Element Desktop");
    const std::string room = element.must(
        {{"cmd", "create_room"}, {"name", "Одиннадцать"}, {"room_version", "11"}, {"invite", {me_.user_id}}})["room_id"];
    ASSERT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
    json levels = as_user(bob, "GET", state_path(room, "m.room.power_levels"));
    levels["users"] = {{bob.user_id, 0}, {me_.user_id, 100}};
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.power_levels"}, {"content", levels}});
    wait_for_room(room);
    std::string got;
    ASSERT_TRUE(eventually([&] {
        auto s = sheet_of(room);
        // Until the new levels arrive by sync, the sheet may still show the old ones. My level of
        // 100 also puts me first, which makes members[1] bob.
        if (!s || s->members.size() != 2 || s->rights.level != 100) return false;
        got = group::to_json(s->members[1]).dump();
        return true;
    }));
    EXPECT_EQ(got, row_text(bob.user_id, bob.localpart, 0, false, "0", "Element"));
    EXPECT_TRUE(owner_of(room));
}

TEST_F(GroupLive, JoinRequestsAreNotCountedWhereTheyCannotBeAnswered) {
    ts::Peer element("bob"), knocker("kate");
    const auto bob = peer_user(element, "kbob", "Element Desktop");
    const auto kate = peer_user(knocker, "kkate", "drelt test peer");
    // A direct chat I am only invited to: its power levels cannot be read, and need not be.
    const std::string dm =
        element.must({{"cmd", "create_room"}, {"invite", {me_.user_id}}, {"is_direct", true}})["room_id"];
    // Marks the room as direct for my account, under the other user's id. The wait below needs
    // both this and the invitation to have reached the core.
    mine("PUT", "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) + "/account_data/m.direct",
         json{{bob.user_id, {dm}}});
    ASSERT_TRUE(eventually([&] {
        auto info = held(dm);
        return info && info->membership == matrix::room::Membership::invite && info->is_direct();
    }));
    const auto mark = test::journal_mark();
    EXPECT_EQ(knocks_of(dm), 0u);
    EXPECT_FALSE(journalled(mark, "права группы не прочитались"));
    // The same room read as a group does need them.
    EXPECT_EQ(text_of(sheet_of(dm)), "error: Права группы не прочитались.");
    // The mark still dates from before the knock count, so this line must stay after the check
    // that found nothing; the other way round, that check would see the line the sheet wrote.
    EXPECT_TRUE(journalled(mark, "права группы не прочитались: "));

    const std::string room = group_with_peer(element, "Стук");
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.join_rules"}, {"content", {{"join_rule", "knock"}}}});
    knocker.must({{"cmd", "knock"}, {"room", room}});
    const auto member_mark = test::journal_mark();
    // Kate's request is waiting at the server, yet a member who cannot answer it gets 0, with no
    // complaint in the journal.
    EXPECT_EQ(knocks_of(room), 0u);
    EXPECT_FALSE(journalled(member_mark, "заявки в группу"));
    EXPECT_FALSE(owner_of(room));
    (void)kate;
}

TEST_F(GroupLive, AFailedMemberRequestFallsBackToTheLocalList) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "fbob", "Element Desktop");
    const std::string room = group_with_peer(element, "Запасной");
    element.must({{"cmd", "send_text"}, {"room", room}, {"body", "я тут"}});
    // The fallback reads the core's own copy of the room, so the copy must be up to date first.
    // Seeing the peer's message in the chat row shows that sync has got that far.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : core_->state().rooms)
            if (r.id == room) return r.last == "я тут";
        return false;
    }));
    // The server's own refusal, for a room it does not know.
    group::MemberRead refused = [](const group::Connected& c,
                                   std::string) -> asio::awaitable<std::optional<std::vector<group::MemberRow>>> {
        // The reader ignores the room it is given and asks about an unknown one, so the refusal
        // comes from a real request and not from an invented empty result.
        std::string unknown = "!unknown:localhost";
        co_return co_await group::room_members(c, std::move(unknown));
    };
    const auto mark = test::journal_mark();
    auto sheet = sheet_of(room, {}, refused);
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_TRUE(journalled(mark, "участники не прочитались: "));
    // A set, because only who is listed matters here, not the order in which the local copy gives
    // them.
    std::set<std::string> users;
    for (const auto& m : sheet->members) users.insert(m.user);
    EXPECT_EQ(users, (std::set<std::string>{me_.user_id, bob.user_id}));
    EXPECT_EQ(sheet->count, 2u);
}

TEST_F(GroupLive, InvitingByWhatWasTyped) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "ibob", "Element Desktop");
    auto made = await(group::group_new(*core_, "Приглашения", "", {}));
    ASSERT_TRUE(made) << made.error();
    const std::string room = *made;
    wait_for_room(room);
    const auto eve = ts::register_user("ieve");
    const auto fred = ts::register_user("ifred");
    std::string upper_eve = eve.localpart;
    for (char& c : upper_eve) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(invite(room, "  " + upper_eve + " "), std::nullopt);
    EXPECT_EQ(invite(room, "@@" + fred.localpart), std::nullopt);
    EXPECT_EQ(membership_of(room, eve.user_id), "invite");
    EXPECT_EQ(membership_of(room, fred.user_id), "invite");

    const auto mark = test::journal_mark();
    // The blank is forgiven around a typed user but not in front of a room id. The next two fail
    // differently: a well-formed id of a room the core does not know, then an address with nothing
    // after its colon.
    EXPECT_EQ(invite(" " + room, eve.user_id), "неверный адрес чата");
    EXPECT_EQ(invite("!never:localhost", eve.user_id), "Чата уже нет.");
    EXPECT_EQ(invite(room, "bad:"), "Неверный адрес.");
    EXPECT_FALSE(journalled(mark, "приглашение в группу"));

    // In someone else's group where inviting takes 50, the server says no.
    const std::string theirs = group_with_peer(element, "Чужая");
    json levels = as_user(bob, "GET", state_path(theirs, "m.room.power_levels"));
    levels["invite"] = 50;
    element.must({{"cmd", "send_state"}, {"room", theirs}, {"type", "m.room.power_levels"}, {"content", levels}});
    const auto refused = test::journal_mark();
    // The user sees a plain sentence, while the server's error code goes to the journal only.
    EXPECT_EQ(invite(theirs, eve.user_id), "Сервер не пустил: на это нет прав.");
    EXPECT_TRUE(journalled(refused, "! приглашение в группу: M_FORBIDDEN"));
    // An empty string means eve has no member event in this room; her invitation to the first
    // group does not count here.
    EXPECT_EQ(membership_of(theirs, eve.user_id), "");
}

TEST_F(GroupLive, PowerLevelsAreWrittenWholeWhereTheServerAllows) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "pbob", "Element Desktop");
    auto made = await(group::group_new(*core_, "Права", "", {}));
    ASSERT_TRUE(made) << made.error();
    const std::string mine_room = *made;
    wait_for_room(mine_room);
    const std::string theirs = group_with_peer(element, "Чужие права");
    auto write = [&](const std::string& room, json content) {
        // The coroutine captures nothing and takes its arguments by value, so they live in its own
        // frame across each co_await. It goes through the steps in order: connect, find the room,
        // read the levels, write. The first one to fail ends it with its own error.
        auto body = [](std::shared_ptr<Core> c, std::string r, json pl) -> asio::awaitable<Status> {
            auto connected = co_await group::connect(*c);
            if (!connected) co_return fail(std::move(connected.error()));
            auto info = group::room_by_id(*connected, r);
            if (!info) co_return fail(std::move(info.error()));
            auto read = co_await group::read_power_levels(*connected, *info);
            if (!read) co_return fail(std::move(read.error()));
            co_return co_await group::write_power_levels(*connected, std::move(r), *read, std::move(pl));
        };
        return run_error(body(core_, room, std::move(content)));
    };
    // Deliberately sparse: two users and one default. Equality with what the server returns then
    // shows that nothing of the group's earlier table was merged back in.
    const json levels = {{"users", {{me_.user_id, 100}, {bob.user_id, 50}}}, {"events_default", 10}};
    EXPECT_EQ(write(mine_room, levels), std::nullopt);
    EXPECT_EQ(mine("GET", state_path(mine_room, "m.room.power_levels")), levels);

    const auto mark = test::journal_mark();
    EXPECT_EQ(write(theirs, levels), "Сервер не пустил: на это нет прав.");
    EXPECT_TRUE(journalled(mark, "! права группы не сохранились: M_FORBIDDEN"));
}

TEST_F(GroupLive, NothingIsCreatedFromABadRequest) {
    const auto mark = test::journal_mark();
    EXPECT_EQ(await(group::group_new(*core_, " \u00A0 ", "тема", {})).error(), "Впиши название группы.");
    // One bad address among good ones refuses the whole request; the group is not created with
    // just ann and bob.
    EXPECT_EQ(await(group::group_new(*core_, "Группа", "", {"ann", "bad:", "bob"})).error(), "Неверный адрес.");
    EXPECT_FALSE(journalled(mark, "группа создана"));
}

}  // namespace
}  // namespace drelt::core::lib
