// The timeline and the send queue against the test homeserver and the independent peer.
#include <fstream>

#include "drelt/matrix/api/account.hpp"
#include "drelt/testsupport/peer.hpp"
#include "server_fixture.hpp"

namespace drelt::matrix::testing {
namespace {

using timeline::SendState;

json text(const std::string& body) {
    return {{"msgtype", "m.text"}, {"body", body}};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the comparison with a picture.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(TimelineServerTest, EchoGoesFromSendingToSentUnderOneItemId) {
    auto alice = new_user("tla");
    auto room = create_room(*alice);
    open_store();
    start_queue(std::make_shared<send_queue::ClientTransport>(alice));
    auto tl = open_timeline(alice, room);
    ASSERT_TRUE(tl);
    // Moves the sync position past the events of the room's creation before anything is sent.
    sync_into(*alice, *tl);

    // The snapshot and the stream of changes belong together: the changes apply to exactly this
    // list, as the end of the test relies on.
    auto [before, changes] = tl->subscribe();
    auto txn = tl->send(text("hello from the queue"));
    ASSERT_TRUE(txn);
    // The echo is in the items before the server has answered.
    const auto items_now = tl->items();
    const auto echo = last_event(items_now);
    ASSERT_TRUE(echo);
    ASSERT_TRUE(echo->is_local_echo());
    // send() returns the transaction id, and the echo carries the same one, which ties this item
    // to this call.
    EXPECT_EQ(echo->txn_id, *txn);
    const std::string id = items_now.back().id;

    ASSERT_TRUE(eventually([&] {
        auto e = tl->item(id);
        return e && e->send_state && e->send_state->kind == SendState::Kind::sent;
    }));
    auto sent = tl->item(id);
    ASSERT_TRUE(sent && sent->event_id);

    // Each poll runs a sync, since nothing else brings the event back from the server. The item is
    // looked up by its old id, so it is found only if the remote event took over the echo's place.
    ASSERT_TRUE(eventually([&] {
        sync_into(*alice, *tl);
        auto e = tl->item(id);
        return e && !e->is_local_echo();
    }));
    auto remote = tl->item(id);
    // The id from the server's answer to the send and the id that came with sync have to name the
    // same event.
    EXPECT_EQ(remote->event_id, sent->event_id);
    EXPECT_EQ(remote->content.value("body", ""), "hello from the queue");
    EXPECT_EQ(server_bodies(*alice, room), std::vector<std::string>{"hello from the queue"});

    // The subscriber saw the echo arrive, then change in place.
    auto copy = before;
    while (auto d = changes.try_next()) {
        if (!d->item) break;
        timeline::apply_changes(copy, *d->item);
    }
    // Equality of the whole list shows that the changes are complete and in order: one lost or
    // misplaced would leave the copy different.
    EXPECT_EQ(copy, tl->items());
}

TEST_F(TimelineServerTest, PagingBackReachesTheStartAndSaysSo) {
    auto alice = new_user("tlp");
    auto room = create_room(*alice);
    for (int i = 0; i < 25; ++i) {
        api::SendMessage m{room, "m.room.message", ts::unique_name("t"), text("m" + std::to_string(i))};
        ASSERT_TRUE(call(*alice, m));
    }
    open_store();
    // The store is new and no sync has run, so what the timeline shows after this comes from
    // paging.
    auto tl = open_timeline(alice, room);
    int calls = 0;
    bool start = false;
    // The cap of 20 turns paging that never reports the start into a failed test instead of an
    // endless loop.
    while (!start && calls < 20) {
        auto paged = rt.run(tl->paginate_backwards(10));
        ASSERT_TRUE(paged) << paged.error().describe();
        start = *paged;
        ++calls;
    }
    ASSERT_TRUE(start) << "the start of the room was never reached";
    EXPECT_GE(calls, 3);  // 25 messages and the room's state events need several pages
    // State events of the room are items too, so the messages are picked out by kind before
    // counting. The front item is a marker with the fixed id "start", not a message.
    auto items = tl->items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().id, "start");
    std::vector<std::string> bodies;
    for (const auto& item : items)
        if (auto* e = item.event(); e && e->kind == timeline::ContentKind::message)
            bodies.push_back(e->content["body"]);
    ASSERT_EQ(bodies.size(), 25u);
    EXPECT_EQ(bodies.front(), "m0");
    EXPECT_EQ(bodies.back(), "m24");
    // Asking again changes nothing and still answers the start.
    auto again = rt.run(tl->paginate_backwards(10));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);

