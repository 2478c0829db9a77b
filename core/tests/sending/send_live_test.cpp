// Sending from the running session into encrypted rooms, read by the peer; and the session's live
// timelines fed by sync whether or not their chat is the open one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"
#include "session/room_encryptor.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with it fails instead of throwing.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SendingLive : public test::LiveCoreTest {
protected:
    // Lets go of the fixture's hold on the account before the session ends. A test that stopped
    // before the core was made has nothing to end.
    ~SendingLive() override {
        if (!core_) return;
        account_.reset();
        end_session(core_);
    }

    // Must run first in a test, since the other helpers use what it sets. A fatal assertion in
    // here leaves only this helper, not the test that called it.
    void sign_in() {
        me_ = ts::register_user("snd");
        // Events from the core are dropped: these tests poll its state and timelines instead.
        core_ = Core::create([](const std::string&, const nlohmann::ordered_json&) {});
        account_ = sign_in_as(core_, me_);
        ASSERT_TRUE(account_);
    }

    // Hides the base class's function of the same name, so that one is called by its qualified
    // name, with the account filled in.
    bool call_ok(const std::string& method, const std::string& path) {
        return LiveCoreTest::call_ok(account_, method, path);
    }

    // The peer makes an encrypted group with us in it; answers once our sync knows the room.
    std::string encrypted_group(ts::Peer& peer, const std::string& name) {
        // The invitation is part of the creation, so the join below needs no separate invite.
        const std::string room = peer.must(
            {{"cmd", "create_room"}, {"name", name}, {"invite", {me_.user_id}}, {"encrypted", true}})["room_id"];
        EXPECT_TRUE(call_ok("POST", "/_matrix/client/v3/join/" + room));
        // The join is done on the server by now, but the room list is filled by sync and may lag.
        // Without the wait a test could open a room the core does not know yet. The checks are
        // EXPECT because a fatal assertion cannot be used in a function that returns a value.
        EXPECT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return true;
            return false;
        }));
        return room;
    }

    // Asks the account's own store, not the server, so it tells what sync has brought in so far. A
    // failed read and an absent member event both give an empty string.
    std::string membership_of(const std::string& room, const std::string& user) {
        auto got = account_->store()->state().state(room, "m.room.member", user);
        if (!got || !*got) return {};
        return json::parse(**got, nullptr, false).value("content", json::object()).value("membership", "");
    }

    // Through the open chat's timeline, as the chat commands send.
    std::string send_from_chat(json content) {
        // The core and the body go in as parameters because a coroutine keeps those in its own
        // frame. Captures would stay in the lambda object and be lost if it went away before the
        // coroutine finished.
        auto task = [](std::shared_ptr<Core> c, json body) -> asio::awaitable<std::string> {
            auto open = co_await c->open_room();
            // Three answers: empty when no chat is open, "error: ..." when the timeline refused
            // the message, otherwise the transaction id. An id means queued, not yet sent.
            if (!open) co_return std::string();
            auto txn = (*open)->timeline->send(std::move(body));
            co_return txn ? *txn : std::string("error: " + txn.error().message);
        };
        return run(task(core_, std::move(content)));
    }
    std::string send_text(const std::string& body) {
        return send_from_chat(json{{"msgtype", "m.text"}, {"body", body}});
    }

    // A snapshot of the open chat, taken anew on every call so that polling sees changes. No open
    // chat reads as no items.
    std::vector<matrix::timeline::TimelineItem> chat_items() {
        auto task = [](std::shared_ptr<Core> c) -> asio::awaitable<std::vector<matrix::timeline::TimelineItem>> {
            auto open = co_await c->open_room();
            if (!open) co_return std::vector<matrix::timeline::TimelineItem>{};
            co_return (*open)->timeline->items();
        };
        return run(task(core_));
    }
    // The chat's item of a transaction once its remote echo is in: sent, under the server's id.
    std::optional<matrix::timeline::EventItem> sent_item(const std::string& txn) {
        for (const auto& item : chat_items())
            if (const auto* e = item.event(); e && e->txn_id == txn && !e->send_state && e->event_id) return *e;
        return std::nullopt;
    }

    // The peer's view of the message with this body: it must have come encrypted and decrypted.
    void expect_read_encrypted(ts::Peer& peer, const std::string& room, const std::string& body) {
        auto got = peer.must({{"cmd", "wait_event"},
                              {"room", room},
                              {"type", "m.room.message"},
                              {"body", body},
                              {"timeout_ms", 60000}});
        EXPECT_EQ(got["event"]["sender"], me_.user_id);
        // An event without the flag counts as clear text, so the check cannot pass because the
        // field was left out.
        EXPECT_TRUE(got["event"].value("encrypted", false)) << body << " went out in clear text";
        EXPECT_FALSE(got["event"].contains("decryption_failure")) << got.dump();
    }

    ts::Account me_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<MatrixAccount> account_;
};

