// The own id, new direct chats, sharing a text and presence against the test homeserver and the peer.
#include <gtest/gtest.h>

#include <cctype>

#include "drelt/core/chats/direct.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::lib {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the direct chat and presence commands of the core and checks them from outside: by room
// state and account data read from the server, by what the peer decrypts, and by the journal. A
// journal mark has to be taken before the command whose lines are wanted. What the core knows of
// its rooms arrives by sync, so the tests wait for its state before a step that depends on it.
bool journal_has(std::size_t mark, const std::string& text) {
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Counts lines, not occurrences: each line adds 0 or 1, however often the text stands in it.
std::size_t journal_count(std::size_t mark, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : test::journal_lines_since(mark)) n += l.find(text) != std::string::npos;
    return n;
}

// Ids hold characters such as `!`, `@` and `:`, so they are encoded before they go into a request
// path.
std::string seg(const std::string& s) {
    return matrix::api::encode_segment(s);
}

class DirectLive : public test::LiveCoreTest {
protected:
    // The answer of the command, or its error text after "!".
    std::string dm(const std::shared_ptr<Core>& core, const std::string& user) {
        // The lambda captures nothing and takes its arguments by value, so they live in the
        // coroutine's own frame for as long as it runs.
        auto got = run([](std::shared_ptr<Core> c, std::string u) -> asio::awaitable<std::string> {
            auto r = co_await start_dm(std::move(c), std::move(u));
            co_return r ? *r : "!" + r.error();
        }(core, user));
        return got;
    }
    // Empty means that the command succeeded; otherwise this is its error text.
    std::optional<std::string> share(const std::shared_ptr<Core>& core, const std::string& to, const std::string& text) {
        return run_error(share_text(core, to, text));
    }
    // The answer, or the error text as a JSON string.
    json seen(const std::shared_ptr<Core>& core, std::vector<std::string> users) {
        // Folding result and error into one JSON value lets a test compare either with a single
        // equality.
        return run([](std::shared_ptr<Core> c, std::vector<std::string> u) -> asio::awaitable<json> {
            auto got = co_await presence(std::move(c), std::move(u));
            co_return got ? *got : json(got.error());
        }(core, std::move(users)));
    }
    // The server's own count of joined rooms. Taken before and after a command, it shows whether a
    // room was made, whatever the core reports.
    static std::size_t joined(const ts::Account& who) {
        return ts::client_call(who, "GET", "/_matrix/client/v3/joined_rooms")["joined_rooms"].size();
    }
    // An empty `key` leaves the path ending in a slash, which addresses the event with the empty
    // state key. A missing event comes back as an object with `failed`, as the room name check
    // below expects.
    static json state_of(const ts::Account& who, const std::string& room, const std::string& type,
                         const std::string& key = "") {
        return ts::client_call(who, "GET",
                               "/_matrix/client/v3/rooms/" + seg(room) + "/state/" + seg(type) + "/" + seg(key));
    }
};

