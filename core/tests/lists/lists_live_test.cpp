// The lists shared with the phone through the hidden lists room, against the test homeserver: the phone
// is the peer signed in as the same user on another device.
#include <gtest/gtest.h>

#include <set>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/lists/lists_room.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::lists {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* program_type = "ru.dastrin.drelt.lists";
constexpr const char* phone_type = "ru.dastrin.qavu.lists";

class ListsLive : public test::LiveCoreTest {
protected:
    ListsLive() : saved_(lists_timing()) {
        lists_timing() = {100ms, 300ms, 800ms, 1500ms, 1500ms};
    }
    ~ListsLive() override {
        for (auto& c : cores_) stop(c);
        lists_timing() = saved_;
    }

    std::shared_ptr<Core> sign_in(const ts::Account& who) {
        auto core = new_core();
        EXPECT_TRUE(run_status(lib::login(core, who.localpart, who.password)).ok());
        EXPECT_TRUE(eventually([&] { return core->state().phase == "need_key" || core->state().phase == "ready"; }));
        return core;
    }

    // The user's phone: the same account on another device.
    static void phone_login(ts::Peer& phone, const ts::Account& who) {
        phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", who.localpart},
                    {"password", who.password}, {"device_name", "телефон"}});
    }

    static json act(Core& core, const char* kind, json op) {
        auto r = apply_op(core, kind, op);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : json();
    }

    static std::size_t lines_with(std::size_t mark, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : test::journal_lines_since(mark))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    static bool said(std::size_t mark, const std::string& text, std::chrono::seconds limit = 60s) {
        return eventually([&] { return lines_with(mark, text) > 0; }, limit);
    }

    // Payloads of the "lists" events raised so far.
    std::vector<json> lists_events() {
        std::lock_guard lk(events_m_);
        std::vector<json> out;
        for (const auto& [name, payload] : events_)
            if (name == "lists") out.push_back(json::parse(payload.dump()));
        return out;
    }
    bool lists_event_with(const std::string& text) {
        for (const auto& e : lists_events())
            if (e.dump().find(text) != std::string::npos) return true;
        return false;
    }

    static std::set<std::string> names(const json& items) {
        std::set<std::string> out;
        for (const auto& i : items) out.insert(i.value("name", i.value("text", "")));
        return out;
    }

    static json account_room(ts::Peer& phone, const char* type = program_type) {
        const json c = phone.must({{"cmd", "get_account_data"}, {"type", type}})["content"];
        return c.is_object() && c.contains("room") ? c["room"] : json();
    }

    // A snapshot as the phone posts it, under the phone's key.
    static json phone_snapshot(const char* kind, json items, const char* key = phone_type) {
        return {{"body", "Списки"},
                {"msgtype", "m.notice"},
                {key, {{"dev", "phone001"}, {"kind", kind}, {"v", 1}, {"items", items}, {"gone", json::array()}}}};
    }
    static json phone_item(const std::string& id, const std::string& name, std::uint64_t u) {
        return {{"id", id}, {"name", name}, {"qty", 1}, {"price", -1}, {"done", false}, {"c", u}, {"u", u}};
    }

    // The phone's snapshots of drelt in a room since a mark, decrypted.
    static std::vector<json> drelt_snapshots(ts::Peer& phone, const std::string& room, long since = 0) {
        std::vector<json> out;
        const json found = phone.must({{"cmd", "events"}, {"room", room}, {"type", "m.room.message"}, {"since", since}});
        for (const auto& hit : found["events"]) {
            const json& e = hit["event"];
            if (e["content"].contains(program_type) && e["content"][program_type].value("dev", "") != "phone001")
                out.push_back(e);
        }
        return out;
    }

    std::string token(Core& core) {
        auto read = [](Core& c) -> asio::awaitable<std::string> {
            auto t = co_await c.access_token();
            co_return t ? *t : std::string();
        };
        return run(read(core));
    }
    json room_state(Core& core, const std::string& room) {
        ts::HttpOptions o;
        o.token = token(core);
        return ts::http(ts::homeserver() + "/_matrix/client/v3/rooms/" + ts::url_escape(room) + "/state", o).json();
    }
    void join(Core& core, const std::string& room) {
        ts::HttpOptions o;
        o.method = "POST";
        o.token = token(core);
        o.body = "{}";
        ASSERT_EQ(ts::http(ts::homeserver() + "/_matrix/client/v3/join/" + ts::url_escape(room), o).status, 200);
    }
    std::optional<matrix::room::Membership> membership(Core& core, const std::string& room) {
        auto sync = run(core.sync_service());
        if (!sync) return std::nullopt;
        auto info = sync->rooms().get(room);
        return info ? std::optional(info->membership) : std::nullopt;
    }
    bool in_rows(Core& core, const std::string& room) {
        for (const auto& r : core.state().rooms)
            if (r.id == room) return true;
        return false;
    }

    ListsTiming saved_;
};