// Who gets the room key, by membership and the room's history visibility.
TEST(KeyRecipients, JoinedAlwaysInvitedUnlessHistoryIsForJoinedOnly) {
    test::TempDir dir;
    // A store in a temporary directory and no server: the recipients are worked out from the
    // membership events put in below.
    auto store = matrix::store::Store::open(dir.path() / "store", "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(store);
    const std::string room = "!r:hs";
    for (const auto& [user, membership] : std::vector<std::pair<std::string, std::string>>{
             {"@joined:hs", "join"}, {"@invited:hs", "invite"}, {"@left:hs", "leave"},
             {"@banned:hs", "ban"}, {"@knocking:hs", "knock"}}) {
        json event{{"type", "m.room.member"}, {"state_key", user}, {"content", {{"membership", membership}}}};
        ASSERT_TRUE((*store)->state().put_state(room, "m.room.member", user, event.dump()));
    }
    struct Case {
        std::string visibility;
        std::vector<std::string> expected;
    };
    // The invited user drops out only under "joined". The users who left, were banned or are
    // knocking appear in none of the lists.
    for (const Case& c : std::vector<Case>{{"shared", {"@invited:hs", "@joined:hs"}},
                                           {"invited", {"@invited:hs", "@joined:hs"}},
                                           {"world_readable", {"@invited:hs", "@joined:hs"}},
                                           {"joined", {"@joined:hs"}}}) {
        auto settings = matrix::crypto::RoomEncryptionSettings::from_state({{"algorithm", "m.megolm.v1.aes-sha2"}},
                                                                           c.visibility);
        std::vector<std::string> got;
        for (const auto& m : key_recipients(**store, room, settings)) got.push_back(m.user_id);
        // The order of recipients is no part of the rule, so both sides are compared sorted:
        // "@invited" comes before "@joined".
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.visibility;
    }
}

TEST_F(SendingLive, TextAndAGalleryIntoAnEncryptedRoomAreReadByThePeerFilesByteForByte) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer bob("snd-bob");
    peer_login(bob, "sndb");
    const std::string room = encrypted_group(bob, "Тайная");
    ASSERT_FALSE(run_error(open_chat(core_, room)));

    const std::string txn = send_text("шифрованный привет");
    // Both ways of failing are caught: empty for no open chat, and the error prefix. An empty
    // string alone would pass a check of the prefix only.
    ASSERT_FALSE(txn.empty() || txn.starts_with("error")) << txn;
    expect_read_encrypted(bob, room, "шифрованный привет");
    // Our own copy comes back through sync, readable, under the echo's item.
    ASSERT_TRUE(eventually([&] { return sent_item(txn).has_value(); }));
    EXPECT_EQ(sent_item(txn)->content.value("body", ""), "шифрованный привет");
    EXPECT_EQ(sent_item(txn)->kind, matrix::timeline::ContentKind::message);

    // A reaction is sealed as well; only its relation stays outside for the server.
    std::string item_id;
    // Reactions are addressed by the timeline's own item id, which is not the transaction id, so
    // it is looked up here.
    for (const auto& item : chat_items())
        if (const auto* e = item.event(); e && e->txn_id == txn) item_id = item.id;
    ASSERT_FALSE(item_id.empty());
    auto react = [](std::shared_ptr<Core> c, std::string id) -> asio::awaitable<std::string> {
        auto open = co_await c->open_room();
        if (!open) co_return std::string("no chat");
        auto queued = (*open)->timeline->toggle_reaction(id, "👍");
        co_return queued ? std::string() : queued.error().message;
    };
    // An empty string only says that the reaction was queued. That it went out is shown by the
    // peer's wait below.
    ASSERT_EQ(run(react(core_, item_id)), "");
    auto reaction = bob.must({{"cmd", "wait_event"},
                              {"room", room},
                              {"type", "m.reaction"},
                              {"content", {{"m.relates_to", {{"key", "👍"}}}}},
                              {"timeout_ms", 60000}});
    EXPECT_TRUE(reaction["event"].value("encrypted", false)) << "a reaction went out in clear text";

    auto dir = fs::path(ts::state_dir()) / ts::unique_name("gallery");
    fs::create_directories(dir);
    // Different lengths and different patterns: the first starts 3, 10, 17 and the second 1, 14,
    // 27, each value cut to one byte. Pictures that were swapped, cut short or left encrypted
    // cannot compare equal.
    std::string a(200'000, '\0'), b(90'000, '\0');
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7 + 3);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 1);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is queued.
    std::ofstream(dir / "a.webp", std::ios::binary) << a;
    std::ofstream(dir / "b.webp", std::ios::binary) << b;
    auto queue = [](std::shared_ptr<Core> c, fs::path d) -> asio::awaitable<std::string> {
        auto open = co_await c->open_room();
        if (!open) co_return std::string("error: no chat");
        std::vector<matrix::send_queue::Attachment> files{{d / "a.webp", "image/webp", 640, 480, "a.webp"},
                                                         {d / "b.webp", "image/webp", 320, 200, "b.webp"}};
        auto txn = (*open)->timeline->send_attachments(files, {"две картинки", std::nullopt});
        co_return txn ? *txn : std::string("error: " + txn.error().message);
    };
    const std::string gallery = run(queue(core_, dir));
    ASSERT_FALSE(gallery.starts_with("error")) << gallery;
    fs::remove_all(dir);  // read when queued

    // Matched by message type, since the body of a gallery is its caption. Both pictures arrive in
    // this one event.
    auto got = bob.must({{"cmd", "wait_event"},
                         {"room", room},
                         {"type", "m.room.message"},
                         {"content", {{"msgtype", "dm.diviridu.gallery"}}},
                         {"timeout_ms", 60000}});
    EXPECT_TRUE(got["event"].value("encrypted", false));
    // A reference into the answer above, which has to stay alive until the loop ends.
    const json& content = got["event"]["content"];
    EXPECT_EQ(content["body"], "две картинки");
    ASSERT_EQ(content["itemtypes"].size(), 2u);
    const std::string expected[] = {a, b};
    for (int i = 0; i < 2; ++i) {
        const json& item = content["itemtypes"][i];
        // In an encrypted room the event describes a picture under "file", with what is needed to
        // decrypt it. A bare "url" would point to content anyone with the address could read. Each
        // picture is checked by itself.
        EXPECT_FALSE(item.contains("url")) << "a file in an encrypted room went up in clear";
        ASSERT_TRUE(item.contains("file"));
        // A new name for every picture, so the second comparison cannot read what the first
        // download left.
        auto out = fs::path(ts::state_dir()) / ts::unique_name("fetched");
        bob.must({{"cmd", "download"}, {"file", item["file"]}, {"path", out.string()}});
        // Compared as a plain truth value: EXPECT_EQ would print up to 200,000 raw bytes on a
        // mismatch.
        EXPECT_TRUE(read_all(out) == expected[i]) << "picture " << i << " differs after decryption";
    }
}

