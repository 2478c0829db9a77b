// Finding the lists room, and the waits of the hidden-room tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <time.h>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/chats/rows.hpp"
#include "drelt/core/lists/lists_room.hpp"
#include "drelt/core/state/types.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/platform/escape.hpp"

namespace drelt::core::lists {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using matrix::room::Membership;

// One shared object, returned by mutable reference: a value changed here applies to the waits that
// start afterwards.
ListsTiming& lists_timing() {
    static ListsTiming timing;
    return timing;
}

// --- waits ---------------------------------------------------------------------------------------------

namespace {

// Runs on the monotonic clock, so a suspend makes it longer. It is used for the short pauses after
// a wake; the long waits use WaitTimer.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The clock of real elapsed time, which goes on through a suspend.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec t{};
        ::clock_gettime(CLOCK_BOOTTIME, &t);
        // The seconds are widened before the multiplication, so a narrow time_t cannot overflow: 5
        // s and 250 ns give 5'000'000'250.
        return time_point(duration(static_cast<rep>(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
    }
};

// Asio sleeps on the monotonic clock, which stands still in a suspend: it looks again at least once a second.
struct BootWaits {
    // Caps one sleep, not the whole wait: asio compares the clock with the deadline after each
    // sleep and sleeps again if time is left. A 60 s wait goes in slices of up to 1 s, and a 300
    // ms wait in one.
    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        return std::min<BootClock::duration>(d, std::chrono::seconds(1));
    }
    // A deadline already past gives a negative duration, which the cap lets through, so the wait
    // ends at once.
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

// The waits' timers: a wait of a minute lasts a minute of real time, a suspend included.
using WaitTimer = asio::basic_waitable_timer<BootClock, BootWaits>;

bool coin() {
    // One generator per thread, so no lock is needed.
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::bernoulli_distribution(0.5)(rng);
}

// A notice's wait inside a race: `got` tells whether it took a notice even when another branch won.
asio::awaitable<void> notice_branch(WakeNotice& notice, std::shared_ptr<bool> got) {
    // Not inside the condition: GCC 12 miscompiles a co_await there.
    const bool woke = co_await notice.wait();
    // The flag is set as soon as the notice is taken. The race reports only its winner, so this is
    // how the caller learns that a losing branch used up a notice it must give back.
    if (woke) *got = true;
    co_return;
}

}  // namespace

std::shared_ptr<ChangeWatch> ChangeWatch::start(const asio::any_io_executor& ex,
                                                matrix::Broadcast<matrix::timeline::ChangeBatch>::Receiver changes) {
    // The reader coroutine holds its own reference, so the watch lives until the stream closes
    // even if the caller lets go of it.
    auto watch = std::make_shared<ChangeWatch>();
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would be gone with the lambda object once this function returns.
    auto reader = [](std::shared_ptr<ChangeWatch> w,
                     matrix::Broadcast<matrix::timeline::ChangeBatch>::Receiver rx) -> asio::awaitable<void> {
        for (;;) {
            auto d = co_await rx.next();
            if (d.closed()) {
                // Set before the notice, so that whoever the notice wakes already sees the stream
                // as ended.
                w->ended_.store(true);
                w->batches_.notify();
                co_return;
            }
            // Only the fact that something came is passed on; the batch itself is dropped.
            w->batches_.notify();
        }
    };
    asio::co_spawn(ex, reader(watch, std::move(changes)), platform::report_escape);
    return watch;
}

asio::awaitable<void> wait_wake_or_timer(WakeNotice& wake, std::chrono::milliseconds limit) {
    // A notice that is already waiting ends the wait without starting a timer.
    if (wake.take()) co_return;
    WaitTimer timer(co_await asio::this_coro::executor, limit);
    auto got = std::make_shared<bool>(false);
    // The branch that finishes first cancels the other; index 0 is the timer.
    auto first = co_await (timer.async_wait(asio::use_awaitable) || notice_branch(wake, got));
    // A notice that came as the time ran out is not lost.
    if (first.index() == 0 && *got) wake.notify();
}

asio::awaitable<Woken> wait_update_or_wake(ChangeWatch& changes, WakeNotice& wake, std::chrono::milliseconds limit,
                                           std::function<bool()> current) {
    co_return co_await wait_update_or_wake(changes, wake, limit, Pauses{lists_timing().settle, lists_timing().edit_pause},
                                           std::move(current));
}

// Waits for a room update, a wake or the time limit, and says which it was. Notices already
// pending are served first, then the three are raced, and at the end a short pause lets a burst
// gather. A notice this call took but does not report is given back.
asio::awaitable<Woken> wait_update_or_wake(ChangeWatch& changes, WakeNotice& wake, std::chrono::milliseconds limit,
                                           Pauses pauses, std::function<bool()> current) {
    if (changes.ended()) co_return Woken::ended;
    // Both are taken before deciding, so neither source is overlooked when the two are ready
    // together.
    const bool update_ready = changes.batches().take();
    const bool wake_ready = wake.take();
    Woken woken = Woken::timer;
    // A random choice keeps a steady flow from one source from shutting out the other, which a
    // fixed order would do.
    if (update_ready && wake_ready) {
        // The one not taken stays for the next wait.
        woken = coin() ? Woken::update : Woken::wake;
        (woken == Woken::update ? wake : changes.batches()).notify();
    } else if (update_ready) {
        woken = Woken::update;
    } else if (wake_ready) {
        woken = Woken::wake;
    } else {
        WaitTimer timer(co_await asio::this_coro::executor, limit);
        auto got_update = std::make_shared<bool>(false);
        auto got_wake = std::make_shared<bool>(false);
        auto first = co_await (timer.async_wait(asio::use_awaitable) || notice_branch(changes.batches(), got_update) ||
                               notice_branch(wake, got_wake));
        // The indices follow the order of the race above: timer, updates, wake.
        woken = first.index() == 0 ? Woken::timer : first.index() == 1 ? Woken::update : Woken::wake;
        // Two branches can finish before the losers are cancelled. The notice of the one not
        // reported is put back, so the next wait returns for it at once.
        if (woken != Woken::wake && *got_wake) wake.notify();
        if (woken != Woken::update && *got_update) changes.batches().notify();
    }
    if (woken == Woken::update) {
        // A closed stream arrives through the same notice as an update, so it has to be told apart
        // before the pause.
        if (changes.ended()) co_return Woken::ended;
        co_await pause(pauses.settle);
        // What came meanwhile is read with the next cycle; the end of the stream is kept for the next wait.
        (void)changes.batches().take();
        if (changes.ended()) changes.batches().notify();
    } else if (woken == Woken::wake && pauses.after_wake.count() > 0 && (!current || current())) {
        // Gives further edits time to join this cycle; the pause is skipped when `current` says
        // no. Unlike updates above, a wake that comes during the pause is not taken, so the next
        // wait returns for it.
        co_await pause(pauses.after_wake);
    }
    co_return woken;
}

// --- discovery -----------------------------------------------------------------------------------------

asio::awaitable<Result<std::optional<std::string>, std::string>> read_account_data(MatrixAccount& account) {
    // The phone's form is read as it stands, never copied under the program's name: a frozen copy would
    // hide the phone moving its room.
    auto got = co_await types::account_data_of_kind(account, std::string(tag), true, false);
    // An error is kept apart from an absent room: find_room goes on to search for or create a room
    // only when the account data was read and names none.
    if (!got) co_return fail(got.error());
    if (!*got || !(*got)->is_object()) co_return std::optional<std::string>{};
    auto room = (*got)->find("room");
    if (room == (*got)->end() || !room->is_string()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(room->get<std::string>());
}

// Writes content with `room` as its only member, in place of whatever was stored under the tag.
asio::awaitable<Status> write_account_data(MatrixAccount& account, const std::string& room) {
    json content = json::object();
    content["room"] = room;
    const std::string raw = content.dump();
    Status written = co_await account.put(std::string(tag), raw);
    co_return written;
}

namespace {

// One call of the discovery: the journal lines written once per call share this flag.
struct Discovery {
    std::shared_ptr<Core> core;
    std::shared_ptr<MatrixAccount> account;
    std::shared_ptr<matrix::sync::SyncService> sync;
    std::uint64_t generation = 0;
    bool reported = false;

    void once(const std::string& line) {
        // The two kinds of line that come through here share one flag, so only the first of them
        // in a call is journaled, however often the loop goes round.
        if (std::exchange(reported, true)) return;
        journal::write(false, line);
    }
};

// `found` ends the discovery, `wait` sleeps until a wake or the time limit, and `again` reads the
// account data anew at once.
enum class Step { found, wait, again };

// Checks the room that the account data names: it is usable only once sync shows it as joined.
asio::awaitable<Step> follow_named_room(Discovery& d, const std::string& room) {
    // Stored right away but not live, so the room is known while the join or the sync is still
    // outstanding.
    set_room(*d.core, room, false, d.generation);
    auto info = d.sync->rooms().get(room);
    if (info && info->membership == Membership::invite) {
        // The outcome of the join is not looked at: the next round sees the membership, and tries
        // again if it is still an invite.
        matrix::api::Join join;
        join.room_id_or_alias = room;
        (void)co_await d.account->mx()->send(join);
        co_return Step::wait;
    }
    if (!info || info->membership != Membership::join) {
        d.once("списки: комната в аккаунте есть, синхронизация её ещё не принесла");
        co_return Step::wait;
    }
    journal::write(false, "списки: комната найдена");
    // The topic carries the other form of the tag and is rewritten to this one. A failure is only
    // journaled, since the room is usable either way.
    if (info->topic == types::sister_kind(tag)) {
        matrix::api::SendState topic{room, "m.room.topic", "", json{{"topic", std::string(tag)}}};
        auto set = co_await d.account->mx()->send(topic);
        if (set) journal::write(false, "списки: метка в теме переименована");
        else journal::write(true, "списки: метка в теме не переименовалась: " + set.error().describe());
    }
    co_return Step::found;
}

// Returns the id only once the account data has been written with it; a failure of either request
// is reported as an error.
asio::awaitable<Result<std::string, std::string>> create_room(MatrixAccount& account) {
    const matrix::api::CreateRoom create = lib::own_room_request("Списки", std::string(tag));
    auto made = co_await account.mx()->send(create);
    if (!made) co_return fail(made.error().describe());
    auto recorded = co_await write_account_data(account, made->room_id);
    if (!recorded) co_return fail(recorded.error());
    co_return made->room_id;
}

// The leave runs on its own and is not waited for. The client and the id are passed by value
// because the coroutine can outlive the caller's references.
void leave_room(MatrixAccount& account, const asio::any_io_executor& ex, const std::string& room) {
    // The outcome is not looked at; a failed leave shows as a stray room, nothing worse.
    auto leave = [](std::shared_ptr<matrix::Client> mx, std::string id) -> asio::awaitable<void> {
        matrix::api::Leave l;
        l.room_id = std::move(id);
        (void)co_await mx->send(l);
    };
    asio::co_spawn(ex, leave(account.mx(), room), platform::report_escape);
}

}  // namespace

// Loops until a room is settled or the session ends; only the latter returns none. The account
// data decides first, then a joined room with the tag in its topic, and a new room is made only
// when an edit is waiting to be sent, so an unused list makes none.
asio::awaitable<std::optional<std::string>> find_room(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                                      std::shared_ptr<matrix::sync::SyncService> sync,
                                                      std::uint64_t generation) {
    Discovery d{core, account, sync, generation};
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Checked on each round, since the generation may have changed during the wait; forget
        // wakes this loop, so a sign-out is noticed without waiting for the time limit.
        if (core->generation() != generation) co_return std::nullopt;
        Step step = Step::wait;
        auto named = co_await read_account_data(*account);
        // Signed out while it was read: this session makes no room any more.
        if (core->generation() != generation) co_return std::nullopt;
        if (!named) {
            d.once("списки: account data не получены: " + named.error());
        } else if (*named) {
            step = co_await follow_named_room(d, **named);
            if (step == Step::found) co_return **named;
        } else if (auto tagged = lib::find_room_by_topic(sync->rooms().with_membership(Membership::join), tag,
                                                         account->user_id())) {
            // A room found by its tag is first written to the account data and then goes through
            // follow_named_room on the next round, like any named room. If the write fails, the
            // step stays `wait` and the search is repeated later.
            auto recorded = co_await write_account_data(*account, *tagged);
            if (recorded) {
                journal::write(false, "списки: комната найдена по метке");
                step = Step::again;
            } else {
                journal::write(true, "списки: account data не записались: " + recorded.error());
            }
        } else if (has_need(*core)) {
            auto made = co_await create_room(*account);
            if (!made) {
                journal::write(true, "списки: комната не завелась: " + made.error());
            } else {
                // Two devices may create a room at the same time, and the later write to the
                // account data stands. If this one made A and now reads B, it leaves A and follows
                // B on the next round. If the read fails or names no room, the new room is kept.
                auto now_named = co_await read_account_data(*account);
                if (now_named && *now_named && **now_named != *made) {
                    journal::write(false, "списки: другое устройство завело комнату раньше");
                    leave_room(*account, ex, *made);
                    step = Step::again;
                } else {
                    journal::write(false, "списки: комната заведена");
                    set_room(*core, *made, false, generation);
                    co_return *made;
                }
            }
        }
        // An edit also ends this wait, because apply_op notifies the same wake; a room can then be
        // made without waiting out the limit.
        if (step == Step::wait) co_await wait_wake_or_timer(core->lists().wake, lists_timing().discovery_wait);
    }
}

}  // namespace drelt::core::lists