TEST_F(DirectLive, OwnIdDirectChatsAndSharing) {
    auto core = new_core();
    // Signed out: no id and no error; a blank text needs nobody.
    EXPECT_FALSE(run(me(core)));
    EXPECT_EQ(dm(core, "bob"), std::string("!") + not_signed_in);
    // This call and the next differ only in the text: a blank one is done before the sign-in is
    // looked at, a real one is refused for want of it.
    EXPECT_EQ(share(core, "!a:x", " \n\t "), std::nullopt);
    EXPECT_EQ(share(core, "!a:x", "x"), not_signed_in);

    auto mine = ts::register_user("dme");
    ts::Peer peer("dmbob");
    auto bob = peer_login(peer, "dmbob");
    ASSERT_TRUE(sign_in_as(core, mine));
    EXPECT_EQ(run(me(core)), mine.user_id);

    // The saved-messages room appears after sign-in and counts as joined. The count below has to
    // wait for it, or its arrival would look like a room made by a refused address.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : core->state().rooms)
            if (r.saved) return true;
        return false;
    })) << "the saved-messages room did not come";
    const std::size_t before = joined(mine);
    // A well-formed address on the own server, built from this run's own localpart, so it is
    // refused by the lookup and not by its shape.
    const std::string ghost = "@nobody_" + mine.localpart + ":" + ts::server_name();
    // The own address is recognised both as a bare localpart and as the full id behind blanks and
    // a second at sign.
    const std::pair<std::string, std::string> refused[] = {
        {mine.localpart, "Это твой собственный адрес."},
        {"  @" + mine.user_id, "Это твой собственный адрес."},
        {"a b", "Неверный адрес."},
        {ghost, "Адреса " + ghost + " на сервере нет."},
    };
    for (const auto& [typed, answer] : refused) EXPECT_EQ(dm(core, typed), "!" + answer) << typed;
    EXPECT_EQ(joined(mine), before) << "a refused address made a room";

    // Typed with blanks, at signs and capitals, without the server: the user on the own server.
    std::string typed = bob.localpart;
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF.
    for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto mark = test::journal_mark();
    const std::string room = dm(core, "  @@" + typed);
    ASSERT_EQ(room.rfind('!', 0), 0u) << room;
    EXPECT_TRUE(journal_has(mark, "личный чат создан"));
    // The chat is encrypted from its creation. The rotation period of 604800000 ms is 7 days.
    EXPECT_EQ(state_of(mine, room, "m.room.encryption"),
              (json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000},
                    {"rotation_period_msgs", 100}}));
    EXPECT_TRUE(state_of(mine, room, "m.room.name").contains("failed")) << "a direct chat has no name";
    // The flag sits in the partner's membership event, where the invited client can see that the
    // room is meant as a direct chat.
    EXPECT_EQ(state_of(mine, room, "m.room.member", bob.user_id).value("is_direct", false), true);
    EXPECT_EQ(state_of(mine, room, "m.room.member", bob.user_id)["membership"], "invite");
    const json direct = ts::client_call(mine, "GET", "/_matrix/client/v3/user/" + seg(mine.user_id) +
                                                         "/account_data/m.direct");
    // `m.direct` maps a user to the list of rooms shared with them; exactly this one room must be
    // there.
    EXPECT_EQ(direct[bob.user_id], json::array({room}));
    const json levels = state_of(mine, room, "m.room.power_levels");
    // The fallback of -1 makes a missing entry fail, since it cannot equal the default level of 0.
    EXPECT_EQ(levels["events"].value("org.matrix.msc3401.call.member", -1), levels.value("users_default", 0))
        << "both sides may start a call";

    // The partner of a direct chat: that chat again, and no new room.
    ASSERT_TRUE(eventually([&] {
        const auto s = core->state();
        const RoomRow* r = row_of(s, room);
        return r && r->dm && r->peer == bob.user_id;
    }));
    const std::size_t with_dm = joined(mine);
    EXPECT_EQ(dm(core, bob.user_id), room);
    EXPECT_EQ(joined(mine), with_dm);

    // The partner joins and reads the shared text, trimmed, decrypted by its own client.
    peer.must({{"cmd", "join"}, {"room", room}});
    const auto shared = test::journal_mark();
    ASSERT_EQ(share(core, room, "  привет  "), std::nullopt);
    // The four blanks around the text are gone and the count is in characters: "привет" is 6,
    // though it takes 12 bytes.
    EXPECT_TRUE(journal_has(shared, "пост ленты отправлен в чат, знаков 6"));
    const json got = peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"}});
    EXPECT_EQ(got["event"]["encrypted"], true) << "the chat is encrypted, and so is what is shared into it";
    EXPECT_EQ(got["event"]["content"]["body"], "привет");
    EXPECT_FALSE(got["event"]["content"].contains("formatted_body"));
    EXPECT_FALSE(got["event"]["content"].contains("m.relates_to"));

    // A chat left, and texts that are no room id.
    const std::string left = peer.must({{"cmd", "create_room"}, {"name", "Ушёл"}, {"invite", {mine.user_id}}})["room_id"];
    ts::client_call(mine, "POST", "/_matrix/client/v3/join/" + seg(left));
    ASSERT_TRUE(eventually([&] { return row_of(core->state(), left) != nullptr; }));
    // The leave goes straight to the server, past the core, so the answer is polled until the core
    // gives the one for a chat that is gone.
    ts::client_call(mine, "POST", "/_matrix/client/v3/rooms/" + seg(left) + "/leave");
    ASSERT_TRUE(eventually([&] { return share(core, left, "эй") == std::optional<std::string>("Чата уже нет."); }));
    // A text without the shape of a room id has its own error; a well-formed id of an unknown room
    // is answered like a chat that was left.
    EXPECT_EQ(share(core, "nope", "эй"), "неверный адрес чата");
    EXPECT_EQ(share(core, "!nope:" + ts::server_name(), "эй"), "Чата уже нет.");
}