// A burst of edits reaches the phone as one encrypted snapshot of the exact content; the room is made as
// the lists room should be and never shows among the chats.
TEST_F(ListsLive, ABurstOfEditsReachesThePhoneAsOneEncryptedSnapshot) {
    auto me = ts::register_user("lb");
    auto core = sign_in(me);
    ts::Peer phone("lb-phone");
    phone_login(phone, me);
    auto mark = test::journal_mark();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(lines_with(mark, "списки: "), 0u) << "nothing pending, nothing found: no room and no journal line";
    EXPECT_TRUE(account_room(phone).is_null());

    act(*core, "shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    ASSERT_TRUE(said(mark, "списки: комната заведена"));
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 1"));
    const std::string room = *room_id(*core);
    EXPECT_EQ(account_room(phone), room);
    EXPECT_EQ(lines_with(mark, "списки: tasks, снимок"), 0u) << "a kind that is not pending is not posted";
    const json first = phone.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                                   {"content", {{program_type, {{"kind", "shop"}}}}}, {"timeout_ms", 60000}});
    EXPECT_TRUE(first["event"]["encrypted"].get<bool>());
    EXPECT_FALSE(first["event"].contains("decryption_failure"));

    // drelt's own cycle for its post coming back is over before the burst starts.
    const std::int64_t posted_at = first["event"]["origin_server_ts"];
    ASSERT_TRUE(eventually([&] {
        auto sync = run(core->sync_service());
        auto info = sync ? sync->rooms().get(room) : std::nullopt;
        return info && info->recency_stamp && *info->recency_stamp >= posted_at;
    }));
    std::this_thread::sleep_for(1s);

    // Five edits within the pause after the first: one more snapshot, holding all of them.
    const long since = first["seq"];
    mark = test::journal_mark();
    for (const char* name : {"молоко", "соль", "сахар", "чай", "мёд"}) act(*core, "shop", {{"op", "add_shop"}, {"name", name}});
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 6"));
    const json second = phone.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                                    {"since", since}, {"content", {{program_type, {{"kind", "shop"}}}}},
                                    {"timeout_ms", 60000}});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(drelt_snapshots(phone, room, since).size(), 1u) << "the burst came as more than one snapshot";
    EXPECT_EQ(lines_with(mark, "снимок ушёл"), 1u);
    EXPECT_TRUE(second["event"]["encrypted"].get<bool>());
    json expected;
    {
        auto& l = core->lists();
        std::lock_guard lk(l.m);
        expected = *fit_snapshot("shop", l.state.shop, l.state.dev).content;
    }
    EXPECT_EQ(second["event"]["content"], expected);

    // The room: named, tagged, encrypted with the rotation settings, invitation only.
    bool named = false, tagged = false, encrypted = false, invite_only = false;
    for (const auto& e : room_state(*core, room)) {
        const std::string type = e.value("type", "");
        const json& c = e["content"];
        if (type == "m.room.name") named = c.value("name", "") == "Списки";
        if (type == "m.room.topic") tagged = c.value("topic", "") == program_type;
        if (type == "m.room.join_rules") invite_only = c.value("join_rule", "") == "invite";
        if (type == "m.room.encryption")
            encrypted = c.value("algorithm", "") == "m.megolm.v1.aes-sha2" &&
                        c.value("rotation_period_ms", 0) == 604800000 && c.value("rotation_period_msgs", 0) == 100;
    }
    EXPECT_TRUE(named && tagged && encrypted && invite_only);
    // The chat rows are built (the saved-messages room shows) and the lists room is not among them.
    ASSERT_TRUE(eventually([&] { return !core->state().rooms.empty() && core->state().rooms.front().saved; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(in_rows(*core, room));
}

// The phone's room, recorded in the phone's form of the account data and tagged in the phone's form: drelt
// takes it, renames the tag, and each snapshot of the phone raises "lists".
TEST_F(ListsLive, ThePhonesSnapshotsRaiseListsAndAnotherMembersChangeNothing) {
    auto me = ts::register_user("lp");
    auto friend_account = ts::register_user("lpf");
    auto core = sign_in(me);
    ts::Peer phone("lp-phone");
    phone_login(phone, me);
    const auto mark = test::journal_mark();
    const std::string room = phone.must({{"cmd", "create_room"}, {"name", "Списки"}, {"topic", phone_type},
                                         {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                {"content", phone_snapshot("shop", json::array({phone_item("p1", "Молоко", 1000)}))}});
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", room}}}});

    ASSERT_TRUE(said(mark, "списки: комната найдена"));
    ASSERT_TRUE(said(mark, "списки: метка в теме переименована"));
    ASSERT_TRUE(eventually([&] { return lists_event_with("Молоко"); }));
    EXPECT_EQ(view(*core)["live"], true);
    EXPECT_EQ(names(view(*core)["shop"]), std::set<std::string>{"Молоко"});
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : room_state(*core, room))
            if (e.value("type", "") == "m.room.topic") return e["content"].value("topic", "") == program_type;
        return false;
    }));
    EXPECT_TRUE(said(mark, "списки: shop, с другого устройства, перемен 1"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(lines_with(mark, "снимок ушёл"), 0u) << "a list equal to the newest snapshot is not posted again";
    EXPECT_FALSE(in_rows(*core, room));

    // Someone else in the room posts under the user's lists: neither merged nor taken as the newest.
    phone.must({{"cmd", "invite"}, {"room", room}, {"user", friend_account.user_id}});
    ts::Peer other("lp-friend");
    other.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", friend_account.localpart},
                {"password", friend_account.password}});
    other.must({{"cmd", "join"}, {"room", room}});
    phone.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.member"},
                {"state_key", friend_account.user_id}, {"content", {{"membership", "join"}}}, {"timeout_ms", 60000}});
    phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                {"content", phone_snapshot("shop", json::array({phone_item("p1", "Молоко", 1000),
                                                                 phone_item("p2", "Кефир", 2000)}))}});
    ASSERT_TRUE(eventually([&] { return lists_event_with("Кефир"); }));
    const auto before_other = test::journal_mark();
    const auto lists_before = lists_events().size();
    other.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                {"content", phone_snapshot("shop", json::array({phone_item("x1", "Чужое", 9000)}), program_type)}});
    phone.must({{"cmd", "wait_event"}, {"room", room}, {"sender", friend_account.user_id},
                {"type", "m.room.message"}, {"timeout_ms", 60000}});
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(lists_event_with("Чужое"));
    EXPECT_EQ(lists_events().size(), lists_before);
    EXPECT_EQ(names(view(*core)["shop"]), (std::set<std::string>{"Молоко", "Кефир"}));
    EXPECT_EQ(lines_with(before_other, "снимок ушёл"), 0u) << "another member's post was taken as the newest";
}

