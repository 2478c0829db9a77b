#pragma once
// Incoming calls in the core: the ring time on the homeserver's clock, the ring decision that turns one
// call notification into a "call_in" report, the handler that finds notifications among the synced events
// (also late ones, by reading the room's latest messages), and the wait that follows one ring to its end.
//
// Locks: the server clock, a handler's list of handled notifications and its set of watched rooms are each
// behind a lock of their own, held for one check-and-update only, never across a wait and never together.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/decryption.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::call {

// Every clock, wait and age of the ring; tests move them.
struct RingTiming {
    // This computer's clock in milliseconds since 1970; empty: the system clock.
    std::function<std::int64_t()> now_ms;
    std::chrono::milliseconds head_timeout{3'000};
    std::chrono::milliseconds profile_timeout{2'000};
    std::uint64_t watch_max_age = 300'000;
    std::vector<std::chrono::milliseconds> watch_delays{std::chrono::milliseconds(700),
                                                        std::chrono::milliseconds(2'000),
                                                        std::chrono::milliseconds(5'000)};
    // The ring's timer for so many milliseconds left; empty: exactly that long.
    std::function<std::chrono::milliseconds(std::uint64_t left)> ring_timer;
};
RingTiming& ring_timing();

// This computer's clock, 0 before 1970.
std::uint64_t local_now();

// --- ring time and the server clock ------------------------------------------------------------------

// When the ring ends on the homeserver's clock: between 90 s and 180 s after the server got the notification.
std::uint64_t ring_end(std::uint64_t sent, std::uint64_t sender_ts, std::uint64_t lifetime);
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in milliseconds since 1970; none when unreadable,
// before 1970 or beyond 64 bits.
std::optional<std::uint64_t> parse_date_header(std::string_view text);
// The offset to add to this computer's clock, from a date read between two readings of it.
std::int64_t clock_offset(std::uint64_t date, std::uint64_t before, std::uint64_t after);

// The process-wide offset of the last good measurement.
std::optional<std::int64_t> server_clock();
void set_server_clock(std::optional<std::int64_t> offset);
// One measurement by a HEAD of the homeserver's versions; a failure leaves the offset and journals.
boost::asio::awaitable<void> measure_server_clock(matrix::Client& client);
// This computer's clock moved by the offset (unchanged without one).
std::uint64_t server_now();
std::uint64_t on_server_clock(std::uint64_t local);
// server_now, measuring first while no offset is known.
boost::asio::awaitable<std::uint64_t> measured_server_now(matrix::Client& client);
// Milliseconds the notification may still ring, after one measurement.
boost::asio::awaitable<std::uint64_t> ring_time_left(matrix::Client& client, std::uint64_t sent,
                                                     std::uint64_t sender_ts, std::uint64_t lifetime);

// --- the ring decision ---------------------------------------------------------------------------------

inline constexpr const char* rtc_notification_type = "org.matrix.msc4075.rtc.notification";
using group::contacts_kind;
using group::mute_kind;
inline constexpr std::size_t handled_kept = 64;

struct RingNotification {
    std::string event_id;
    std::string sender;
    std::uint64_t sent = 0;
    bool ring = false;
    bool video = false;
    std::uint64_t sender_ts = 0;
    std::uint64_t lifetime = 0;
    bool mentioned = false;
};
// The event as a call notification; the cause when a required member is missing or mistyped.
Result<RingNotification, std::string> parse_notification(const nlohmann::json& event, std::string_view own_user);

// Event ids already taken to the ring rules, oldest first; answers whether the id is new (and keeps it).
class Handled {
public:
    bool take(const std::string& event_id);

private:
    std::mutex m_;
    std::deque<std::string> ids_;
};

// What the decision reads of the world: the real one is the session's client and the core.
class RingSources {
public:
    virtual ~RingSources() = default;
    virtual std::string own_user() = 0;
    virtual bool direct() = 0;
    virtual std::optional<std::string> room_name() = 0;
    // Measures the server clock once; answers the ring time left.
    virtual boost::asio::awaitable<std::uint64_t> time_left(std::uint64_t sent, std::uint64_t sender_ts,
                                                            std::uint64_t lifetime) = 0;
    // The account data of the kind, null when absent or unreadable.
    virtual boost::asio::awaitable<nlohmann::json> account_json(std::string kind) = 0;
    // The privacy object for reading, or the loader's failure (journalled by it).
    virtual boost::asio::awaitable<Result<nlohmann::json, std::string>> privacy() = 0;
    virtual boost::asio::awaitable<std::optional<std::string>> profile_name(std::string user) = 0;
    virtual CoreSnapshot state() = 0;
    virtual void emit(const nlohmann::ordered_json& call_in) = 0;
};

// The rules for one notification: at most one "call_in". `started` is the session start on this
// computer's clock; it is moved onto the server's clock by the offset the ring time measured.
boost::asio::awaitable<void> decide_ring(RingSources& sources, std::string room_id, nlohmann::json event,
                                         std::uint64_t started, Handled& handled);

// The sources of a signed-in session for one room. Once that session (of `generation`) has ended, nothing
// rings: the decision reads and waits, and a sign-out may come meanwhile.
std::unique_ptr<RingSources> session_sources(std::shared_ptr<Core> core, group::Connected c, std::string room_id,
                                             std::uint64_t generation);
// The caller's profile name within the profile time-out, trimmed; none (journalled) on time-out or failure.
boost::asio::awaitable<std::optional<std::string>> caller_profile_name(std::shared_ptr<matrix::Client> client,
                                                                       std::string caller);

// --- the handler of every synced event -----------------------------------------------------------------

bool is_rtc_notification(const nlohmann::json& event);

// What of one room's run of synced events can ring, in their order: every readable call notification,
// and of the events someone else sent that may hide one (not decrypted) or start a call (a membership
// record) only the newest: the watch it starts reads the room's latest messages, and one room has one
// watch at a time.
std::vector<std::size_t> ring_candidates(std::span<const matrix::ReceivedEvent> events, std::string_view own_user);

// What the watch reads of the world.
class WatchSources {
public:
    virtual ~WatchSources() = default;
    virtual std::string own_user() = 0;
    virtual boost::asio::awaitable<std::uint64_t> server_now() = 0;
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
    // The room's latest 10 events, newest first, decrypted where a key is at hand; the cause on failure.
    virtual boost::asio::awaitable<Result<std::vector<nlohmann::json>, std::string>> latest(std::string room) = 0;
    virtual boost::asio::awaitable<void> decide(std::string room, nlohmann::json event) = 0;
};

// Rooms whose latest messages are being read for a late notification.
class Watching {
public:
    bool add(const std::string& room);
    void remove(const std::string& room);

private:
    std::mutex m_;
    std::set<std::string> rooms_;
};

// One run of the handler for one delivered event, after the generation check.
boost::asio::awaitable<void> handle_rtc_notification(WatchSources& sources, Watching& watching, std::string room,
                                          nlohmann::json event);


// --- following a ring ----------------------------------------------------------------------------------

enum class RingOutcome { elsewhere, hung_up, time_over };
std::string_view ring_outcome_text(RingOutcome end);

// Waits until the ring is answered or declined on another own device, the caller hangs up, or its time
// runs out; every failure to follow it counts as time over.
boost::asio::awaitable<RingOutcome> wait_ring_outcome(std::shared_ptr<Core> core, std::string room_id, std::string event_id,
                                               std::uint64_t left);

}  // namespace drelt::core::call

namespace drelt::core::group {
// The calls privacy rule: may the caller ring the user in that room.
boost::asio::awaitable<bool> may_call_me(call::RingSources& sources, std::string caller, std::string room_id);
}  // namespace drelt::core::group

namespace drelt::core::lib {
// Installs the ring handler on the session's sync service for every timeline event of every room; each run
// is a task of its own on the executor. Events of a client of an earlier generation are ignored.
void register_ring_handler(const boost::asio::any_io_executor& ex, const std::shared_ptr<Core>& core,
                           group::Connected c, std::uint64_t generation, std::uint64_t started);
}  // namespace drelt::core::lib
