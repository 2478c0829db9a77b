// Incoming rings without the homeserver: the ring time and the date header, the server clock from a local
// listener, the ring decision and the watch of late notifications over an in-memory world.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/ring.hpp"
#include "../support.hpp"

namespace drelt::core::call {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

// The mark is a place in the journal taken before the step under test, so lines from earlier cases
// do not count.
bool has_line(std::size_t mark, const std::string& text) {
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find(text) != std::string::npos) return true;
    return false;
}
// Needed where a line must come exactly once; has_line stops at the first hit.
int count_lines(std::size_t mark, const std::string& text) {
    int n = 0;
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// --- the ring time ---------------------------------------------------------------------------------------

TEST(RingTime, Spans) {
    // The end is the sender's stamp plus the lifetime, held between 90 s and 180 s after the
    // server's stamp. A sender's stamp more than 20 s ahead of the server's is replaced by the
    // server's.
    struct Case {
        const char* name;
        std::uint64_t sent, sender_ts, lifetime, end;
    };
    // The first case ends at t + 15 s and is raised to t + 90 s. At 25 s ahead the sender's stamp
    // would give t + 145 s, so t + 120 s shows that the server's was used. At exactly 20 s ahead
    // the server's stamp would give t + 100 s, so t + 120 s shows that the sender's still counts.
    // Near the top of 64 bits the sums stop at the maximum and do not wrap to a small time, which
    // would end the ring at once.
    const std::uint64_t t = 1'700'000'000'000;
    const std::vector<Case> cases = {
        {"sender 15 s behind, lifetime 30 s: raised to 90 s", t, t - 15'000, 30'000, t + 90'000},
        {"sender 25 s ahead: the server's stamp counts", t, t + 25'000, 120'000, t + 120'000},
        {"sender 20 s ahead exactly: still the sender's", t, t + 20'000, 100'000, t + 120'000},
        {"lifetime 600 s: capped at 180 s", t, t, 600'000, t + 180'000},
        {"lifetime 0", t, t, 0, t + 90'000},
        {"expiry beyond 2^53: capped, then the span cap", t, t, UINT64_MAX, t + 180'000},
        {"sender_ts beyond 2^64 with lifetime: sum saturates", UINT64_MAX - 10, UINT64_MAX - 5, 100, UINT64_MAX},
        {"sent at 0", 0, 0, 100'000, 100'000},
    };
    for (const auto& c : cases) EXPECT_EQ(ring_end(c.sent, c.sender_ts, c.lifetime), c.end) << c.name;
}

TEST(RingTime, DateHeaders) {
    // In milliseconds, as ring_end takes its times; the header itself carries whole seconds.
    const std::uint64_t nov94 = 784111777000;  // 1994-11-06 08:49:37 UTC
    struct Case {
        const char* text;
        std::optional<std::uint64_t> ms;
    };
    // Fields are split on white space, the first one and those after the time are ignored, and
    // numbers may carry a sign. In the time, parts that are no numbers are skipped and exactly
    // three must remain: 08:49:xx:37 passes, 08:49 and 1:2:3:4 do not. Day and year must be
    // numbers throughout, and the month is matched by exact letters. A moment before 1970 gives
    // nothing, as the result is unsigned. The largest signed 64-bit count of milliseconds falls in
    // August 292278994, so November of that year is already past it.
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov94},
        {"  Sun,\t06  Nov 1994   08:49:37   GMT  extra", nov94},
        {"Sun, 06 Nov 1994 08:49:37", nov94},
        {"x +06 Nov +1994 08:49:37", nov94},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},
        {"Thu, 31 Feb 1994 00:00:00 GMT", 762652800000},  // counts on into 3 March
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
        {"Thu, 01 Jan 1970 -1:00:00 GMT", std::nullopt},
        {"Sat, 29 Feb 2000 12:00:00 GMT", 951825600000},
        {"Sun, 06 Nov 1994 08:49:xx:37 GMT", nov94},
        {"Sun, 06 Nov 1994 08::49:37 GMT", nov94},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 1:2:3:4 GMT", std::nullopt},
        {"Sun, 6x Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 19a4 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994", std::nullopt},
        {"", std::nullopt},
        // A year far past what 64 bits of milliseconds hold, or past 64 bits itself, gives nothing.
        {"Sun, 06 Nov 292278994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 9223372036854775807 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", std::nullopt},
        {"Sun, 9223372036854775807 Nov 1994 9223372036854775807:0:0 GMT", std::nullopt},
        {"Sun, 06 Nov -9223372036854775808 08:49:37 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_date_header(c.text), c.ms) << c.text;
    // The header cuts off the fraction of a second, so the middle of that second is taken, hence
    // 500. The local time is the middle between sending and receiving.
    EXPECT_EQ(clock_offset(nov94, nov94, nov94), 500);
    // (4000 + 5001) / 2 is 4500 in whole numbers, so the offset is 10500 - 4500 = 6000 ms: the
    // server is 6 s ahead.
    EXPECT_EQ(clock_offset(10'000, 4'000, 5'001), 10'000 + 500 - 4'500);
}

// A listener on 127.0.0.1 that answers every request once with the given head, then closes.
class OneAnswer {
public:
    // The address is left with port 0, so the system picks a free port, and getsockname reads back
    // which one. Listening begins before the thread does, so a client that connects before accept
    // is reached waits in the queue and is not refused.
    explicit OneAnswer(std::string head) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this, head = std::move(head)] {
            // Fails when the destructor shuts the socket down with no client having come; the
            // thread then just ends.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[1024];
            // A request head ends with an empty line and may arrive in several pieces, so reading
            // goes on until that line is in. A client that closes early ends the loop too.
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            // Kept before the answer goes out, so it is in place by the time the client has its
            // response.
            request_ = got;
            (void)!::write(c, head.data(), head.size());
            ::close(c);
        });
    }
    // Shutting the socket down wakes an accept that still waits, as in a test where nobody
    // connects; without that the join would hang. The join comes before the members go, as the
    // thread writes to request_.
    ~OneAnswer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& request() const { return request_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

// The client has no session, only the address of the homeserver, which is enough for the clock
// request.
std::shared_ptr<matrix::Client> client_for(asio::io_context& io, const std::string& url) {
    matrix::ClientConfig config;
    config.homeserver = url;
    auto made = matrix::Client::create(io.get_executor(), config);
    EXPECT_TRUE(made);
    return *made;
}

// The three steps share the measured offset, so their order counts: the first sets it, the second
// must leave it alone, the third clears it before it begins.
TEST(ServerClock, FromADateOfA404AndFromNone) {
    asio::io_context io;
    ring_timing().head_timeout = std::chrono::milliseconds(3'000);
    // The computer's clock stands still at the header's time, so the request seems to take no time
    // and the offset is exactly the added half second.
    ring_timing().now_ms = [] { return std::int64_t(784111777000); };
    set_server_clock(std::nullopt);
    {
        // A 404 has a date as well, so the status of the answer does not matter for the clock.
        OneAnswer server("HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n");
        auto client = client_for(io, server.url());
        // Sent at the server's 08:49:37 with 30 s: the ring ends 90 s on.
        const auto left = test::run(io, ring_time_left(*client, 784111777000, 784111777000, 30'000));
        EXPECT_EQ(server_clock(), 500);
        // The server's clock reads 500 ms past the moment of sending and the ring ends 90000 ms
        // after it, so 89500 ms are left.
        EXPECT_EQ(left, 90'000u - 500u);
        EXPECT_TRUE(server.request().starts_with("HEAD /_matrix/client/versions ")) << server.request();
        // The time is asked for without a token, as it is no matter of the account.
        EXPECT_EQ(server.request().find("Authorization"), std::string::npos);
    }
    // A header in lower-case month: the error line, and the last good offset stays.
    {
        OneAnswer server("HTTP/1.1 200 OK\r\nDate: Sun, 06 nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");
        const auto mark = test::journal_mark();
        test::run(io, measure_server_clock(*client_for(io, server.url())));
        EXPECT_TRUE(has_line(mark, "часы сервера не узнал"));
        // Still the offset from the first step: a failed measurement keeps the old one, which is
        // closer than none.
        EXPECT_EQ(server_clock(), 500);
    }
    // Nobody listening and nothing measured yet: this computer's clock.
    {
        set_server_clock(std::nullopt);
        int port = 0;
        {
            // Opened only to learn a port and closed again at once, so that a connection to it
            // finds nobody.
            OneAnswer closed("");
            port = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
        }
        const auto mark = test::journal_mark();
        auto client = client_for(io, "http://127.0.0.1:" + std::to_string(port));
        const auto left = test::run(io, ring_time_left(*client, 784111777000, 784111777000, 30'000));
        EXPECT_TRUE(has_line(mark, "часы сервера не узнал"));
        EXPECT_FALSE(server_clock());
        // With no offset the frozen local clock is used as it is, so the full 90 s are left and
        // not 89.5.
        EXPECT_EQ(left, 90'000u);
    }
    // The timing is shared by the whole program, so the real clock is put back for the tests that
    // follow.
    ring_timing().now_ms = nullptr;
}

// --- the ring decision -------------------------------------------------------------------------------------

constexpr std::uint64_t t0 = 1'700'000'000'000;

// The sender's and the server's stamp are the same, so clock differences play no part unless a
// test brings them in. Fields in extra are merged into the content last and replace those of the
// same name.
json notification(std::string id, std::string sender = "@caller:hs", std::uint64_t sent = t0,
                  std::string type = "ring", json extra = json::object()) {
    json content = {{"notification_type", type}, {"sender_ts", sent}, {"lifetime", 30'000}};
    content.update(extra);
    return {{"type", rtc_notification_type}, {"event_id", id}, {"sender", sender},
            {"origin_server_ts", sent},      {"content", content}};
}

// What a rule may ask for is a plain field that a test sets, and what it emits is collected. The
// defaults describe an unmuted direct chat with no privacy setting, where a ring goes through, so
// a test sets only what it is about.
struct World final : RingSources {
    std::string me = "@me:hs";
    bool is_direct = true;
    std::optional<std::string> name;
    std::uint64_t left = 60'000;
    json mute, contacts;
    Result<json, std::string> privacy_obj = json::object();
    std::optional<std::string> profile;
    CoreSnapshot snap;
    std::vector<ordered_json> emitted;
    // Counted because some answers must not even be asked for, such as the profile name when an
    // alias is known.
    int profile_asks = 0, privacy_asks = 0;

    std::string own_user() override { return me; }
    bool direct() override { return is_direct; }
    std::optional<std::string> room_name() override { return name; }
    // The arguments are ignored; how the time is worked out has its own tests above.
    asio::awaitable<std::uint64_t> time_left(std::uint64_t, std::uint64_t, std::uint64_t) override { co_return left; }
    asio::awaitable<json> account_json(std::string kind) override {
        // A kind other than these two reads as null, the same as account data that was not set.
        co_return kind == mute_kind ? mute : kind == contacts_kind ? contacts : json();
    }
    asio::awaitable<Result<json, std::string>> privacy() override {
        ++privacy_asks;
        co_return privacy_obj;
    }
    asio::awaitable<std::optional<std::string>> profile_name(std::string) override {
        ++profile_asks;
        co_return profile;
    }
    CoreSnapshot state() override { return snap; }
    void emit(const ordered_json& c) override { emitted.push_back(c); }
};

// real is set only for a chat that the user has renamed: name then holds the alias and real the
// person's own name.
RoomRow row(std::string id, std::string name, bool dm, std::optional<std::string> peer = {},
            std::optional<std::string> real = {}) {
    RoomRow r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.dm = dm;
    r.peer = std::move(peer);
    r.real = std::move(real);
    return r;
}

// Without a Handled from outside, each call starts with an empty memory, so the same event id can
// be used again in another case. The local one lives long enough because run returns only when the
// decision is made.
void decide(World& w, json event, std::uint64_t started = 0, Handled* handled = nullptr, std::string room = "!r:hs") {
    Handled own;
    test::run(decide_ring(w, std::move(room), std::move(event), started, handled ? *handled : own));
}

// The remembered ids live in Handled and not in the World, so one Handled is passed to all the
// calls here.
TEST(RingDecision, OwnRepeatsAndTheLast64) {
    World w;
    Handled handled;
    decide(w, notification("$own", "@me:hs"), 0, &handled);
    EXPECT_TRUE(w.emitted.empty()) << "one's own notification";
    decide(w, notification("$a"), 0, &handled);
    decide(w, notification("$a"), 0, &handled);
    ASSERT_EQ(w.emitted.size(), 1u) << "the same notification twice";
    // Compared as text, because the order of the fields is part of what is checked; ordered_json
    // keeps them as they were added.
    EXPECT_EQ(w.emitted[0].dump(),
              R"({"room":"!r:hs","event":"$a","title":"Звонок","video":false,"ring":true,"left":60000})");
    // "$a" and these 63 make 64, so "$a" is the oldest one still remembered, and its repeat stays
    // silent.
    for (int i = 0; i < 63; ++i) decide(w, notification("$n" + std::to_string(i)), 0, &handled);
    decide(w, notification("$a"), 0, &handled);
    EXPECT_EQ(w.emitted.size(), 64u) << "still among the last 64";
    // The 65th id pushes "$a" out, so it rings again: 64 + 1 + 1 = 66. The repeat just before did
    // not renew its place, or "$n0" would have gone in its stead.
    decide(w, notification("$n63"), 0, &handled);
    decide(w, notification("$a"), 0, &handled);
    EXPECT_EQ(w.emitted.size(), 66u) << "forgotten after 64 more";
}

// Left out one at a time, so each field is shown to be needed by itself. Nothing is emitted
// throughout, so one World serves for all of them.
TEST(RingDecision, UnreadableNotifications) {
    World w;
    for (const char* drop : {"event_id", "sender", "origin_server_ts", "content"}) {
        json n = notification("$x");
        n.erase(drop);
        const auto mark = test::journal_mark();
        decide(w, n);
        EXPECT_TRUE(has_line(mark, "уведомление о звонке не разобралось: ")) << drop;
    }
    for (const char* drop : {"notification_type", "sender_ts", "lifetime"}) {
        json n = notification("$x");
        n["content"].erase(drop);
        decide(w, n);
    }
    json negative = notification("$x");
    // The lifetime is an unsigned number; read carelessly, -5 would turn into a huge one and ring
    // for the longest span.
    negative["content"]["lifetime"] = -5;
    decide(w, negative);
    EXPECT_TRUE(w.emitted.empty());
}

// A notification is dropped only when both hold: it was sent before the start and less than 2 s of
// ringing are left. The start is measured by the computer and the sending by the server, so the
// offset is added to the start before they are compared.
TEST(RingDecision, TimeBeforeTheStartAndTheServerClock) {
    set_server_clock(std::nullopt);
    struct Case {
        const char* name;
        std::uint64_t left, sent, started;
        std::optional<std::int64_t> offset;
        bool emitted;
    };
    // Fourth case: the start is t0 + 600 s on the computer and t0 on the server, and sending at t0
    // + 5 s is after it, so it passes even with 0 left. Fifth: the start is again t0 on the
    // server, and sending at t0 - 5 s is before it.
    const std::vector<Case> cases = {
        {"over before the start", 1'999, t0, t0 + 1, std::nullopt, false},
        {"before the start, still ringing", 2'000, t0, t0 + 1, std::nullopt, true},
        {"after the start with little left", 1'999, t0, t0, std::nullopt, true},
        // This computer 10 minutes ahead: the start on the server's clock is 10 minutes earlier.
        {"computer ahead: sent after the start on the server's clock", 0, t0 + 5'000, t0 + 600'000, -600'000, true},
        {"computer behind: sent before the start on the server's clock", 0, t0 - 5'000, t0 - 600'000, 600'000, false},
    };
    for (const auto& c : cases) {
        World w;
        w.left = c.left;
        set_server_clock(c.offset);
        const auto mark = test::journal_mark();
        decide(w, notification("$t", "@caller:hs", c.sent), c.started);
        EXPECT_EQ(w.emitted.size(), c.emitted ? 1u : 0u) << c.name;
        EXPECT_EQ(has_line(mark, "уведомление о звонке до запуска — молчу"), !c.emitted) << c.name;
        if (c.emitted) {
            EXPECT_EQ(w.emitted[0]["left"], c.left) << c.name;
        }
    }
    // The offset is shared by the whole program, and the last case left one behind.
    set_server_clock(std::nullopt);
    World w;
    w.left = 1'999;
    const auto mark = test::journal_mark();
    decide(w, notification("$s"), t0);
    // 1999 ms are shown as 1 s: the fraction is cut, not rounded.
    EXPECT_TRUE(has_line(mark, "входящий звонок: мне, голос, звонит 1 с"));
}

// Muting silences only the plain notice of a call in a group. A ring goes through, and so does a
// notice that mentions the room or the user; muting has no effect in a direct chat.
TEST(RingDecision, MutedGroupsAndMentions) {
    struct Case {
        const char* name;
        bool direct;
        std::string type;
        json extra;
        bool emitted;
    };
    const std::vector<Case> cases = {
        {"muted group, started-call notice", false, "notification", json::object(), false},
        {"muted group, the room mentioned", false, "notification", {{"m.mentions", {{"room", true}}}}, true},
        {"muted group, the user mentioned", false, "notification", {{"m.mentions", {{"user_ids", {"@me:hs"}}}}}, true},
        {"muted group, another user mentioned", false, "notification", {{"m.mentions", {{"user_ids", {"@x:hs"}}}}},
         false},
        {"muted group, a ring", false, "ring", json::object(), true},
        {"muted direct chat", true, "notification", json::object(), true},
    };
    for (const auto& c : cases) {
        World w;
        w.is_direct = c.direct;
        // The room stands second, so the whole list has to be searched.
        w.mute = {{"rooms", {"!other:hs", "!r:hs"}}};
        const auto mark = test::journal_mark();
        decide(w, notification("$m", "@caller:hs", t0, c.type, c.extra));
        EXPECT_EQ(w.emitted.size(), c.emitted ? 1u : 0u) << c.name;
        EXPECT_EQ(has_line(mark, "звонок в группе без уведомлений — молчу"), !c.emitted) << c.name;
        if (c.emitted) {
            // The notice and the ring are emitted alike and differ only in this flag.
            EXPECT_EQ(w.emitted[0]["ring"], c.type == "ring") << c.name;
        }
    }
    World unmuted;
    unmuted.is_direct = false;
    // The room's id is there, but as a text and not in a list; data of the wrong shape must not
    // silence a call.
    unmuted.mute = {{"rooms", "!r:hs"}};
    decide(unmuted, notification("$m", "@caller:hs", t0, "notification"));
    EXPECT_EQ(unmuted.emitted.size(), 1u) << "rooms not a list: nothing muted";
}

// A direct chat takes its title from the alias, then the caller's profile, then the row, then the
// room's name. A group takes the row, then the room's name, and does not ask for a profile. With
// none of these the plain word for a call is used.
TEST(RingDecision, Titles) {
    struct Case {
        const char* name;
        bool direct;
        std::vector<RoomRow> rows;
        std::optional<std::string> profile, room_name;
        std::string title;
        int profile_asks;
    };
    const std::vector<Case> cases = {
        {"direct with an alias", true, {row("!r:hs", "Мама", true, "@caller:hs", "Анна")}, "Анна П.", {}, "Мама", 0},
        {"direct, profile name", true, {row("!r:hs", "Анна", true, "@caller:hs")}, "Анна П.", {}, "Анна П.", 1},
        {"direct, no profile: the row", true, {row("!r:hs", "Анна", true, "@caller:hs")}, {}, "Room", "Анна", 1},
        {"direct, no row, no profile: the room", true, {}, {}, "Room", "Room", 1},
        {"group: the row", false, {row("!r:hs", "Семья", false)}, "Анна П.", "Room", "Семья", 0},
        {"group unknown: the room", false, {row("!x:hs", "Другая", false)}, {}, "Room", "Room", 0},
        {"nothing at all", false, {}, {}, {}, "Звонок", 0},
    };
    for (const auto& c : cases) {
        World w;
        w.is_direct = c.direct;
        w.snap.rooms = c.rows;
        w.profile = c.profile;
        w.name = c.room_name;
        decide(w, notification("$t"));
        ASSERT_EQ(w.emitted.size(), 1u) << c.name;
        EXPECT_EQ(w.emitted[0]["title"], c.title) << c.name;
        // An alias settles the title without a request; in the other direct cases the profile is
        // asked for once, even when it has no name to give.
        EXPECT_EQ(w.profile_asks, c.profile_asks) << c.name;
    }
}

// A barred caller is not dropped: the event is still emitted, with a mark that turns it into a
// missed call. Only "none" and "contacts" can bar; an unknown value or an unreadable setting lets
// the call ring, so that a failed read does not cost a call.
TEST(RingDecision, CallsPrivacy) {
    struct Case {
        const char* name;
        Result<json, std::string> privacy;
        json contacts;
        std::vector<RoomRow> rows;
        std::string type;
        bool barred;
    };
    // A caller counts as a contact through another direct chat with them.
    const auto rows_other_dm = std::vector<RoomRow>{row("!r:hs", "A", true, "@caller:hs"),
                                                    row("!dm:hs", "A", true, "@caller:hs")};
    // The room that rings does not count, or having written once would make anyone a contact; nor
    // does a group, even one with the caller as its peer. The case that uses these rows also has
    // "users" as a text and not a list, which counts as no contacts.
    const auto rows_this_dm = std::vector<RoomRow>{row("!r:hs", "A", true, "@caller:hs"),
                                                   row("!g:hs", "group", false, "@caller:hs")};
    const std::vector<Case> cases = {
        {"absent", json::object(), {}, {}, "ring", false},
        {"all", json{{"calls", "all"}}, {}, {}, "ring", false},
        {"another text", json{{"calls", "friends"}}, {}, {}, "ring", false},
        {"not a text", json{{"calls", 3}}, {}, {}, "ring", false},
        {"none", json{{"calls", "none"}}, {}, {}, "ring", true},
        {"none, not a ring", json{{"calls", "none"}}, {}, {}, "notification", false},
        {"contacts, in the list", json{{"calls", "contacts"}}, {{"users", {"@x:hs", "@caller:hs"}}}, {}, "ring", false},
        {"contacts, another direct chat", json{{"calls", "contacts"}}, {}, rows_other_dm, "ring", false},
        {"contacts, only this direct chat", json{{"calls", "contacts"}}, {{"users", "@caller:hs"}}, rows_this_dm, "ring",
         true},
        {"unreadable", fail(std::string("Не прочиталось — попробуй позже.")), {}, {}, "ring", false},
    };
    for (const auto& c : cases) {
        World w;
        w.privacy_obj = c.privacy;
        w.contacts = c.contacts;
        w.snap.rooms = c.rows;
        const auto mark = test::journal_mark();
        decide(w, notification("$p", "@caller:hs", t0, c.type));
        ASSERT_EQ(w.emitted.size(), 1u) << c.name;
        // The key is left out when the caller may ring, not set to false.
        EXPECT_EQ(w.emitted[0].contains("barred"), c.barred) << c.name;
        if (c.barred) {
            EXPECT_EQ(w.emitted[0]["barred"], true) << c.name;
        }
        EXPECT_EQ(has_line(mark, "входящий звонок: звонить мне ему нельзя — пропущенный"), c.barred) << c.name;
        // The setting concerns ringing only, so for a plain notice it is not even read.
        EXPECT_EQ(w.privacy_asks, c.type == "ring" ? 1 : 0) << c.name;
    }
}

// Video comes from the intent inside the content; the other tests leave it out and get a voice
// call.
TEST(RingDecision, VideoAndTheJournalLine) {
    World w;
    w.is_direct = false;
    w.left = 89'999;
    const auto mark = test::journal_mark();
    decide(w, notification("$v", "@caller:hs", t0, "notification", {{"m.call.intent", "video"}}));
    ASSERT_EQ(w.emitted.size(), 1u);
    EXPECT_EQ(w.emitted[0]["video"], true);
    EXPECT_EQ(w.emitted[0]["ring"], false);
    EXPECT_TRUE(has_line(mark, "входящий звонок: в группе, видео, звонит 89 с"));
}

// --- the watch of late notifications ----------------------------------------------------------------------

struct Feed final : WatchSources {
    // The reads and decisions are counted here, while what really rang stands in the world's
    // emitted list, so a test can tell a decision from a ring.
    World world;
    Handled handled;
    std::uint64_t now = t0;
    std::vector<std::chrono::milliseconds> slept;
    std::vector<Result<std::vector<json>, std::string>> pages;  // one per read, the last repeated
    int reads = 0, decided = 0;

    std::string own_user() override { return "@me:hs"; }
    asio::awaitable<std::uint64_t> server_now() override { co_return now; }
    // Notes the wait and returns without waiting, so the tests take no real time.
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        slept.push_back(d);
        // A turn for the other runs, as a real wait gives.
        for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    asio::awaitable<Result<std::vector<json>, std::string>> latest(std::string) override {
        // The counter is the index until it passes the end, then the last page stays: with one
        // page, reads 0, 1 and 2 all get it. With no pages set, a read succeeds and is empty.
        const auto& p = pages.empty() ? Result<std::vector<json>, std::string>(std::vector<json>{})
                                      : pages[std::min<std::size_t>(reads, pages.size() - 1)];
        ++reads;
        co_return p;
    }
    asio::awaitable<void> decide(std::string room, json event) override {
        ++decided;
        // The real decision runs, with a start of 0 so that nothing counts as sent before it, and
        // with the Feed's one Handled, which is what keeps repeated reads from ringing twice.
        auto deciding = decide_ring(world, std::move(room), std::move(event), 0, handled);
        co_await std::move(deciding);
    }
};

// Has no notification fields, so it can only start a watch or be ignored. Without ts the stamp is
// left out altogether.
json plain(std::string type, std::string sender, std::optional<std::uint64_t> ts) {
    json e = {{"type", type}, {"sender", sender}, {"event_id", "$e"}, {"content", json::object()}};
    if (ts) e["origin_server_ts"] = *ts;
    return e;
}

// A watch starts for an event that may stand for a call not readable yet: undecrypted or a member
// record, from someone else, and at most 5 minutes old. The feed is empty, so each watch makes all
// of its reads.
TEST(RingWatch, WhatStartsAWatch) {
    struct Case {
        const char* name;
        json event;
        int reads;
        const char* line;
    };
    // 300000 ms still pass and 300001 do not. A stamp in the future counts as fresh; subtracting
    // it unsigned would give a huge age and lose the event. A missing stamp reads as 0, which
    // makes the event far too old.
    const std::vector<Case> cases = {
        {"undecrypted from someone else", plain("m.room.encrypted", "@p:hs", t0 - 1'000), 3, "приём: не расшифровалось сразу"},
        {"a call-membership record", plain("org.matrix.msc3401.call.member", "@p:hs", t0), 3,
         "приём: запись участника звонка"},
        {"a stamp ahead of the clock", plain("m.room.encrypted", "@p:hs", t0 + 9'000), 3, "не расшифровалось сразу"},
        {"exactly 5 minutes old", plain("m.room.encrypted", "@p:hs", t0 - 300'000), 3, "не расшифровалось сразу"},
        {"older than 5 minutes", plain("m.room.encrypted", "@p:hs", t0 - 300'001), 0, nullptr},
        {"no stamp: as old as the clock", plain("m.room.encrypted", "@p:hs", std::nullopt), 0, nullptr},
        {"one's own", plain("m.room.encrypted", "@me:hs", t0), 0, nullptr},
        {"a text message", plain("m.room.message", "@p:hs", t0), 0, nullptr},
        {"a reaction", plain("m.reaction", "@p:hs", t0), 0, nullptr},
        {"no type", json{{"sender", "@p:hs"}, {"origin_server_ts", t0}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        Feed f;
        Watching watching;
        const auto mark = test::journal_mark();
        test::run(handle_rtc_notification(f, watching, "!r:hs", c.event));
        EXPECT_EQ(f.reads, c.reads) << c.name;
        if (c.line) {
            EXPECT_TRUE(has_line(mark, c.line)) << c.name;
        }
        if (c.reads) {
            // Shows that the watch took all its waits in the set order, one for each of the three
            // reads.
            EXPECT_EQ(f.slept, ring_timing().watch_delays) << c.name;
        }
    }
}

// A run is what one answer brought for a room, oldest first. Each readable notification is picked,
// but of the hidden events only the newest: one watch reads the room's latest events anyway, so
// more of them would bring nothing.
TEST(RingWatch, OnlyWhatCanRingOfARoomsRun) {
    const json note = notification("$n");
    const json hidden = plain("m.room.encrypted", "@p:hs", t0);
    const json member = plain("org.matrix.msc3401.call.member", "@p:hs", t0);
    const json own = plain("m.room.encrypted", "@me:hs", t0);
    const json text = plain("m.room.message", "@p:hs", t0);
    struct Case {
        const char* name;
        std::vector<json> run;
        std::vector<std::size_t> picked;
    };
    // In the fourth case the hidden ones are 1 and 2, so 2 is kept and stands between the
    // notifications 0 and 3. One's own hidden event is passed over and does not take the place of
    // the older one from someone else.
    const std::vector<Case> cases = {
        {"nothing that rings", {text, own, plain("m.reaction", "@p:hs", t0)}, {}},
        {"every notification", {note, text, note}, {0, 2}},
        {"of the hidden ones the newest", {hidden, hidden, member, text}, {2}},
        {"notifications around it kept in order", {note, hidden, hidden, note, text}, {0, 2, 3}},
        {"a hidden one after the last notification", {note, hidden}, {0, 1}},
        {"one's own hide nothing", {hidden, own}, {0}},
        {"an empty run", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<matrix::ReceivedEvent> events;
        for (const auto& e : c.run) events.push_back({e, std::nullopt});
        EXPECT_EQ(ring_candidates(events, "@me:hs"), c.picked) << c.name;
    }
    // A large first answer: a task for one event of thousands.
    std::vector<matrix::ReceivedEvent> answer(2'500, {hidden, std::nullopt});
    // Positions count from 0, so the newest of 2500 is 2499.
    EXPECT_EQ(ring_candidates(answer, "@me:hs"), std::vector<std::size_t>{2'499});
}

// A notification that is readable at once needs no watch, so nothing is read and the decision is
// made directly.
TEST(RingWatch, AReadableNotificationGoesStraightToTheRules) {
    Feed f;
    Watching watching;
    const auto mark = test::journal_mark();
    test::run(handle_rtc_notification(f, watching, "!r:hs", notification("$n")));
    EXPECT_EQ(f.reads, 0);
    EXPECT_EQ(f.world.emitted.size(), 1u);
    const auto lines = test::journal_lines_since(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("приём: уведомление о звонке"), std::string::npos);
}

TEST(RingWatch, OneWatchPerRoomAndEachNotificationOnce) {
    Feed f;
    Watching watching;
    // Newest first: a message, the late notification, another call's older one; every read sees them.
    f.pages = {std::vector<json>{plain("m.room.message", "@p:hs", t0), notification("$late"), notification("$old")}};
    // Both runs must share one context, or the second could not begin while the first is still
    // waiting.
    asio::io_context io;
    // The second undecrypted event 3 s later, while the first one's watch reads.
    auto both = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Started without being awaited, so that the second event can come in the middle of its
        // watch.
        asio::co_spawn(ex, handle_rtc_notification(f, watching, "!r:hs", plain("m.room.encrypted", "@p:hs", t0)), asio::detached);
        // Gives up the thread once, so that the first run begins and enters the room in watching
        // before the second one looks.
        co_await asio::post(ex, asio::use_awaitable);
        f.now += 3'000;
        auto second = handle_rtc_notification(f, watching, "!r:hs", plain("m.room.encrypted", "@p:hs", t0 + 3'000));
        co_await std::move(second);
    };
    test::run(io, both());
    EXPECT_EQ(f.reads, 3) << "one watch, three reads";
    // Three reads hand on two notifications each. The message between them is not decided on, or
    // it would be 9.
    EXPECT_EQ(f.decided, 6);
    ASSERT_EQ(f.world.emitted.size(), 2u) << "each notification rings once";
    // Emitted in the order of the page, the newest first.
    EXPECT_EQ(f.world.emitted[0]["event"], "$late");
    EXPECT_EQ(f.world.emitted[1]["event"], "$old");
    // Once the watch has ended, a new event starts a new one; another room has its own meanwhile.
    test::run(io, handle_rtc_notification(f, watching, "!r:hs", plain("m.room.encrypted", "@p:hs", t0 + 3'000)));
    // Three more reads: the room was taken out of watching when the first watch ended, or the new
    // event would have been swallowed.
    EXPECT_EQ(f.reads, 6);
}

TEST(RingWatch, AFailedReadCostsOnlyThatRead) {
    Feed f;
    Watching watching;
    // One page for each read: nothing yet, a failure, then the notification, so the ring can come
    // only from the read after the failure.
    f.pages = {std::vector<json>{}, fail(std::string("нет связи")), std::vector<json>{notification("$n")}};
    const auto mark = test::journal_mark();
    test::run(handle_rtc_notification(f, watching, "!r:hs", plain("m.room.encrypted", "@p:hs", t0)));
    EXPECT_EQ(f.reads, 3);
    // Exactly one line: the failed read is reported and is not repeated on the spot.
    EXPECT_EQ(count_lines(mark, "лента чата для звонка не пришла: нет связи"), 1);
    ASSERT_EQ(f.world.emitted.size(), 1u);
    EXPECT_EQ(f.world.emitted[0]["event"], "$n");
}

}  // namespace
}  // namespace drelt::core::call