    // The pages are in the cache now: a new timeline has them without asking the server.
    auto cached = open_timeline(alice, room, 200);
    std::size_t messages = 0;
    for (const auto& item : cached->items())
        if (auto* e = item.event(); e && e->kind == timeline::ContentKind::message) ++messages;
    EXPECT_EQ(messages, 25u);
}

// A first sync that leaves history out records a gap before its events: paging back fills it, page by
// page, and every message reaches the items in order.
TEST_F(TimelineServerTest, PagingBackFillsTheGapALimitedSyncLeft) {
    auto alice = new_user("tlg");
    auto room = create_room(*alice);
    for (int i = 0; i < 45; ++i) {
        api::SendMessage m{room, "m.room.message", ts::unique_name("t"), text("m" + std::to_string(i))};
        ASSERT_TRUE(call(*alice, m));
    }
    open_store();
    // With 45 messages in the room, a limit of 10 has to leave older ones out, so the answer is
    // marked limited and gives a prev_batch token to page from.
    api::Sync sync{std::nullopt, std::string(R"({"room":{"timeline":{"limit":10}}})"), std::string("offline"), false, 0};
    auto answer = call(*alice, sync);
    ASSERT_TRUE(answer) << answer.error().describe();
    // Refers into the answer, which has to outlive it. The variable has the name of the namespace,
    // but timeline::ContentKind below still works, because name lookup before :: ignores
    // variables.
    const json& timeline = (*answer)["rooms"]["join"][room]["timeline"];
    ASSERT_TRUE(timeline.value("limited", false));
    // Written before the events, so the gap comes ahead of them in the stored order; the token
    // says where paging has to resume.
    ASSERT_TRUE(store->events().append_gap(room, timeline["prev_batch"].get<std::string>()));
    std::vector<store::CachedEvent> cached;
    for (const auto& e : timeline["events"]) cached.push_back({e["event_id"], e.dump()});
    ASSERT_TRUE(store->events().append(room, cached));

    // Asks for no more than the limited sync could have stored, so the older messages have to come
    // through the gap.
    auto tl = open_timeline(alice, room, 10);
    bool start = false;
    for (int calls = 0; !start && calls < 20; ++calls) {
        auto paged = rt.run(tl->paginate_backwards(20));
        ASSERT_TRUE(paged) << paged.error().describe();
        start = *paged;
    }
    ASSERT_TRUE(start);
    std::vector<std::string> bodies;
    for (const auto& item : tl->items())
        if (auto* e = item.event(); e && e->kind == timeline::ContentKind::message) bodies.push_back(e->content["body"]);
    std::vector<std::string> expected;
    for (int i = 0; i < 45; ++i) expected.push_back("m" + std::to_string(i));
    // An exact match from m0 to m44 catches a hole, a repeated event or a wrong order where a page
    // meets the events already there.
    EXPECT_EQ(bodies, expected);
}

TEST_F(TimelineServerTest, ReplyToAnUnloadedEventIsFilledFromTheServer) {
    auto alice = new_user("tlr");
    auto room = create_room(*alice);
    api::SendMessage first{room, "m.room.message", ts::unique_name("t"), text("the question")};
    auto asked = call(*alice, first);
    ASSERT_TRUE(asked);
    // These five stand between the question and the reply, so a page of two events from the end
    // cannot reach the question.
    for (int i = 0; i < 5; ++i) {
        api::SendMessage m{room, "m.room.message", ts::unique_name("t"), text("noise")};
        ASSERT_TRUE(call(*alice, m));
    }
    json answer = text("the answer");
    // The reply names its target by event id alone and carries none of its text, so the text
    // checked below has to come from the target event itself.
    answer["m.relates_to"] = {{"m.in_reply_to", {{"event_id", asked->event_id}}}};
    api::SendMessage reply{room, "m.room.message", ts::unique_name("t"), answer};
    ASSERT_TRUE(call(*alice, reply));

    open_store();
    auto tl = open_timeline(alice, room);
    ASSERT_TRUE(rt.run(tl->paginate_backwards(2)));  // the reply and one more: its target stays unloaded
    // Polls because the target may be filled in only after paging has returned.
    ASSERT_TRUE(eventually([&] {
        auto e = last_event(tl->items());
        return e && e->reply && e->reply->event;
    }));
    auto e = last_event(tl->items());
    EXPECT_EQ(e->reply->event_id, asked->event_id);
    EXPECT_EQ(e->reply->event->content.value("body", ""), "the question");
    // If the whole room had been loaded, the question would be there anyway and the test would
    // prove nothing about fetching it.
    EXPECT_FALSE(tl->items().front().id == "start");
}

TEST_F(TimelineServerTest, MarkAsReadSendsOnlyWhenTheReceiptMovesForward) {
    auto alice = new_user("tlm");
    auto bob_account = ts::register_user("tlmb");
    auto bob = signed_in(bob_account);
    api::CreateRoom options;
    // A second user is needed on both sides: alice reads a message that is not her own, and bob
    // later sees her receipt on it.
    options.invite = {bob_account.user_id};
    auto room = create_room(*alice, options);
    api::Join join{room, {}, std::nullopt};
    ASSERT_TRUE(call(*bob, join));
    open_store();
    auto tl = open_timeline(alice, room);
    sync_into(*alice, *tl);

    api::SendMessage m{room, "m.room.message", ts::unique_name("t"), text("read me")};
    ASSERT_TRUE(call(*bob, m));
    ASSERT_TRUE(eventually([&] {
        sync_into(*alice, *tl);
        auto e = last_event(tl->items());
        return e && e->content.value("body", "") == "read me";
    }));
    // True means a receipt was sent. The second call finds no newer event to move to, so it
    // answers false.
    auto first = rt.run(tl->mark_as_read());
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_TRUE(*first);
    auto second = rt.run(tl->mark_as_read());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);

