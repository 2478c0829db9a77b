// Changing groups against the test homeserver and the peer, with the core's requests read back at the
// holding proxy it talks through: name and topic, admins, rights and removals, the address and type,
// the join link, history and flags, the per-group privacy. Faults come from the server itself: a level
// the peer raised, an alias the peer's room holds, a room the core is only invited to.
#include <regex>

#include "drelt/core/groups/group_address.hpp"
#include "drelt/core/groups/group_change.hpp"
#include "drelt/core/groups/group_privacy.hpp"
#include "group_live_fixture.hpp"

namespace drelt::core::lib {
namespace {

using GroupChangeLive = HeldGroupLive;

// Each test makes a room, takes a mark, runs a group command and compares the requests it sent, in
// order, with the state the server then holds. The core judges rooms by what sync has brought, so
// a test waits for a change to arrive before a command that builds on it. Refusals are checked
// twice: by the error text and by the requests and success lines that must not appear.
TEST_F(GroupChangeLive, NameAndTopicAreTrimmedAndCutByCharacters) {
    const std::string room = own_group("Имя");
    // Trimming comes first, then the cut at 60 characters: 59 letters and the inner blank are
    // kept, and the ten x go. The name therefore ends in a blank, which a second trim would have
    // removed.
    const std::string long_name = "  " + std::string(59, 'n') + " " + std::string(10, 'x');
    EXPECT_EQ(run_error(group::group_name(*core_, room, long_name)), std::nullopt);
    EXPECT_EQ(state_of(room, "m.room.name")["name"], std::string(59, 'n') + " ");

    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "ё";
    auto mark = test::journal_mark();
    EXPECT_EQ(run_error(group::group_topic(*core_, room, cyrillic)), std::nullopt);
    // Each letter takes two bytes, so 500 bytes are 250 characters of the 300 given.
    EXPECT_EQ(state_of(room, "m.room.topic")["topic"].get<std::string>().size(), 500u);
    EXPECT_TRUE(journalled(mark, "описание группы сменено"));
    mark = test::journal_mark();
    // Unlike a name, a blank topic is a valid change: it is written as an empty text and has its
    // own journal line.
    EXPECT_EQ(run_error(group::group_topic(*core_, room, " \t ")), std::nullopt);
    EXPECT_EQ(state_of(room, "m.room.topic")["topic"], "");
    EXPECT_TRUE(journalled(mark, "описание группы убрано"));

    // A blank name is no name: nothing is sent.
    const long sent = ts::passed_mark();
    // The no-break space between the blanks counts as blank too.
    EXPECT_EQ(run_error(group::group_name(*core_, room, " \u00A0 ")), group::no_name);
    EXPECT_EQ(run_error(group::group_name(*core_, "!never:localhost", "Имя")), group::no_such_chat);
    EXPECT_TRUE(requests(sent, room).empty());
    EXPECT_EQ(state_of(room, "m.room.name")["name"], std::string(59, 'n') + " ");
}

TEST_F(GroupChangeLive, AdminsAndRightsWriteTheirEntriesAndKeepTheRest) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "abob", "Element Desktop");
    const std::string room = own_group("Права", {bob.user_id});
    element.must({{"cmd", "join"}, {"room", room}});
    // The whole levels object is kept, so the later comparison shows the one entry added and
    // anything else that changed.
    const json start = levels_of(room);
    ASSERT_FALSE(start["users"].contains(bob.user_id));

    // Both helpers return the error text, or nothing on success.
    auto admin = [&](const std::string& user, bool on) { return run_error(group::group_admin(*core_, room, user, on)); };
    auto right = [&](std::uint8_t which, bool all) { return run_error(group::group_right(*core_, room, which, all)); };

    // Made an admin from no entry: 50, and nothing else changed.
    auto mark = test::journal_mark();
    EXPECT_EQ(admin(bob.user_id, true), std::nullopt);
    json want = start;
    want["users"][bob.user_id] = 50;
    EXPECT_EQ(levels_of(room), want);
    EXPECT_TRUE(journalled(mark, "админ группы назначен"));

    // Taken away where the default is 0: the entry goes; where it is 10: the entry is 0.
    mark = test::journal_mark();
    EXPECT_EQ(admin(bob.user_id, false), std::nullopt);
    // With a default of 0 a missing entry already means no rights, so the entry can be erased.
    EXPECT_FALSE(levels_of(room)["users"].contains(bob.user_id));
    EXPECT_TRUE(journalled(mark, "админ группы снят"));
    json levels = levels_of(room);
    levels["users_default"] = 10;
    levels["users"][bob.user_id] = 50;
    put_levels(room, levels);
    EXPECT_EQ(admin(bob.user_id, false), std::nullopt);
    // Erasing the entry here would leave him at the default of 10, so an explicit 0 is what takes
    // the rights away.
    EXPECT_EQ(levels_of(room)["users"][bob.user_id], 0);

