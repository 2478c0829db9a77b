// The lists room task: follows the lists room's timeline, merges its snapshots and posts this computer's.
#include <boost/asio/this_coro.hpp>

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/lists/lists_room.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/send_queue/client_transport.hpp"
#include "drelt/platform/random.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core::lists {

namespace asio = boost::asio;
namespace tl = matrix::timeline;

Collected collect_snapshots(std::span<const tl::TimelineItem> items, const SnapshotSender& counts) {
    Collected out;
    for (const auto& item : items) {
        const tl::EventItem* e = item.event();
        if (!e) continue;
        ++out.events;
        if (!e->json_text || (counts && !counts(*e))) continue;
        auto snap = parse_snapshot(*e->json_text);
        if (!snap) continue;
        out.snapshots.push_back(CollectedSnapshot{std::move(snap->doc), std::move(snap->kind), std::move(snap->dev),
                                                  e->timestamp > 0 ? static_cast<std::uint64_t>(e->timestamp) : 0});
    }
    return out;
}

// In an encrypted room (or one whose encryption is not known yet) the sender must be bound to the event's
// room key (its decryption's verdict, kept with the event): a plain event there, or one whose key came from
// a device nobody knows, could be anyone's words under the user's name.
SnapshotSender own_posts(std::shared_ptr<MatrixAccount> account, std::shared_ptr<matrix::sync::SyncService> sync,
                         std::string room) {
    std::string own = account->user_id();
    return [sync = std::move(sync), room = std::move(room), own = std::move(own)](const tl::EventItem& e) {
        if (own.empty() || e.sender != own) return false;
        auto info = sync->rooms().get(room);
        const bool plain = info && info->encryption_known && !info->is_encrypted();
        if (plain) return true;
        return e.decryption && e.decryption->bound();
    };
}

asio::awaitable<Result<Followed, std::string>> open_room(MatrixAccount& account, const std::string& room) {
    const auto sending = account.sending();
    if (!sending.timelines) co_return fail(std::string("сессия ещё не готова"));
    tl::TimelineServices services{account.mx(), account.store().get(), nullptr, sending.decryptor};
    tl::TimelineSetup setup;
    setup.room_id = room;
    auto built = co_await tl::Timeline::build(std::move(services), std::move(setup));
    if (!built) co_return fail(built.error().describe());
    Followed f;
    f.room = room;
    f.timeline = *built;
    // Attached before subscribing, so no sync event falls between the two.
    f.feed = sending.timelines->attach(f.timeline);
    auto [items, changes] = f.timeline->subscribe();
    f.changes = ChangeWatch::start(co_await asio::this_coro::executor, std::move(changes));
    co_return f;
}

namespace {

bool has_both_kinds(const Collected& c) {
    bool shop_seen = false, tasks_seen = false;
    for (const auto& s : c.snapshots) {
        shop_seen = shop_seen || s.kind == shop;
        tasks_seen = tasks_seen || s.kind == tasks;
    }
    return shop_seen && tasks_seen;
}

std::string txn_id() { return "lists" + platform::random_hex(12); }

asio::awaitable<void> load_history(tl::Timeline& timeline, const SnapshotSender& counts) {
    for (int requests = 1;; ++requests) {
        auto items = timeline.items();
        const Collected c = collect_snapshots(items, counts);
        if (has_both_kinds(c) && c.events >= 40) co_return;
        auto paged = co_await timeline.paginate_backwards(20);
        if (!paged) {
            journal::write(true, "списки: история не подгрузилась: " + paged.error().describe());
            co_return;
        }
        if (*paged || requests == 12) co_return;
    }
}

struct Run {
    std::shared_ptr<Core> core;
    std::shared_ptr<MatrixAccount> account;
    std::shared_ptr<matrix::sync::SyncService> sync;
    std::uint64_t generation = 0;
    std::string user;
    bool current() const { return core->generation() == generation; }
};

asio::awaitable<void> cycle(Run& run, Followed& f, const SnapshotSender& counts, bool& first) {
    auto items = f.timeline->items();
    const Collected c = collect_snapshots(items, counts);
    const bool changed = merge_snapshots(*run.core, c.snapshots, run.user, run.generation);
    // The page of a session signed in since then draws its own lists.
    if (!run.current()) co_return;
    if (changed || first) run.core->emit("lists", nlohmann::ordered_json(view(*run.core)));
    first = false;
    auto posts = build_snapshots(*run.core, run.user);
    if (posts.empty()) co_return;
    matrix::send_queue::ClientTransport transport(run.account->mx(), run.account->sending().encryptor);
    for (auto& [kind, content] : posts) {
        // A newer sign-in may have claimed the lists meanwhile: its lists are not this room's.
        if (!run.current()) co_return;
        const auto& items_of = content[std::string(tag)]["items"];
        const std::size_t n = items_of.is_array() ? items_of.size() : 0;
        auto sent = co_await transport.send_event(f.room, txn_id(), "m.room.message", content);
        if (sent) {
            journal::write(false, "списки: " + kind + ", снимок ушёл, пунктов " + std::to_string(n));
            mark_need(*run.core, kind, true, run.generation);
        } else {
            journal::write(true, "списки: " + kind + ", снимок не ушёл: " + sent.error().message);
            mark_need(*run.core, kind, false, run.generation);
        }
    }
}

// Follows one room until the task ends (false) or the account data names another room (true).
asio::awaitable<bool> follow(Run& run, Followed& f) {
    const SnapshotSender counts = own_posts(run.account, run.sync, f.room);
    co_await load_history(*f.timeline, counts);
    set_room(*run.core, f.room, true, run.generation);
    bool first = true;
    auto last_check = run.core->monotonic_now();
    for (;;) {
        if (!run.current()) {
            journal::write(false, "списки прежнего входа остановлены");
            co_return false;
        }
        if (run.core->monotonic_now() - last_check >= lists_timing().account_check) {
            last_check = run.core->monotonic_now();
            auto named = co_await read_account_data(*run.account);
            if (named && *named && **named != f.room) {
                journal::write(false, "списки: в аккаунте другая комната, переход");
                matrix::api::Leave leave;
                leave.room_id = f.room;
                (void)co_await run.account->mx()->send(leave);
                co_return true;
            }
        }
        // What the room holds is anyone's writing: a cycle that throws on it is journalled, and the next
        // cycle comes as usual.
        auto cycling = guard::step("списки: круг не прошёл", cycle(run, f, counts, first));
        co_await std::move(cycling);
        // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
        std::function<bool()> current = [&run] { return run.current(); };
        const Woken woken = co_await wait_update_or_wake(*f.changes, run.core->lists().wake, lists_timing().follow_wait,
                                                         std::move(current));
        if (woken == Woken::ended) {
            journal::write(true, "списки: лента комнаты закрылась");
            co_return false;
        }
    }
}

}  // namespace

asio::awaitable<void> room_task(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                std::shared_ptr<matrix::sync::SyncService> sync, std::uint64_t generation) {
    Run run{core, account, sync, generation, account->user_id()};
    if (run.user.empty()) co_return;
    claim(*core, run.user, generation);
    for (;;) {
        auto room = co_await find_room(core, account, sync, generation);
        if (!room) co_return;
        auto opened = co_await open_room(*account, *room);
        if (!opened) {
            journal::write(true, "списки: лента комнаты не открылась: " + opened.error());
            co_return;
        }
        if (!co_await follow(run, *opened)) co_return;
    }
}

}  // namespace drelt::core::lists
