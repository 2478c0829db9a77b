// The vault room task: discovery of the phone's vault room, paging back to its newest codes snapshot, and
// following it: the phone's answers applied, this computer's request posted, the view raised as "vault".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/rows.hpp"
#include "drelt/core/lists/listdata.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/core/state/types.hpp"
#include "drelt/core/vault/vault_room.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/send_queue/client_transport.hpp"
#include "drelt/platform/random.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core::vault {

namespace asio = boost::asio;
namespace tl = matrix::timeline;
using matrix::room::Membership;

VaultTiming& vault_timing() {
    static VaultTiming timing;
    return timing;
}

std::vector<VaultMessage> collect_messages(std::span<const tl::TimelineItem> items, const lists::SnapshotSender& counts) {
    std::vector<VaultMessage> out;
    for (const auto& item : items) {
        const tl::EventItem* e = item.event();
        if (!e || !counts || !counts(*e)) continue;
        const auto& text = e->latest_edit_json ? e->latest_edit_json : e->json_text;
        if (!text) continue;
        auto body = message_body(*text);
        if (!body) continue;
        out.push_back(VaultMessage{std::move(*body), e->timestamp > 0 ? static_cast<std::uint64_t>(e->timestamp) : 0});
    }
    return out;
}

lists::SnapshotSender vault_posts(std::shared_ptr<MatrixAccount> account,
                                  std::shared_ptr<matrix::sync::SyncService> sync, std::string room) {
    std::string own = account->user_id();
    return [account = std::move(account), sync = std::move(sync), room = std::move(room),
            own = std::move(own)](const tl::EventItem& e) {
        if (own.empty() || e.sender != own) return false;
        const auto info = sync->rooms().get(room);
        if (!info || !info->is_encrypted()) return false;
        if (!e.decryption || !e.decryption->vouches()) return false;
        // Without the own cross-signing key a device counts as signed merely for being seen first.
        const auto e2ee = account->e2ee();
        const auto held = e2ee ? e2ee->held() : account->held();
        return held.master && held.self_signing;
    };
}