// A room recorded only in the phone's form, its task list further back than the first sync brings: the
// room is used as recorded and history is loaded until both lists are in; nothing is written under the
// program's form, so when the phone moves its room (in its own form again) this computer follows.
TEST_F(ListsLive, ThePhonesRecordedRoomIsUsedAsItIsWithItsOlderSnapshots) {
    auto me = ts::register_user("lh");
    ts::Peer phone("lh-phone");
    phone_login(phone, me);
    const std::string room = phone.must({{"cmd", "create_room"}, {"name", "Списки"}, {"topic", program_type}})["room_id"];
    const json task = {{"id", "t1"}, {"text", "Позвонить"}, {"done", false}, {"c", 1000}, {"u", 1000}};
    phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                {"content", phone_snapshot("tasks", json::array({task}))}});
    for (int i = 0; i < 45; ++i) phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "заметка " + std::to_string(i)}});
    phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                {"content", phone_snapshot("shop", json::array({phone_item("p1", "Молоко", 1000)}))}});
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", room}}}});

    const auto mark = test::journal_mark();
    auto core = sign_in(me);
    ASSERT_TRUE(said(mark, "списки: комната найдена"));
    ASSERT_TRUE(eventually([&] { return view(*core)["live"] == true; }));
    EXPECT_EQ(names(view(*core)["shop"]), std::set<std::string>{"Молоко"});
    EXPECT_EQ(names(view(*core)["tasks"]), std::set<std::string>{"Позвонить"});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(lines_with(mark, "списки: комната найдена по метке"), 0u);
    // The discovery writes nothing of its own, not even a copy of the phone's value.
    EXPECT_TRUE(account_room(phone).is_null()) << account_room(phone);
    EXPECT_EQ(account_room(phone, phone_type), room);
    EXPECT_EQ(lines_with(mark, "снимок ушёл"), 0u) << "lists equal to the room's newest were posted again";

    const std::string moved =
        phone.must({{"cmd", "create_room"}, {"name", "Списки"}, {"topic", program_type}})["room_id"];
    phone.must({{"cmd", "send_event"},
                {"room", moved},
                {"type", "m.room.message"},
                {"content", phone_snapshot("shop", json::array({phone_item("p2", "Кефир", 2000)}))}});
    const auto before_move = test::journal_mark();
    phone.must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", moved}}}});
    ASSERT_TRUE(said(before_move, "списки: в аккаунте другая комната, переход"));
    EXPECT_TRUE(eventually([&] { return room_id(*core) == moved; }));
    EXPECT_TRUE(eventually([&] { return names(view(*core)["shop"]).count("Кефир") == 1; }));
    EXPECT_TRUE(account_room(phone).is_null()) << account_room(phone);
}