    // Levels without `events`: writing for admins only sets events_default 50 beside an empty `events`.
    levels = levels_of(room);
    levels.erase("events");
    put_levels(room, levels);
    mark = test::journal_mark();
    EXPECT_EQ(right(0, false), std::nullopt);
    json got = levels_of(room);
    EXPECT_EQ(got["events_default"], 50);
    EXPECT_EQ(got["events"], json::object());
    EXPECT_TRUE(journalled(mark, "право участников 0: админы"));
    // Right 1 is inviting; open to all it is written as 0, not as the default of 10 that is in
    // force here.
    EXPECT_EQ(right(1, true), std::nullopt);
    EXPECT_EQ(levels_of(room)["invite"], 0);

    // Calls: joining stays with members (5 is below the default of 10 and stays), ringing goes to admins.
    levels = levels_of(room);
    levels["events"]["org.matrix.msc3401.call.member"] = 5;
    put_levels(room, levels);
    // Right 3 touches two event types differently: the member event keeps its 5, which members at
    // 10 can send, while the notification is raised to 50.
    EXPECT_EQ(right(3, false), std::nullopt);
    got = levels_of(room);
    EXPECT_EQ(got["events"]["org.matrix.msc3401.call.member"], 5);
    EXPECT_EQ(got["events"]["org.matrix.msc4075.rtc.notification"], 50);
    // The default and the own level of 100 stay as they were, so the write starts from the levels
    // read and not from a fresh object.
    EXPECT_EQ(got["users_default"], 10);
    EXPECT_EQ(got["users"][me_.user_id], 100);

    // An unknown right: no write, no line.
    const long sent = ts::passed_mark();
    mark = test::journal_mark();
    EXPECT_EQ(right(4, true), group::unknown_right);
    // The levels are read before the right is looked at, so one GET is expected, but no PUT may
    // follow it.
    EXPECT_EQ(requests(sent, room), (std::vector<std::string>{"GET /rooms/{room}/state/m.room.power_levels/"}));
    EXPECT_FALSE(journalled(mark, "право участников"));

    // In the peer's group, where the power levels are not mine to change: the server's no, no line.
    const std::string theirs = group_with_peer(element, "Чужая");
    mark = test::journal_mark();
    // Both commands get as far as the server and fail there. A success line may only be written
    // after the server has accepted the change, so neither appears.
    EXPECT_EQ(run_error(group::group_right(*core_, theirs, 2, true)), "Сервер не пустил: на это нет прав.");
    EXPECT_EQ(run_error(group::group_admin(*core_, theirs, me_.user_id, true)), "Сервер не пустил: на это нет прав.");
    EXPECT_TRUE(journalled(mark, "! права группы не сохранились: M_FORBIDDEN"));
    EXPECT_FALSE(journalled(mark, "право участников"));
    EXPECT_FALSE(journalled(mark, "админ группы"));
}

TEST_F(GroupChangeLive, ARoomThatRanksItsCreatorsAboveNeverListsThem) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "cbob", "Element Desktop");
    const auto carol = ts::register_user("ccarol");
    // In room version 12 the creators rank above every level and may not be listed in `users`. The
    // peer creates the room, so bob is such a creator.
    const std::string room = element.must(
        {{"cmd", "create_room"}, {"name", "Двенадцать"}, {"room_version", "12"}, {"invite", {me_.user_id}}})["room_id"];
    ASSERT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room), json::object()));
    json levels = as_user(bob, "GET", state_path(room, "m.room.power_levels"));
    // The own user gets 100 so that the commands below may change the levels. The peer sends this,
    // as the creator's client.
    levels["users"] = {{me_.user_id, 100}};
    element.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.power_levels"}, {"content", levels}});
    wait_for_room(room);

    // The creator made an admin: the server refuses a creator in `users`, so the entry is never written.
    EXPECT_EQ(run_error(group::group_admin(*core_, room, bob.user_id, true)), std::nullopt);
    // Carol is no creator, and her entry of 50 is written. That shows bob's entry was left out on
    // purpose and not because writing fails in this room.
    EXPECT_EQ(run_error(group::group_admin(*core_, room, carol.user_id, true)), std::nullopt);
    EXPECT_EQ(levels_of(room)["users"], (json{{me_.user_id, 100}, {carol.user_id, 50}}));
}