TEST_F(SendingLive, ANewMembersDeviceGetsTheKeyForTheNextMessage) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer bob("snk-bob");
    peer_login(bob, "snkb");
    const std::string room = encrypted_group(bob, "Растущая");
    ASSERT_FALSE(run_error(open_chat(core_, room)));
    // Sent before the new member is there, so a room key is already in use when she joins. The
    // next message has to reach her device as well.
    ASSERT_FALSE(send_text("до новенькой").starts_with("error"));
    expect_read_encrypted(bob, room, "до новенькой");

    ts::Peer carol("snk-carol");
    auto c = peer_login(carol, "snkc");
    bob.must({{"cmd", "invite"}, {"room", room}, {"user", c.user_id}});
    carol.must({{"cmd", "join"}, {"room", room}});
    // The room key goes to the members our own store knows. The join is complete on the server,
    // but the message has to wait until sync has brought it here.
    ASSERT_TRUE(eventually([&] { return membership_of(room, c.user_id) == "join"; }));

    ASSERT_FALSE(send_text("после новенькой").starts_with("error"));
    expect_read_encrypted(carol, room, "после новенькой");
    // The member who was there before must still be able to read: adding a device may not cost the
    // others the key.
    expect_read_encrypted(bob, room, "после новенькой");
}

TEST_F(SendingLive, ALiveTimelineOutsideTheOpenChatIsFedUntilItIsDropped) {
    sign_in();
    ASSERT_TRUE(core_);
    ts::Peer bob("snl-bob");
    peer_login(bob, "snlb");
    const std::string open_room = encrypted_group(bob, "Открытая");
    const std::string other = encrypted_group(bob, "Другая");
    ASSERT_FALSE(run_error(open_chat(core_, open_room)));

    const auto sending = account_->sending();
    ASSERT_TRUE(sending.timelines);
    // Builds a timeline by hand for a room that is not the open chat. It gets the store as a plain
    // pointer, so the account must outlive it; the fixture's account_ sees to that here. A failed
    // build comes back as null.
    auto build = [](std::shared_ptr<MatrixAccount> a, std::string room)
        -> asio::awaitable<std::shared_ptr<matrix::timeline::Timeline>> {
        auto s = a->sending();
        matrix::timeline::TimelineServices services{a->mx(), a->store().get(), s.queue, s.decryptor};
        matrix::timeline::TimelineSetup setup{.room_id = room};
        auto built = co_await matrix::timeline::Timeline::build(std::move(services), std::move(setup));
        co_return built ? *built : nullptr;
    };
    auto tl = run(build(account_, other));
    ASSERT_TRUE(tl);
    // The timeline is fed for as long as this token is held. Having the timeline itself is not
    // enough, as the second half of the test shows.
    auto token = sending.timelines->attach(tl);
    auto has_body = [&](const std::string& body) {
        for (const auto& item : tl->items())
            if (const auto* e = item.event(); e && e->content.value("body", "") == body) return true;
        return false;
    };
    // Looks at the room list, which sync updates whether or not a timeline is attached. That makes
    // it the sign that a message has arrived even when the timeline must not show it.
    auto row_last = [&](const std::string& body) {
        for (const auto& row : core_->state().rooms)
            if (row.id == other) return row.last == body;
        return false;
    };

    bob.must({{"cmd", "send_text"}, {"room", other}, {"body", "в другую"}});
    ASSERT_TRUE(eventually([&] { return has_body("в другую"); })) << "the timeline of a chat not open was not fed";

    // Only the attachment ends. The timeline stays alive and can still be asked for its items.
    token.reset();
    bob.must({{"cmd", "send_text"}, {"room", other}, {"body", "уже без ленты"}});
    ASSERT_TRUE(eventually([&] { return row_last("уже без ленты"); }));
    // That something does not happen cannot be waited for. The list already shows the message, and
    // the pause leaves time for a late delivery to the timeline before it is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has_body("уже без ленты"));
}

}  // namespace
}  // namespace drelt::core::lib