// A tagged room of another user is passed over; a tagged room of the user's own is recorded and used.
TEST_F(ListsLive, OnlyTheUsersOwnTaggedRoomIsAdopted) {
    auto me = ts::register_user("lt");
    auto friend_account = ts::register_user("ltf");
    auto core = sign_in(me);
    ts::Peer other("lt-friend");
    other.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", friend_account.localpart},
                {"password", friend_account.password}});
    const std::string theirs = other.must({{"cmd", "create_room"}, {"topic", program_type},
                                           {"invite", {me.user_id}}, {"encrypted", true}})["room_id"];
    join(*core, theirs);
    ASSERT_TRUE(eventually([&] { return membership(*core, theirs) == matrix::room::Membership::join; }));
    const auto mark = test::journal_mark();
    std::this_thread::sleep_for(3s);  // a few discovery passes
    EXPECT_EQ(lines_with(mark, "списки: комната найдена по метке"), 0u);
    ts::Peer phone("lt-phone");
    phone_login(phone, me);
    EXPECT_TRUE(account_room(phone).is_null());

    const std::string own = phone.must({{"cmd", "create_room"}, {"topic", phone_type}, {"encrypted", true}})["room_id"];
    ASSERT_TRUE(said(mark, "списки: комната найдена по метке"));
    ASSERT_TRUE(said(mark, "списки: метка в теме переименована"));
    EXPECT_EQ(account_room(phone), own);
    EXPECT_EQ(room_id(*core), own);
    EXPECT_TRUE(eventually([&] { return view(*core)["live"] == true; }));
}

// The account data names a room the sync has not brought: said once, however many passes; an invitation
// to it is accepted and the room is then found.
TEST_F(ListsLive, ARecordedRoomIsAwaitedAndAnInvitationToItAccepted) {
    auto me = ts::register_user("la");
    auto friend_account = ts::register_user("laf");
    auto core = sign_in(me);
    ts::Peer phone("la-phone");
    phone_login(phone, me);
    ts::Peer other("la-friend");
    other.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", friend_account.localpart},
                {"password", friend_account.password}});
    const std::string room = other.must({{"cmd", "create_room"}, {"encrypted", true}})["room_id"];
    const auto mark = test::journal_mark();
    phone.must({{"cmd", "set_account_data"}, {"type", program_type}, {"content", {{"room", room}}}});
    ASSERT_TRUE(said(mark, "списки: комната в аккаунте есть, синхронизация её ещё не принесла"));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(lines_with(mark, "синхронизация её ещё не принесла"), 1u);
    EXPECT_EQ(room_id(*core), room) << "the recorded room is kept out of the chats from the start";
    EXPECT_EQ(view(*core)["live"], false);

    other.must({{"cmd", "invite"}, {"room", room}, {"user", me.user_id}});
    ASSERT_TRUE(said(mark, "списки: комната найдена"));
    EXPECT_EQ(membership(*core, room), matrix::room::Membership::join);
    EXPECT_EQ(lines_with(mark, "синхронизация её ещё не принесла"), 1u);
    ASSERT_TRUE(eventually([&] { return view(*core)["live"] == true; }));
}