TEST_F(GroupChangeLive, RemovingMembersInvitationsAndJoinRequests) {
    ts::Peer element("bob"), knocker("kate");
    const auto bob = peer_user(element, "rbob", "Element Desktop");
    const auto kate = peer_user(knocker, "rkate", "drelt test peer");
    const auto carol = ts::register_user("rcarol");
    const std::string room = own_group("Выход", {bob.user_id});
    element.must({{"cmd", "join"}, {"room", room}});
    ASSERT_EQ(invite(room, carol.user_id), std::nullopt);
    // The join rule has to be `knock` before the peer knocks, as a room by invitation refuses the
    // request.
    mine("PUT", state_path(room, "m.room.join_rules"), json{{"join_rule", "knock"}});
    knocker.must({{"cmd", "knock"}, {"room", room}});

    // Bob is a member, carol is invited and kate has asked to join. One command covers all three,
    // and each ends with the membership `leave`. The blanks around the id are trimmed.
    for (const auto* who : {&bob, &carol, &kate}) {
        const auto mark = test::journal_mark();
        EXPECT_EQ(run_error(group::group_kick(*core_, room, " " + who->user_id + " ")), std::nullopt);
        EXPECT_EQ(membership_of(room, who->user_id), "leave");
        EXPECT_TRUE(journalled(mark, "исключён из группы"));
    }
    const long sent = ts::passed_mark();
    // A bare localpart is refused before any request; unlike starting a direct chat, nothing is
    // completed to a full id here.
    EXPECT_EQ(run_error(group::group_kick(*core_, room, "bob")), "Неверный адрес.");
    EXPECT_TRUE(requests(sent, room).empty());
    const auto mark = test::journal_mark();
    EXPECT_EQ(run_error(group::group_kick(*core_, group_with_peer(element, "Чужая"), carol.user_id)),
              "Сервер не пустил: на это нет прав.");
    EXPECT_TRUE(journalled(mark, "! исключение из группы: M_FORBIDDEN"));
}

TEST_F(GroupChangeLive, PublicAndPrivateAgainRequestByRequest) {
    const std::string room = own_group("Адрес");
    // Capitals are accepted and lowered: the link and the alias requests below all carry the
    // lower-case form.
    const std::string address = unique_address("My_Grp1");
    std::string lower = address;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    long mark = ts::passed_mark();
    auto link = type_of(room, " " + address + " ");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, config::group_link_base() + lower);
    // The alias is looked up and made, then named as the main address, then the room is opened,
    // and it is listed last. If an earlier step fails, the group is neither open nor in the
    // directory.
    EXPECT_EQ(requests(mark, room, {lower}),
              (std::vector<std::string>{"GET " + alias_path(lower), "PUT " + alias_path(lower),
                                        "PUT /rooms/{room}/state/m.room.canonical_alias/",
                                        "PUT /rooms/{room}/state/m.room.join_rules/",
                                        "PUT /directory/list/room/{room}"}));
    EXPECT_EQ(mine("GET", "/_matrix/client/v3/directory/list/room/" + matrix::api::encode_segment(room))["visibility"],
              "public");
    // Both changes have to arrive by sync before the core is asked for the kind, or it could
    // answer from the older state.
    wait_room(room, [](const auto& r) { return r.join_rule == "public" && !r.canonical_alias.empty(); });
    auto kind = await(group::group_kind(*core_, room));
    ASSERT_TRUE(kind) << kind.error();
    // Compared as text, so the order of the keys is checked too. A group just made has its history
    // visible and both flags off.
    EXPECT_EQ(group::to_json(*kind).dump(),
              R"({"open":true,"address":")" + lower + R"(","admin":true,"history":true,"hide":false,"secure":false})");

    // The same address again: no alias request; the directory is set again.
    mark = ts::passed_mark();
    EXPECT_EQ(*type_of(room, lower), config::group_link_base() + lower);
    // Alias, main address and join rule already fit, so those steps are skipped.
    EXPECT_EQ(requests(mark, room, {lower}), (std::vector<std::string>{"PUT /directory/list/room/{room}"}));

    // Private again: out of the directory, by invitation, no address, the alias gone.
    mark = ts::passed_mark();
    link = type_of(room, std::nullopt);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, std::nullopt);
    // The way back starts with the directory and the join rule, so nobody new finds or enters the
    // group while its address is taken down. The alias is looked up again before it is deleted.
    EXPECT_EQ(requests(mark, room, {lower}),
              (std::vector<std::string>{"PUT /directory/list/room/{room}", "PUT /rooms/{room}/state/m.room.join_rules/",
                                        "PUT /rooms/{room}/state/m.room.canonical_alias/", "GET " + alias_path(lower),
                                        "DELETE " + alias_path(lower)}));
    // State in a Matrix room cannot be deleted, so "no address" is an event with empty content.
    EXPECT_EQ(state_of(room, "m.room.canonical_alias"), json::object());
    EXPECT_EQ(state_of(room, "m.room.join_rules")["join_rule"], "invite");
    // `mine` throws when the server answers with an error, so the throw shows that the alias no
    // longer resolves.
    EXPECT_THROW(mine("GET", "/_matrix/client/v3/directory/room/" + matrix::api::encode_segment(alias_of(lower))),
                 std::runtime_error);

    // Broken addresses change nothing.
    wait_room(room, [](const auto& r) { return r.join_rule == "invite" && r.canonical_alias.empty(); });
    mark = ts::passed_mark();
    // In turn: 4 letters are too few, a digit may not come first, a hyphen is not allowed, and 33
    // letters are too many.
    for (const char* bad : {"abcd", "1abcde", "ab-cde", "abcdefghijklmnopqrstuvwxyzabcdefg"})
        EXPECT_EQ(type_of(room, bad).error(), group::bad_address) << bad;
    EXPECT_TRUE(requests(mark, room).empty());
}

