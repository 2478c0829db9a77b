// Open, close and read a chat; the own id; presence.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/core/chats/alerts.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/platform/escape.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A failed client and a client that is not a MatrixAccount both come back as null, so callers have
// one thing to test.
asio::awaitable<std::shared_ptr<MatrixAccount>> account_of(Core& core) {
    auto c = co_await core.client();
    if (!c) co_return nullptr;
    co_return std::dynamic_pointer_cast<MatrixAccount>(*c);
}

}  // namespace

asio::awaitable<Status> open_chat(std::shared_ptr<Core> core, std::string id) {
    auto account = co_await account_of(*core);
    if (!account) co_return fail(std::string(not_signed_in));
    auto slot = co_await core->chat_slot();
    // The former chat goes before the new one is made, so when the opening fails no chat is open.
    slot.slot().reset();
    auto sync = co_await core->sync_service();
    // The opened chat keeps the sink and is itself kept in the core's slot; a shared pointer here
    // would make the two hold each other forever. Once the core is gone, events are dropped.
    std::weak_ptr<Core> weak = core;
    OpenSink sink = [weak](const std::string& name, const nlohmann::ordered_json& payload) {
        if (auto c = weak.lock()) c->emit(name, payload);
    };
    auto made = Open::make(id, std::move(sink), sync, std::move(account));
    auto open = co_await std::move(made);
    if (!open) co_return fail(open.error());
    // Asked after the opening, which may have waited for the first answer to store the room.
    const bool direct = sync && sync->rooms().get(id).value_or(matrix::room::RoomInfo{}).is_direct();
    // The slot is filled only after the opening succeeded; read finds the current chat through it.
    slot.slot() = std::move(*open);
    journal::write(false, "чат открыт");
    // Not one of the chat's tasks: closing the chat leaves the one check to finish.
    if (direct)
        asio::co_spawn(co_await asio::this_coro::executor, chat::call_rights_task(core, id), platform::report_escape);
    co_return Status{};
}

// Closing with no chat open is harmless, since the slot is just reset again.
asio::awaitable<void> close_chat(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    slot.slot().reset();
}

// Clears the missed-call mark of the open chat, then moves the own read receipt to its latest
// event. With no chat open it succeeds without doing anything.
asio::awaitable<Status> read(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    if (!slot.slot()) co_return Status{};
    const std::string room = slot.slot()->room;
    core->change_missed([&](std::set<std::string>& set) {
        // Only a mark that was really there leads to a journal line and a write of the file.
        if (set.erase(room) == 0) return;
        journal::write(false, "пропущенный звонок увиден, таких чатов " + std::to_string(set.size()));
        save_missed(set);
    });
    auto account = co_await account_of(*core);
    auto sync = co_await core->sync_service();
    // The mark is already cleared at this point, so reading a chat without an account or sync
    // still removes it and counts as success; just the receipt is not sent.
    if (!account || !sync) co_return Status{};
    auto info = sync->rooms().get(room);
    // A room with no latest event, or one without an id, gives the receipt nothing to point at.
    if (!info || !info->latest || info->latest->event_id.empty()) co_return Status{};
    const std::string event = info->latest->event_id;
    // Nothing to send when it would not move the own receipt forward: it stands on the latest event
    // already, or on one after it (a reaction, say, which the list does not count as latest).
    if (auto receipts = matrix::room::load_receipts(account->store()->state(), room); receipts) {
        auto& events = account->store()->events();
        // Empty when the lookup fails or the store does not hold the event. The order is then
        // unknown, and the receipt is sent rather than held back.
        auto position = [&](const std::string& id) -> std::optional<std::int64_t> {
            auto found = events.find(room, id);
            if (!found || !*found) return std::nullopt;
            return (*found)->position;
        };
        const auto latest_at = position(event);
        // An own receipt in either of these two places is enough to stop. With the latest event at
        // position 40, a receipt at 42 sends nothing, while one at 38 lets the loop go on.
        for (const char* thread : {matrix::room::unthreaded, "main"}) {
            auto own = receipts->of_user(account->user_id(), "m.read", thread);
            if (!own) continue;
            // Comparing ids first settles the plain case even when the store has no position for
            // the event.
            if (own->event_id == event) co_return Status{};
            const auto own_at = position(own->event_id);
            if (own_at && latest_at && *own_at >= *latest_at) co_return Status{};
        }
    }
    matrix::api::SendReceipt receipt;
    receipt.room_id = room;
    receipt.event_id = event;
    auto sent = co_await account->mx()->send(receipt);
    if (!sent) co_return fail(sent.error().describe());
    co_return Status{};
}

