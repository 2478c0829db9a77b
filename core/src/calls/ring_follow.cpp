// Following one ring: the own user's answer or decline on another device, the caller's hang-up, or the
// end of its time, whichever comes first.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "drelt/core/calls/ring.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/sync/sync_service.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Updates = matrix::Broadcast<matrix::sync::RoomUpdates>;
using Senders = matrix::Broadcast<std::string>;

std::string_view ring_outcome_text(RingOutcome end) {
    switch (end) {
    case RingOutcome::elsewhere: return "ответили или отклонили на другом устройстве";
    case RingOutcome::hung_up: return "звонящий положил трубку";
    case RingOutcome::time_over: break;
    }
    return "вышло время";
}

namespace {

struct CallSeen {
    bool active = false;
    std::size_t mine = 0;  // the own user's devices in the call
};

CallSeen call_seen(matrix::sync::SyncService& sync, const std::string& room, const std::string& me) {
    CallSeen seen;
    auto info = sync.rooms().get(room);
    if (!info) return seen;
    const auto members = info->active_call(static_cast<std::int64_t>(server_now()));
    seen.active = !members.empty();
    for (const auto& m : members)
        if (m.user_id == me) ++seen.mine;
    return seen;
}

bool names_room(const matrix::sync::RoomUpdates& updates, const std::string& room) {
    return std::any_of(updates.begin(), updates.end(), [&](const auto& u) { return u.room_id == room; });
}

// One thing that happened while waiting.
struct Step {
    enum Kind { timer, decline, update } kind = timer;
    std::optional<Senders::Next> decline_next;
    std::optional<Updates::Next> update_next;
};

// What is there already, looked at in a random order so that no source has priority.
std::optional<Step> ready_step(asio::steady_timer& timer, Senders::Receiver& declines, Updates::Receiver& updates) {
    thread_local std::mt19937 rng{std::random_device{}()};
    int order[3] = {0, 1, 2};
    std::shuffle(std::begin(order), std::end(order), rng);
    for (int which : order) {
        if (which == 0 && timer.expiry() <= asio::steady_timer::clock_type::now()) return Step{Step::timer, {}, {}};
        if (which == 1)
            if (auto d = declines.try_next()) return Step{Step::decline, std::move(d), {}};
        if (which == 2)
            if (auto u = updates.try_next()) return Step{Step::update, {}, std::move(u)};
    }
    return std::nullopt;
}

// The next step; the race only waits for one to be ready and takes nothing, so the losers lose no item.
asio::awaitable<Step> next_step(asio::steady_timer& timer, Senders::Receiver& declines, Updates::Receiver& updates) {
    for (;;) {
        if (auto step = ready_step(timer, declines, updates)) co_return std::move(*step);
        co_await (timer.async_wait(asio::use_awaitable) || declines.ready() || updates.ready());
    }
}

}  // namespace

asio::awaitable<RingOutcome> wait_ring_outcome(std::shared_ptr<Core> core, std::string room_id, std::string event_id,
                                        std::uint64_t left) {
    const auto& timer_for = ring_timing().ring_timer;
    // Apart from the co_await: GCC 12 miscompiles one in an expression that holds a ?:.
    const std::chrono::milliseconds ring_time = timer_for ? timer_for(left) : std::chrono::milliseconds(left);
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, ring_time);

    // A ring nothing here can follow ends at once as time over: off the screen, and a missed call.
    auto c = co_await group::connect(*core);
    bool followable = c && c->sync && group::room_by_id(*c, room_id) && !c->account->user_id().empty() &&
                      matrix::EventId::parse(event_id);
    if (!followable) co_return RingOutcome::time_over;
    const std::string me = c->account->user_id();
    const auto sync = c->sync;

    auto watch = sync->watch_call_declines(event_id);
    auto declines = watch->senders.subscribe();
    auto updates = sync->subscribe_room_updates();
    CallSeen seen = call_seen(*sync, room_id, me);
    bool was_active = seen.active;
    const std::size_t mine = seen.mine;

    for (;;) {
        Step step = co_await next_step(timer, declines, updates);
        if (step.kind == Step::timer) co_return RingOutcome::time_over;
        if (step.kind == Step::decline) {
            const auto& d = *step.decline_next;
            if (d.closed()) co_return RingOutcome::time_over;
            if (d.item && *d.item == me) co_return RingOutcome::elsewhere;
            continue;
        }
        const auto& u = *step.update_next;
        if (u.closed()) co_return RingOutcome::time_over;
        // A receiver that fell behind looks at the room anyway.
        if (u.item && !names_room(*u.item, room_id)) continue;
        seen = call_seen(*sync, room_id, me);
        if (seen.mine > mine) co_return RingOutcome::elsewhere;
        if (seen.active)
            was_active = true;
        else if (was_active)
            co_return RingOutcome::hung_up;
    }
}

}  // namespace drelt::core::call