// A post the room refuses: said as an error, the list stays pending, and it goes once the room lets it.
TEST_F(ListsLive, ARefusedPostStaysPendingAndGoesOnceTheRoomAllowsIt) {
    auto me = ts::register_user("lf");
    auto friend_account = ts::register_user("lff");
    auto core = sign_in(me);
    ts::Peer phone("lf-phone");
    phone_login(phone, me);
    ts::Peer other("lf-friend");
    other.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", friend_account.localpart},
                {"password", friend_account.password}});
    const std::string room =
        other.must({{"cmd", "create_room"}, {"invite", {me.user_id}}, {"encrypted", true}})["room_id"];
    auto speak = [&](int level) {
        other.must({{"cmd", "send_state"}, {"room", room}, {"type", "m.room.power_levels"},
                    {"content", {{"users", {{friend_account.user_id, 100}}}, {"events_default", level}}}});
    };
    speak(50);
    auto mark = test::journal_mark();
    phone.must({{"cmd", "set_account_data"}, {"type", program_type}, {"content", {{"room", room}}}});
    ASSERT_TRUE(said(mark, "списки: комната найдена"));
    ASSERT_TRUE(eventually([&] { return view(*core)["live"] == true; }));

    act(*core, "shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    ASSERT_TRUE(said(mark, "списки: shop, снимок не ушёл: "));
    EXPECT_TRUE(has_need(*core));
    EXPECT_EQ(lines_with(mark, "снимок ушёл"), 0u);
    EXPECT_EQ(lines_with(mark, "списки: tasks, снимок"), 0u) << "a kind that is not pending is not posted";

    speak(0);
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 1"));
    const json snap = other.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                                  {"sender", me.user_id}, {"timeout_ms", 60000}});
    EXPECT_EQ(names(snap["event"]["content"][program_type]["items"]), std::set<std::string>{"Хлеб"});
    EXPECT_TRUE(eventually([&] { return !has_need(*core); }));
}

// The phone records a room of its own after drelt adopted one: drelt moves there, leaves its room, and
// both end with the same lists there.
TEST_F(ListsLive, APhoneRoomRecordedLaterWinsAndBothListsMeetThere) {
    auto me = ts::register_user("lm");
    auto core = sign_in(me);
    ts::Peer phone("lm-phone");
    phone_login(phone, me);
    auto mark = test::journal_mark();
    act(*core, "shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 1"));
    const std::string mine = *room_id(*core);

    const std::string theirs = phone.must({{"cmd", "create_room"}, {"topic", program_type}, {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "send_event"}, {"room", theirs}, {"type", "m.room.message"},
                {"content", phone_snapshot("shop", json::array({phone_item("p1", "Молоко", 1000)}))}});
    mark = test::journal_mark();
    phone.must({{"cmd", "set_account_data"}, {"type", program_type}, {"content", {{"room", theirs}}}});
    ASSERT_TRUE(said(mark, "списки: в аккаунте другая комната, переход"));
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 2"));
    EXPECT_EQ(room_id(*core), theirs);
    EXPECT_EQ(names(view(*core)["shop"]), (std::set<std::string>{"Хлеб", "Молоко"}));
    phone.must({{"cmd", "wait_event"}, {"room", mine}, {"type", "m.room.member"}, {"state_key", me.user_id},
                {"content", {{"membership", "leave"}}}, {"timeout_ms", 60000}});
    ASSERT_TRUE(eventually([&] { return !drelt_snapshots(phone, theirs).empty(); }));
    const json newest = drelt_snapshots(phone, theirs).back()["content"][program_type];
    EXPECT_EQ(names(newest["items"]), names(view(*core)["shop"]));
    // Its first cycle there said "lists" once more, with the merged lists.
    EXPECT_TRUE(eventually([&] { return lists_event_with("Молоко"); }));
}