asio::awaitable<std::optional<std::string>> me(std::shared_ptr<Core> core) {
    auto account = co_await account_of(*core);
    if (!account) co_return std::nullopt;
    // An account that does not know its user id yet looks to the caller the same as no account.
    auto user = account->user_id();
    if (user.empty()) co_return std::nullopt;
    co_return user;
}

asio::awaitable<Status> set_presence(std::shared_ptr<Core> core, bool online) {
    // 0 not yet set, 1 online, 2 offline.
    static std::atomic<int> last_sent{0};
    auto account = co_await account_of(*core);
    if (!account || account->user_id().empty()) co_return fail(std::string(not_signed_in));
    // The request goes out on every call, even when the state is the same as last time; last_sent
    // only thins out the journal.
    matrix::api::SetPresence set{account->user_id(), online ? "online" : "offline", std::nullopt};
    auto done = co_await account->mx()->send(set);
    if (!done) {
        journal::write(true, "присутствие не отправилось: " + done.error().describe());
        co_return fail(std::string("присутствие не отправилось"));
    }
    const int now = online ? 1 : 2;
    // exchange stores the new state and returns the former one in a single step, so a line is
    // written on a change only. A failed request returned earlier, so last_sent keeps the last
    // state that was accepted.
    if (last_sent.exchange(now) != now) journal::write(false, std::string("присутствие: ") + (online ? "в сети" : "не в сети"));
    co_return Status{};
}

namespace {

// One user's presence: online, offline, or the failure's text.
struct PresenceSeen {
    // While ok is false, online says nothing about the user and error holds the reason.
    bool ok = false;
    bool online = false;
    std::string error;
};

// Both arguments are taken by value because the coroutine is started later, inside the parallel
// group, and must own what it uses.
asio::awaitable<PresenceSeen> presence_of(std::shared_ptr<MatrixAccount> account, std::string user) {
    matrix::api::GetPresence get{std::move(user)};
    auto got = co_await account->mx()->send(get);
    if (!got) co_return PresenceSeen{false, false, got.error().describe()};
    // Either sign is enough: a user shown as "unavailable" but currently active counts as online.
    co_return PresenceSeen{true, got->currently_active.value_or(false) || got->presence == "online", {}};
}

}  // namespace

// Hands out a reference to the one clock, so assigning to it replaces the time source for
// presence. The value is in whole seconds since the epoch.
std::function<std::int64_t()>& presence_clock() {
    static std::function<std::int64_t()> clock = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return clock;
}

asio::awaitable<Result<json, std::string>> presence(std::shared_ptr<Core> core,
                                                    std::vector<std::string> users) {
    // Shared by all calls, so the pause between journal lines holds for the process and not for
    // each request.
    static std::atomic<std::int64_t> last_line{0};
    auto account = co_await account_of(*core);
    if (!account) co_return fail(std::string(not_signed_in));
    std::vector<std::string> kept;
    // Text that does not parse as a user id is not asked about and has no entry in the answer.
    for (const auto& u : users)
        if (matrix::UserId::parse(u)) kept.push_back(u);
    json out = json::array();
    // Returns before the parallel group, which is therefore never built from an empty list.
    if (kept.empty()) co_return out;
    // Every user asked at once; the answers come back in the order asked.
    const auto ex = co_await asio::this_coro::executor;
    // The type of a deferred co_spawn cannot be written by hand, so decltype takes it from a
    // sample call that is never run.
    std::vector<decltype(asio::co_spawn(ex, presence_of(account, std::string()), asio::deferred))> asks;
    for (const auto& u : kept) asks.push_back(asio::co_spawn(ex, presence_of(account, u), asio::deferred));
    // wait_for_all lets the others finish when one fails. order tells who finished first and is
    // not needed: failures and seen are indexed as the requests were added, which matches kept.
    auto [order, failures, seen] = co_await asio::experimental::make_parallel_group(std::move(asks))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    std::size_t failed = 0;
    std::string last_error;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // failures[i] holds an exception that escaped the coroutine, while an error answered by
        // the server arrives as ok being false. The exception is tested first because seen[i] has
        // no real answer then.
        if (failures[i] || !seen[i].ok) {
            ++failed;
            last_error = failures[i] ? std::string("прервано") : seen[i].error;
            continue;
        }
        // Users whose request failed are left out, so the caller can tell "not known" from
        // offline.
        out.push_back(json::array({kept[i], seen[i].online}));
    }
    const std::int64_t now = presence_clock()();
    // At most one failure line in 600 seconds: after a line at 1000, a failure at 1600 is silent
    // and one at 1601 is written. The line carries only the last error met.
    if (failed > 0 && now - last_line.load() > 600) {
        last_line.store(now);
        journal::write(true, "в сети ли собеседник — не узнали у " + std::to_string(failed) + " из " +
                                 std::to_string(users.size()) + ": " + last_error);
    }
    co_return out;
}

}  // namespace drelt::core::lib