    // The server has the receipt: bob sees alice on his message.
    since.reset();
    // The position came from alice's syncs, hence the reset just above: bob's first round has to
    // be an initial sync of his own account.
    auto bob_view = open_timeline(bob, room);
    ASSERT_TRUE(eventually([&] {
        sync_into(*bob, *bob_view);
        auto e = last_event(bob_view->items());
        return e && !e->receipts.empty();
    }));
    EXPECT_EQ(last_event(bob_view->items())->receipts[0].user_id, own_id(*alice));
}

TEST_F(TimelineServerTest, GalleryOfTwoPicturesReachesThePeerAsOneEventByteForByte) {
    auto alice = new_user("tlg");
    auto bob = ts::register_user("tlgb");
    api::CreateRoom options;
    options.invite = {bob.user_id};
    auto room = create_room(*alice, options);
    // The peer logs in and joins as bob before anything is sent, so it is a member when the
    // gallery arrives.
    ts::Peer phone("tlg-bob");
    phone.must({{"cmd", "login"},
                {"homeserver", ts::homeserver()},
                {"user", bob.localpart},
                {"password", bob.password}});
    phone.must({{"cmd", "join"}, {"room", room}});

    open_store();
    // Files are encrypted but events stay in clear, which lets the peer match the gallery by its
    // msgtype without any room keys.
    start_queue(std::make_shared<FilesEncryptedTransport>(alice));
    // Galleries are a custom msgtype: the default filter would drop them, as it drops any unknown one.
    auto tl = open_timeline(alice, room, 50, [](const json& e) {
        return e["content"].value("msgtype", "") == "dm.diviridu.gallery" ||
               timeline::default_event_filter(e);
    });
    ASSERT_TRUE(tl);
    // Subscribed before sending, so that the upload's progress can be replayed from its beginning.
    auto [before, changes] = tl->subscribe();

    auto dir = std::filesystem::path(ts::state_dir()) / ts::unique_name("gallery");
    std::filesystem::create_directories(dir);
    std::string a(300'000, '\0'), b(120'000, '\0');
    // Each pattern runs through all 256 byte values, with a different step and start: a begins 3,
    // 10, 17 and b begins 1, 14, 27. As the lengths differ too, swapped, cut or shifted contents
    // do not match.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7 + 3);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 1);
    std::ofstream(dir / "a.webp", std::ios::binary) << a;
    std::ofstream(dir / "b.webp", std::ios::binary) << b;
    auto txn = tl->send_attachments({{dir / "a.webp", "image/webp", 640, 480, "a.jpg"},
                                     {dir / "b.webp", "image/webp", 320, 200, "b.jpg"}},
                                    {"two pictures", std::nullopt});
    ASSERT_TRUE(txn) << txn.error().message;
    std::filesystem::remove_all(dir);  // read when queued

    auto got = phone.must({{"cmd", "wait_event"},
                           {"room", room},
                           {"type", "m.room.message"},
                           {"content", {{"msgtype", "dm.diviridu.gallery"}}},
                           {"timeout_ms", 60000}});
    const json& content = got["event"]["content"];
    EXPECT_EQ(content["body"], "two pictures");
    ASSERT_EQ(content["itemtypes"].size(), 2u);
    // In the order of sending, so the loop also checks that the pictures kept their places in the
    // event.
    const std::string expected[] = {a, b};
    for (int i = 0; i < 2; ++i) {
        const json& item = content["itemtypes"][i];
        EXPECT_EQ(item["itemtype"], "m.image");
        // An encrypted picture is described by its file object; a plain url beside it would point
        // to ciphertext without the key.
        EXPECT_FALSE(item.contains("url"));
        auto out = std::filesystem::path(ts::state_dir()) / ts::unique_name("fetched");
        // The peer gets only what the event carries, so the key, iv and hash in it have to be
        // enough to restore the picture.
        phone.must({{"cmd", "download"}, {"file", item["file"]}, {"path", out.string()}});
        // EXPECT_EQ on the strings would print both files when they differ, hundreds of kilobytes
        // of binary data.
        EXPECT_TRUE(read_all(out) == expected[i]) << "picture " << i << " differs after decryption";
    }

    // Progress on the echo rose to the whole of both files, never back.
    auto copy = before;
    std::uint64_t last = 0, total = 0;
    while (auto d = changes.try_next()) {
        if (!d->item) break;
        timeline::apply_changes(copy, *d->item);
        // Reads the echo from the replayed copy, not from the live timeline, which by now holds
        // just the final state.
        auto e = last_event(copy);

        // Changes that leave the echo in another state, or show no echo yet, have no progress to
        // compare.
        if (!e || !e->send_state || e->send_state->kind != SendState::Kind::not_sent) continue;
        // A total of zero means that no upload size is known in this state, so it must not
        // overwrite the last real one.
        if (e->send_state->upload_total == 0) continue;
        EXPECT_GE(e->send_state->upload_done, last);
        last = e->send_state->upload_done;
        total = e->send_state->upload_total;
    }
    // The total spans both files, 300000 + 120000 = 420000. A count that restarted with the second
    // picture would already have failed the check against last.
    EXPECT_EQ(total, a.size() + b.size());
    EXPECT_EQ(last, total);
}