TEST_F(GroupChangeLive, AnAddressAnotherRoomHoldsIsTakenOneThisRoomHoldsIsFinished) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "tbob", "Element Desktop");
    const std::string mine_room = own_group("Моя");
    const std::string theirs = element.must({{"cmd", "create_room"}, {"name", "Их"}})["room_id"];
    const std::string held = unique_address("taken");
    // The alias is made by bob on the server directly and points to his room, so the core can
    // learn of it only by its lookup.
    as_user(bob, "PUT", "/_matrix/client/v3/directory/room/" + matrix::api::encode_segment(alias_of(held)),
            {{"room_id", theirs}});
    long mark = ts::passed_mark();
    EXPECT_EQ(type_of(mine_room, held).error(), "Адрес «" + held + "» уже занят — выбери другой.");
    // The lookup names another room, and the command stops there: no attempt is made to create the
    // alias.
    EXPECT_EQ(requests(mark, mine_room, {held}), (std::vector<std::string>{"GET " + alias_path(held)}));

    // The peer's group, where I am an admin but the main address takes 100: the alias is made, the
    // canonical alias refused.
    const std::string group = group_with_peer(element, "Половина");
    // The own level of 50 is enough for an admin but below the 100 set for the main address, so
    // the change breaks off in the middle.
    json levels = as_user(bob, "GET", state_path(group, "m.room.power_levels"));
    levels["users"][me_.user_id] = 50;
    levels["events"]["m.room.canonical_alias"] = 100;
    element.must({{"cmd", "send_state"}, {"room", group}, {"type", "m.room.power_levels"}, {"content", levels}});
    // Role 1 is what level 50 gives. Before the core has seen it, the command could be judged by
    // the older level.
    wait_room(group, [&](const auto& r) { return group::role_of_level({r.power_levels, r.creation, true}, me_.user_id) == 1; });
    const std::string address = unique_address("half");
    mark = ts::passed_mark();
    EXPECT_EQ(type_of(group, address).error(), "Сервер не пустил: на это нет прав.");
    // The join rule and the directory do not follow the refused step, so the group stays private
    // although its alias exists.
    EXPECT_EQ(requests(mark, group, {address}),
              (std::vector<std::string>{"GET " + alias_path(address), "PUT " + alias_path(address),
                                        "PUT /rooms/{room}/state/m.room.canonical_alias/"}));

    // Once the level is lowered the same call finishes the change, without publishing the alias again.
    levels["events"]["m.room.canonical_alias"] = 50;
    element.must({{"cmd", "send_state"}, {"room", group}, {"type", "m.room.power_levels"}, {"content", levels}});
    // No wait for sync is needed after lowering the level: the request above was sent in spite of
    // the 100, so it is the server that decides here.
    mark = ts::passed_mark();
    auto link = type_of(group, address);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, config::group_link_base() + address);
    // The lookup now finds the alias pointing to this very room, which counts as made, and the
    // change goes on from the main address.
    EXPECT_EQ(requests(mark, group, {address}),
              (std::vector<std::string>{"GET " + alias_path(address), "PUT /rooms/{room}/state/m.room.canonical_alias/",
                                        "PUT /rooms/{room}/state/m.room.join_rules/",
                                        "PUT /directory/list/room/{room}"}));
    EXPECT_EQ(as_user(bob, "GET", state_path(group, "m.room.canonical_alias"))["alias"], alias_of(address));
}