asio::awaitable<Result<std::optional<std::string>, std::string>> read_account_data(Client& client) {
    // Asked of the server: the first sync may not have brought it yet. Only the phone writes it, so the
    // phone's form is read as it stands, never copied under the program's name.
    auto got = co_await types::account_data_of_kind(client, std::string(tag), true, false);
    if (!got) co_return fail(got.error());
    if (!*got || !(*got)->is_object()) co_return std::optional<std::string>{};
    auto room = (*got)->find("room");
    if (room == (*got)->end() || !room->is_string()) co_return std::optional<std::string>{};
    const std::string id = room->get<std::string>();
    if (!matrix::RoomId::parse(id).ok()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(id);
}

namespace {

struct Run {
    std::shared_ptr<Core> core;
    std::shared_ptr<MatrixAccount> account;
    std::shared_ptr<matrix::sync::SyncService> sync;
    std::uint64_t generation = 0;
    bool current() const { return core->generation() == generation; }
    Current still() const {
        return [c = core, g = generation] { return c->generation() == g; };
    }
    Shared& vault() const { return core->vault(); }
};

// The room to follow once it is joined; none once the session has moved on.
asio::awaitable<std::optional<std::string>> discover(Run& run) {
    bool said = false;
    auto once = [&said](const std::string& line) {
        if (std::exchange(said, true)) return;
        journal::write(false, line);
    };
    for (;;) {
        if (!run.current()) co_return std::nullopt;
        std::optional<std::string> room;
        auto named = co_await read_account_data(*run.account);
        if (!run.current()) co_return std::nullopt;
        if (!named) {
            once("сейф: account data не получены: " + named.error());
        } else {
            room = *named ? *named : lib::find_room_by_topic(run.sync->rooms().with_membership(Membership::join),
                                                             tag, run.account->user_id());
            if (!room) once("сейф: комнаты нет — сейф не заведён на телефоне");
        }
        if (room) {
            save(run.vault(), room, false, run.still());
            auto info = run.sync->rooms().get(*room);
            if (info && info->membership == Membership::join) {
                journal::write(false, "сейф: комната найдена");
                co_return room;
            }
            if (info && info->membership == Membership::invite) {
                matrix::api::Join join;
                join.room_id_or_alias = *room;
                (void)co_await run.account->mx()->send(join);
            } else {
                once("сейф: комната в аккаунте есть, синхронизация её ещё не принесла");
            }
        }
        co_await lists::wait_wake_or_timer(run.vault().wake, vault_timing().discovery_wait);
    }
}

bool has_codes(const std::vector<VaultMessage>& messages) {
    for (const auto& m : messages)
        if (auto op = m.body.find("op"); op != m.body.end() && *op == "codes") return true;
    return false;
}

// Back until the newest codes snapshot is among the items, within a bounded number of steps.
asio::awaitable<void> page_back(tl::Timeline& timeline, const lists::SnapshotSender& counts) {
    for (int step = 0; step < vault_timing().history_steps; ++step) {
        auto items = timeline.items();
        if (has_codes(collect_messages(items, counts))) co_return;
        auto paged = co_await timeline.paginate_backwards(static_cast<std::size_t>(vault_timing().history_step_events));
        if (!paged) {
            journal::write(true, "сейф: история не подгрузилась: " + paged.error().describe());
            co_return;
        }
        if (*paged) co_return;
    }
}

std::string txn_id() { return "vault" + platform::random_hex(12); }

void raise_view(Run& run) { run.core->emit("vault", nlohmann::ordered_json(view(run.vault()))); }

// One deadline of the vault, a time of the boot clock: waits until it has passed (Asio's clock stands still
// in a suspend, so it looks again at least once a minute), then applies the limits and raises the view when
// they acted. It ends early with the session that armed it; the sign-out closed the vault already.
asio::awaitable<void> deadline(std::weak_ptr<Core> weak, std::uint64_t generation,
                               std::chrono::milliseconds end) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto core = weak.lock();
        if (!core || core->generation() != generation) co_return;
        const auto now = core->vault().clocks.boot();
        if (now >= end) {
            if (expire(core->vault())) core->emit("vault", nlohmann::ordered_json(view(core->vault())));
            co_return;
        }
        core.reset();
        asio::steady_timer timer(
            ex, std::min<std::chrono::milliseconds>(end - now, vault_timing().deadline_look));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// One pass: the room's vault messages applied, the view raised when they changed it, the request posted.
asio::awaitable<void> pass(Run& run, lists::Followed& f, const lists::SnapshotSender& counts, bool& emit) {
    auto items = f.timeline->items();
    const bool changed = on_messages(run.vault(), collect_messages(items, counts), run.still());
    // The page of a session signed in since then draws its own vault.
    if (!run.current()) co_return;
    if (changed || emit) raise_view(run);
    emit = false;
    auto ask = ask_message(run.vault(), devices::computer_name());
    if (!ask) co_return;
    matrix::send_queue::ClientTransport transport(run.account->mx(), run.account->sending().encryptor);
    auto sent = co_await transport.send_event(f.room, txn_id(), "m.room.message", std::move(ask->first));
    if (sent) {
        journal::write(false, "сейф: просьба ушла");
        mark_sent(run.vault(), ask->second);
    } else {
        journal::write(true, "сейф: просьба не ушла: " + sent.error().message);
    }
    if (run.current()) raise_view(run);
}

// Follows one room until the task ends (false) or the account data names another room (true).
asio::awaitable<bool> follow(Run& run, lists::Followed& f) {
    const lists::SnapshotSender counts = vault_posts(run.account, run.sync, f.room);
    co_await page_back(*f.timeline, counts);
    save(run.vault(), f.room, true, run.still());
    bool emit = true;
    auto checked_at = run.vault().clocks.boot();
    for (;;) {
        if (!run.current()) {
            journal::write(false, "сейф прежнего входа остановлен");
            co_return false;
        }
        if (run.vault().clocks.boot() - checked_at >= vault_timing().account_check) {
            checked_at = run.vault().clocks.boot();
            auto named = co_await read_account_data(*run.account);
            if (named && *named && **named != f.room) {
                journal::write(false, "сейф: в аккаунте другая комната, переход");
                co_return true;
            }
        }
        // The room's messages are anyone's: a pass that throws on them is journalled, the next one follows.
        auto passing = guard::step("сейф: проход не удался", pass(run, f, counts, emit));
        co_await std::move(passing);
        // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
        std::function<bool()> current = [&run] { return run.current(); };
        const lists::Woken woken =
            co_await lists::wait_update_or_wake(*f.changes, run.vault().wake, vault_timing().follow_wait,
                                                lists::Pauses{vault_timing().settle, std::chrono::milliseconds(0)},
                                                std::move(current));
        if (woken == lists::Woken::ended) {
            journal::write(true, "сейф: лента комнаты закрылась");
            co_return false;
        }
    }
}

}  // namespace

asio::awaitable<void> room_task(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                std::shared_ptr<matrix::sync::SyncService> sync, std::uint64_t generation) {
    Run run{core, account, sync, generation};
    const auto ex = co_await asio::this_coro::executor;
    set_timer(core->vault(),
              [ex, weak = std::weak_ptr<Core>(core), generation](std::chrono::milliseconds delay) {
                  // Counted from now, not from when the task first runs.
                  auto live = weak.lock();
                  if (!live) return;
                  const auto end = live->vault().clocks.boot() + delay;
                  asio::co_spawn(ex, deadline(weak, generation, end), asio::detached);
              });
    for (;;) {
        auto room = co_await discover(run);
        if (!room) co_return;
        auto opened = co_await lists::open_room(*account, *room);
        if (!opened) {
            journal::write(true, "сейф: лента комнаты не открылась: " + opened.error());
            co_return;
        }
        if (!co_await follow(run, *opened)) co_return;
    }
}

}  // namespace drelt::core::vault