TEST_F(DirectLive, PresenceOfPartnersAndOwn) {
    std::int64_t now = 1'000'000;
    // The clock reads `now` by reference, so the test moves time by changing the variable instead
    // of waiting.
    presence_clock() = [&now] { return now; };
    auto core = new_core();
    EXPECT_EQ(seen(core, {"@a:x"}), not_signed_in);
    EXPECT_EQ(run_error(set_presence(core, true)), not_signed_in);

    // The partner is no syncing client, whose every sync would put its presence back to online.
    auto mine = ts::register_user("pme");
    auto bob = ts::register_user("pbob");
    auto carol = ts::register_user("pcarol");
    ASSERT_TRUE(sign_in_as(core, mine));
    // A shared room is what lets the server show bob and the own user each other's presence. Carol
    // shares none, which the later cases use.
    const std::string room = ts::client_call(bob, "POST", "/_matrix/client/v3/createRoom",
                                             {{"is_direct", true}, {"invite", {mine.user_id}}})["room_id"];
    ts::client_call(mine, "POST", "/_matrix/client/v3/join/" + seg(room));

    // The own presence: journalled when it changes, not when it repeats, and not after a failure.
    const char* online = "присутствие: в сети";
    auto mark = test::journal_mark();
    ASSERT_EQ(run_error(set_presence(core, true)), std::nullopt);
    EXPECT_EQ(journal_count(mark, online), 1u);
    ASSERT_EQ(run_error(set_presence(core, true)), std::nullopt);
    // Still the same mark, so a count of 1 means that the repeat added no line.
    EXPECT_EQ(journal_count(mark, online), 1u);
    EXPECT_EQ(ts::client_call(bob, "GET", "/_matrix/client/v3/presence/" + seg(mine.user_id) + "/status")["presence"],
              "online");
    {
        ts::control_homeserver("stop");
        const auto down = test::journal_mark();
        // The last value sent was online and this attempt to go offline fails, so online must
        // remain the remembered value.
        EXPECT_EQ(run_error(set_presence(core, false)), "присутствие не отправилось");
        EXPECT_TRUE(journal_has(down, "присутствие не отправилось: "));
        ts::control_homeserver("start");
    }
    mark = test::journal_mark();
    // Polled because the restarted server may not answer at once. Online equals the value last
    // sent with success, so even the attempt that gets through writes no line.
    ASSERT_TRUE(eventually([&] { return !run_error(set_presence(core, true)); }));
    EXPECT_FALSE(journal_has(mark, "присутствие: ")) << "the failure changed the value last sent";

    // Others: an invalid text dropped, a user sharing no room left out; the failure line at most once
    // in 600 s of the clock.
    const char* line = "в сети ли собеседник — не узнали у ";
    mark = test::journal_mark();
    EXPECT_EQ(seen(core, {"x", carol.user_id}), json::array());
    // Two ids were given and one counts as failed: "x" is dropped without being a failure, carol
    // is refused by the server.
    EXPECT_TRUE(journal_has(mark, std::string(line) + "1 из 2: "));
    now += 10;
    EXPECT_EQ(seen(core, {carol.user_id}), json::array());
    EXPECT_EQ(journal_count(mark, line), 1u);
    // The clock now stands 601 s after the first line, just over the limit, so a second line is
    // due. At 10 s it was still held back.
    now += 601 - 10;
    EXPECT_EQ(seen(core, {carol.user_id}), json::array());
    EXPECT_EQ(journal_count(mark, line), 2u);
    EXPECT_EQ(seen(core, {}), json::array());

    // The partner's presence as the peer sets it.
    for (const char* state : {"online", "offline"}) {
        ts::client_call(bob, "PUT", "/_matrix/client/v3/presence/" + seg(bob.user_id) + "/status",
                        json{{"presence", state}});
        ASSERT_TRUE(eventually([&] {
            // The answer is a list of pairs of id and online flag; the invalid "x" adds no pair
            // and does not spoil the one for bob.
            return seen(core, {bob.user_id, "x"}) ==
                   json::array({json::array({bob.user_id, std::string(state) == "online"})});
        })) << state;
    }
    // Replaced while `now` still exists, because the earlier function holds a reference to it.
    presence_clock() = [] { return std::int64_t{0}; };
}

}  // namespace
}  // namespace drelt::core::lib
