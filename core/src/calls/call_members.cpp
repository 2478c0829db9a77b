// This device's call-member records left live by a call that ended without a leave.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/platform/escape.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
using nlohmann::json;

std::atomic<bool>& call_active() {
    static std::atomic<bool> active{false};
    return active;
}

CallTiming& call_timing() {
    static CallTiming timing;
    return timing;
}

bool own_record_key(std::string_view key, std::string_view user, std::string_view device) {
    // Read by its parts: an optional "_" (room versions without owned state), the user, "_", the device, and
    // nothing more or "_m.call" with the slot of a call other than the room's. Whole parts only: another
    // device whose id merely contains ours keeps its record.
    if (key.starts_with('_')) key.remove_prefix(1);
    if (!key.starts_with(user)) return false;
    key.remove_prefix(user.size());
    if (!key.starts_with('_')) return false;
    key.remove_prefix(1);
    if (!key.starts_with(device)) return false;
    key.remove_prefix(device.size());
    return key.empty() || key.starts_with("_m.call");
}

std::vector<std::string> own_live_records(const std::vector<matrix::store::StateEntry>& stored,
                                          std::string_view user, std::string_view device) {
    std::vector<std::string> out;
    for (const auto& entry : stored) {
        const json event = json::parse(entry.event, nullptr, false);
        if (!event.is_object()) continue;
        // A stripped event (an invite's) has no id: not state we could have left.
        if (!event.contains("event_id")) continue;
        const auto key_it = event.find("state_key");
        const std::string key = key_it != event.end() && key_it->is_string() ? key_it->get<std::string>() : "";
        const auto content = event.find("content");
        if (content == event.end() || !content->is_object()) continue;
        if (content->empty() || !own_record_key(key, user, device)) continue;
        out.push_back(key);
    }
    return out;
}

asio::awaitable<Result<std::size_t, std::string>> clear_own_call_members(const group::Connected& c,
                                                                          const matrix::room::RoomInfo& room) {
    const auto session = c.mx().session();
    if (!session || session->user_id.empty() || session->device_id.empty()) co_return std::size_t{0};
    auto stored = c.account->store()->state().state_of_type(room.room_id, member_type);
    if (!stored) co_return fail(matrix::store::describe(stored.error()));
    std::size_t removed = 0;
    for (const auto& key : own_live_records(*stored, session->user_id, session->device_id)) {
        matrix::api::SendState leave{room.room_id, member_type, key, json::object()};
        auto sent = co_await c.mx().send(std::move(leave));
        if (sent)
            ++removed;
        else
            journal::write(true, "своя запись звонка не снялась: " + sent.error().describe());
    }
    if (removed > 0) journal::write(false, "свои записи звонка без выхода сняты: " + std::to_string(removed));
    co_return removed;
}

asio::awaitable<Result<std::size_t, std::string>> clear_own_call_members(Core& core,
                                                                          const matrix::room::RoomInfo& room) {
    auto c = co_await group::connect(core);
    if (!c) co_return fail(std::move(c.error()));
    co_return co_await clear_own_call_members(*c, room);
}

void clear_own_call_members_blocking(const asio::any_io_executor& ex, const std::shared_ptr<Core>& core,
                                     const std::string& room_id) {
    auto body = [](std::shared_ptr<Core> core, std::string room_id) -> asio::awaitable<void> {
        auto c = co_await group::connect(*core);
        if (!c) co_return;
        auto room = group::room_by_id(*c, room_id);
        if (!room) co_return;
        (void)co_await clear_own_call_members(*c, *room);
    };
    try {
        asio::co_spawn(ex, body(core, room_id), asio::use_future).get();
    } catch (const std::exception&) {
        // The run time went away under the wait; there is nothing left to clean up with.
    }
}

asio::awaitable<void> member_cleanup_task(std::shared_ptr<Core> core, group::Connected c) {
    const std::uint64_t generation = core->generation();
    // Held loosely through the wait: a sign-out meanwhile must be able to close the session's store.
    std::weak_ptr<MatrixAccount> account = c.account;
    std::weak_ptr<matrix::sync::SyncService> sync = c.sync;
    c = {};
    asio::steady_timer wait(co_await asio::this_coro::executor, call_timing().cleanup_wait);
    co_await wait.async_wait(asio::use_awaitable);
    // A sign-out during the wait ends the session's tasks.
    if (core->generation() != generation) co_return;
    c.account = account.lock();
    c.sync = sync.lock();
    if (!c.account || !c.sync) co_return;
    const auto rooms = c.sync->rooms().with_membership(matrix::room::Membership::join);
    for (const auto& room : rooms) {
        // The session's own client, and only while it lasts: a later sign-in's records are not these.
        if (call_active().load() || core->generation() != generation) co_return;
        (void)co_await clear_own_call_members(c, room);
    }
}

void spawn_member_cleanup(const asio::any_io_executor& ex, const std::shared_ptr<Core>& core, group::Connected c) {
    asio::co_spawn(ex, member_cleanup_task(core, std::move(c)), platform::report_escape);
}

}  // namespace drelt::core::call