TEST_F(GroupChangeLive, TheJoinLinkIsMadeOnceKeptAndReplacedOnReset) {
    const std::string room = own_group("Ссылка");
    long mark = ts::passed_mark();
    auto first = link_of(room, false);
    ASSERT_TRUE(first) << first.error();
    // A plus sign after the base sets a join link apart from an address link; the token follows
    // it.
    const std::string base = config::group_link_base() + "+";
    ASSERT_TRUE(first->starts_with(base)) << *first;
    const std::string token = first->substr(base.size());
    // Ten characters from an alphabet without l, o, 0 and 1, which are easily mistaken for one
    // another.
    EXPECT_TRUE(std::regex_match(token, std::regex("[abcdefghijkmnpqrstuvwxyz23456789]{10}"))) << token;
    // No lookup comes first, unlike with a typed address: the token is new, and its alias is the
    // token behind "g-".
    EXPECT_EQ(requests(mark, room, {"g-" + token}),
              (std::vector<std::string>{"PUT " + alias_path("g-" + token),
                                        "PUT /rooms/{room}/state/m.room.canonical_alias/",
                                        "PUT /rooms/{room}/state/m.room.join_rules/"}));
    // Whoever has the link asks to join; the link does not open the group to everyone.
    EXPECT_EQ(state_of(room, "m.room.join_rules")["join_rule"], "knock");
    // The next call can answer with the same link only once the core has seen the alias and the
    // join rule.
    wait_room(room, [](const auto& r) { return r.join_rule == "knock" && !r.canonical_alias.empty(); });

    mark = ts::passed_mark();
    EXPECT_EQ(*link_of(room, false), *first);
    EXPECT_TRUE(requests(mark, room, {"g-"}).empty());

    mark = ts::passed_mark();
    const auto journal = test::journal_mark();
    auto second = link_of(room, true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
    const std::string token2 = second->substr(base.size());
    // The new alias is made and named before the old one is looked up and deleted, so the group
    // has a working link at each step. The join rule is `knock` already and is not sent again.
    EXPECT_EQ(requests(mark, room, {"g-"}),
              (std::vector<std::string>{"PUT " + alias_path("g-" + token2),
                                        "PUT /rooms/{room}/state/m.room.canonical_alias/",
                                        "GET " + alias_path("g-" + token), "DELETE " + alias_path("g-" + token)}));
    EXPECT_TRUE(journalled(journal, "ссылка на группу сброшена"));

    // A public group answers its address link and changes nothing.
    wait_room(room, [&](const auto& r) { return r.canonical_alias == alias_of("g-" + token2); });
    const std::string address = unique_address("open");
    ASSERT_TRUE(type_of(room, address));
    wait_room(room, [](const auto& r) { return r.join_rule == "public"; });
    mark = ts::passed_mark();
    // Even a reset is answered with the address link and sends nothing, since a public group is
    // joined by its address.
    EXPECT_EQ(*link_of(room, true), config::group_link_base() + address);
    EXPECT_TRUE(requests(mark, room, {"g-", address}).empty());
}

TEST_F(GroupChangeLive, HistoryFlagsAndThePerGroupPrivacy) {
    ts::Peer element("bob");
    const auto bob = peer_user(element, "fbob", "Element Desktop");
    const std::string room = own_group("Флаги");

    // History is sent every time, also when it does not change.
    long mark = ts::passed_mark();
    auto journal = test::journal_mark();
    EXPECT_EQ(run_error(group::group_history(*core_, room, false)), std::nullopt);
    // The second call repeats the first exactly, yet both the request and the journal line are
    // expected twice.
    EXPECT_EQ(run_error(group::group_history(*core_, room, false)), std::nullopt);
    EXPECT_EQ(requests(mark, room).size(), 2u);
    // Switched off, history is written as `joined`: new members see it from the moment they join.
    EXPECT_EQ(state_of(room, "m.room.history_visibility")["history_visibility"], "joined");
    std::size_t lines = 0;
    for (const auto& l : test::journal_lines_since(journal)) lines += l.find("новым видна история: нет") != std::string::npos;
    EXPECT_EQ(lines, 2u);

    // An unknown key is refused before anything: even with no client at all.
    auto bare = Core::create({});
    EXPECT_EQ(run_error(group::group_flag(*bare, room, "Secure", true)), group::unknown_setting);
    EXPECT_EQ(run_error(group::group_flag(*bare, room, "secure", true)), not_connected);

    // Flags only under the phone's type: the program's own event gets them, the phone's stays.
    const json phone = {{"hide_members", true}, {"theirs", 7}};
    mine("PUT", state_path(room, "ru.dastrin.qavu.group"), phone);
    journal = test::journal_mark();
    EXPECT_EQ(run_error(group::group_flag(*core_, room, "secure", true)), std::nullopt);
    // The phone's flags are the base of the new event, with the unknown key `theirs` carried
    // along. Writing `secure` alone would have dropped `hide_members` for a reader of the new
    // event.
    EXPECT_EQ(state_of(room, "ru.dastrin.drelt.group"), (json{{"hide_members", true}, {"theirs", 7}, {"secure", true}}));
    EXPECT_EQ(state_of(room, "ru.dastrin.qavu.group"), phone);
    EXPECT_TRUE(journalled(journal, "настройка группы secure: true"));

    // A room I am only invited to: the flags cannot be read, and nothing is sent.
    const std::string invited = element.must({{"cmd", "create_room"}, {"name", "Зов"}, {"invite", {me_.user_id}}})["room_id"];
    // The invitation has to reach the core first, so that the command finds the room and fails on
    // reading its flags.
    wait_room(invited, [](const auto& r) { return r.membership == matrix::room::Membership::invite; });
    mark = ts::passed_mark();
    journal = test::journal_mark();
    EXPECT_EQ(run_error(group::group_flag(*core_, invited, "hide_members", true)), group::flags_unread);
    // Without the stored flags a write would replace them with one key, so a failed read ends the
    // command before any PUT.
    EXPECT_EQ(requests(mark, invited), (std::vector<std::string>{"GET /rooms/{room}/state/ru.dastrin.drelt.group/"}));
    EXPECT_TRUE(journalled(journal, "! настройки группы не прочитались: "));
    (void)bob;

    // Who may write privately: the account's own keys stay, the last room's entry takes `rooms` away.
    const std::string privacy_path = "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) +
                                     "/account_data/";
    // The choice must match exactly: here, unlike with names and ids, neither case nor blanks are
    // forgiven.
    for (const char* bad : {"ALL", " all"})
        EXPECT_EQ(run_error(group::set_room_dm_mode(*core_, room, bad)), group::unknown_choice) << bad;
    // Saved by the phone only: read from there, and the first change is written under the program's type.
    const json settings = {{"write", "contacts"}, {"groups", "nobody"}, {"calls", "all"}, {"rooms", {{room, "none"}}}};
    mine("PUT", privacy_path + "ru.dastrin.qavu.privacy", settings);
    // The stored "none" is read as empty, the same answer as for a room with no entry.
    EXPECT_EQ(await(group::room_dm_mode(*core_, room)).value(), "");
    journal = test::journal_mark();
    EXPECT_EQ(run_error(group::set_room_dm_mode(*core_, room, "all")), std::nullopt);
    json written = mine("GET", privacy_path + "ru.dastrin.drelt.privacy");
    // The other settings are copied from the phone's type and only this room's entry changes, so
    // the first write loses none of them.
    EXPECT_EQ(written, (json{{"write", "contacts"}, {"groups", "nobody"}, {"calls", "all"}, {"rooms", {{room, "all"}}}}));
    EXPECT_TRUE(journalled(journal, "личные сообщения от участников группы: all"));
    EXPECT_EQ(await(group::room_dm_mode(*core_, room)).value(), "all");
    journal = test::journal_mark();
    EXPECT_EQ(run_error(group::set_room_dm_mode(*core_, room, "")), std::nullopt);
    // An empty choice erases the entry instead of storing an empty text. It was the only one, so
    // no empty `rooms` object is left behind.
    EXPECT_EQ(mine("GET", privacy_path + "ru.dastrin.drelt.privacy"),
              (json{{"write", "contacts"}, {"groups", "nobody"}, {"calls", "all"}}));
    EXPECT_TRUE(journalled(journal, "личные сообщения от участников группы: как в общих"));
    EXPECT_EQ(await(group::room_dm_mode(*core_, room)).value(), "");
}

}  // namespace
}  // namespace drelt::core::lib