// The senders' names: from the room's member state in the store when the timeline is built, then from the
// member events that come live. A rename follows; a leave, which carries no name, keeps the last one.
TEST_F(TimelineServerTest, SendersCarryTheNamesOfTheirMemberEvents) {
    auto alice = new_user("tln");
    auto bob = new_user("tlnb");
    const std::string bob_id = own_id(*bob);
    // Set before joining, so that the member event of the join carries this name.
    ASSERT_TRUE(call(*bob, api::SetDisplayName{bob_id, "Боб"}));
    auto room = create_room(*alice);
    ASSERT_TRUE(call(*alice, api::Invite{room, bob_id, std::nullopt}));
    ASSERT_TRUE(call(*bob, api::Join{room, {}, std::nullopt}));
    ASSERT_TRUE(call(*bob, api::SendMessage{room, "m.room.message", ts::unique_name("t"), text("привет")}));
    open_store();
    // What sync keeps of the room's state, here taken from the server.
    auto state = call(*alice, api::GetAllState{room});
    ASSERT_TRUE(state && state->is_array());
    // Each state event is stored under its type and state key, which for a member event is the
    // user id. This has to be done before the timeline is opened, because the first names are read
    // at that point.
    for (const auto& e : *state)
        ASSERT_TRUE(store->state().put_state(room, e.value("type", ""), e.value("state_key", ""), e.dump()));
    auto tl = open_timeline(alice, room);
    ASSERT_TRUE(tl);
    sync_into(*alice, *tl);
    // Finds a message by its body and returns its sender's name. The two fallback texts let a
    // failure tell a missing name from a missing item. The second is wrapped in std::string
    // because a lambda's return statements must agree on one type.
    auto shown = [&](const std::string& body) {
        for (const auto& item : tl->items())
            if (const auto* e = item.event(); e && e->content.value("body", "") == body)
                return e->sender_profile.display_name.value_or("(none)");
        return std::string("(no item)");
    };
    EXPECT_EQ(shown("привет"), "Боб");

    // The server turns the new name into a new member event in the joined room. The check looks at
    // the message sent before it, so items already shown have to be updated too.
    ASSERT_TRUE(call(*bob, api::SetDisplayName{bob_id, "Борис"}));
    EXPECT_TRUE(eventually([&] {
        sync_into(*alice, *tl);
        return shown("привет") == "Борис";
    })) << shown("привет");

    ASSERT_TRUE(call(*bob, api::Leave{room, std::nullopt}));
    EXPECT_TRUE(eventually([&] {
        sync_into(*alice, *tl);
        // Waits for the leave event itself. The name is expected to stay the same, so checking it
        // alone would also pass before the leave had arrived.
        for (const auto& item : tl->items())
            if (const auto* e = item.event(); e && e->content.value("membership", "") == "leave") return true;
        return false;
    }));
    EXPECT_EQ(shown("привет"), "Борис") << "a leave keeps the name the member had";
}

}  // namespace
}  // namespace drelt::matrix::testing