// drelt and the phone make a room at the same moment; the phone follows the script of the lists room
// discovery (make, record, read back, follow the account data). They settle in one room with both lists.
TEST_F(ListsLive, TwoDevicesCreatingAtOnceSettleInOneRoom) {
    auto me = ts::register_user("lr");
    auto core = sign_in(me);
    ts::Peer phone("lr-phone");
    phone_login(phone, me);
    act(*core, "shop", {{"op", "add_shop"}, {"name", "хлеб"}});  // drelt starts making its room now
    std::string room = phone.must({{"cmd", "create_room"}, {"topic", program_type}, {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "set_account_data"}, {"type", program_type}, {"content", {{"room", room}}}});
    const json items = json::array({phone_item("p1", "Молоко", 1000)});
    auto settle_phone = [&] {
        // Read back, then follow the account data until it stands still; post the phone's list where it lands.
        std::string posted_in;
        for (int stable = 0; stable < 8;) {
            const json named = account_room(phone);
            if (named.is_string() && named.get<std::string>() != room) {
                phone.call({{"cmd", "leave"}, {"room", room}});
                room = named.get<std::string>();
                stable = 0;
            } else {
                ++stable;
            }
            if (posted_in != room) {
                phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                            {"content", phone_snapshot("shop", items)}});
                posted_in = room;
            }
            std::this_thread::sleep_for(500ms);
        }
    };
    settle_phone();
    ASSERT_TRUE(eventually([&] { return room_id(*core) == room && view(*core)["live"] == true; }));
    ASSERT_TRUE(eventually([&] { return names(view(*core)["shop"]) == std::set<std::string>{"Хлеб", "Молоко"}; }));
    ASSERT_TRUE(eventually([&] {
        auto snaps = drelt_snapshots(phone, room);
        return !snaps.empty() && names(snaps.back()["content"][program_type]["items"]) ==
                                     std::set<std::string>{"Хлеб", "Молоко"};
    }));
    EXPECT_EQ(account_room(phone), room);
}

// After a restart the room's snapshots still count: the lists that equal the newest are not posted again.
TEST_F(ListsLive, ARestartPostsNothingTheRoomAlreadyHolds) {
    auto me = ts::register_user("ls");
    auto core = sign_in(me);
    auto mark = test::journal_mark();
    act(*core, "shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    act(*core, "tasks", {{"op", "add_task"}, {"text", "позвонить"}});
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 1"));
    ASSERT_TRUE(said(mark, "списки: tasks, снимок ушёл, пунктов 1"));
    std::this_thread::sleep_for(1s);  // the posts came back through the timeline
    stop(core);
    {
        std::lock_guard lk(events_m_);
        events_.clear();
    }

    mark = test::journal_mark();
    auto again = new_core();
    run(lib::start(again));
    ASSERT_TRUE(said(mark, "сессия восстановлена"));
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : lists_events())
            if (e["live"] == true && names(e["shop"]) == std::set<std::string>{"Хлеб"}) return true;
        return false;
    }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(lines_with(mark, "снимок ушёл"), 0u) << "the restart posted lists the room already held";
    EXPECT_FALSE(has_need(*again));
}

// One account's lists never reach another's room: a second account signed in on the same data folder
// starts with empty lists; the first run's task ends once it is replaced.
TEST_F(ListsLive, ASecondAccountOnTheSameDataFolderStartsWithEmptyLists) {
    auto first = ts::register_user("l1");
    auto second = ts::register_user("l2");
    auto core = sign_in(first);
    auto mark = test::journal_mark();
    act(*core, "shop", {{"op", "add_shop"}, {"name", "хлеб"}});
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 1"));
    mark = test::journal_mark();
    stop(core);
    EXPECT_TRUE(said(mark, "списки прежнего входа остановлены", 10s));
    lib::secret_delete(lib::session_entry);
    lib::secret_delete(lib::db_key_entry);

    mark = test::journal_mark();
    auto next = sign_in(second);
    ASSERT_TRUE(said(mark, "списки: вошёл другой пользователь, списки начаты пустыми"));
    EXPECT_EQ(view(*next)["shop"], json::array());
    EXPECT_EQ(room_id(*next), std::nullopt);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(lines_with(mark, "списки: комната заведена"), 0u) << "nothing of the second account's to post";

    ts::Peer phone("l2-phone");
    phone_login(phone, second);
    act(*next, "shop", {{"op", "add_shop"}, {"name", "соль"}});
    ASSERT_TRUE(said(mark, "списки: shop, снимок ушёл, пунктов 1"));
    const std::string room = *room_id(*next);
    const json snap = phone.must({{"cmd", "wait_event"}, {"room", room}, {"type", "m.room.message"},
                                  {"content", {{program_type, {{"kind", "shop"}}}}}, {"timeout_ms", 60000}});
    EXPECT_EQ(names(snap["event"]["content"][program_type]["items"]), std::set<std::string>{"Соль"});
}

}  // namespace
}  // namespace drelt::core::lists
