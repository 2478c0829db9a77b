// The open chat's second and third feed tasks: the group's secure flag, and the pinned messages
// followed through a timeline focused on them.
#include "chat/open_watch.hpp"

#include <boost/asio/this_coro.hpp>

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/open_chat.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/chat/rights.hpp"
#include "drelt/core/groups/group_flags.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::core::chat {

namespace asio = boost::asio;
using matrix::timeline::Timeline;

// The rights come in ready to send, so this task only decides whether they go out. Open::make has
// already sent the same rights with secure false.
asio::awaitable<void> watch_secure(std::shared_ptr<matrix::Client> client, std::shared_ptr<OpenSink> sink,
                                   std::string room, nlohmann::json secure_rights,
                                   std::shared_ptr<std::atomic<bool>> stop) {
    auto flags = co_await group::read_group_flags(std::move(client), room);
    // If the flags cannot be read, the rights sent earlier simply stay in force.
    if (!flags || stop->load()) co_return;
    if (!matrix::api::flag(*flags, "secure")) co_return;
    (*sink)("rights", nlohmann::ordered_json(secure_rights));
}

// Sends the row of pins in each pass, but the messages only when the set of pinned ids changed. An
// edit of a pinned text, for instance, alters the row and leaves the set alone.
void pins_pass(const Timeline& pinned, const std::weak_ptr<Timeline>& live, OpenContext& ctx,
               const OpenSink& sink, const std::string& room) {
    auto items = pinned.items();
    auto pins = pins_from(std::span<const matrix::timeline::TimelineItem>(items));
    // Stored before the messages are emitted, because they are built from this same context.
    const bool same = ctx.replace_pinned(pin_ids(pins));
    sink("pins", nlohmann::ordered_json(pins_json(pins, room)));
    if (same) return;
    if (auto tl = live.lock()) emit_timeline(*tl, ctx, sink, room);
}

asio::awaitable<void> watch_pins(Result<std::weak_ptr<Timeline>, std::string> built, std::string room,
                                 std::shared_ptr<OpenContext> ctx, std::shared_ptr<OpenSink> sink,
                                 std::weak_ptr<Timeline> live, std::shared_ptr<std::atomic<bool>> stop) {
    if (!built) {
        journal::write(true, "закреплённые: лента не открылась: " + built.error());
        co_return;
    }
    // Only the stream is kept, as the pass reads the items itself. Subscribing before the first
    // pass means a change during it waits in the stream. The strong pointer ends with the lambda.
    auto changes = [&] {
        auto tl = built->lock();
        return tl ? std::optional(tl->subscribe().second) : std::nullopt;
    }();
    if (!changes || stop->load()) co_return;
    for (;;) {
        {
            // The block releases the strong pointer before the task waits again. Held across the
            // wait, it would keep the pinned timeline alive after the chat had let go of it.
            auto tl = built->lock();
            if (!tl) co_return;
            guard::run("закреплённые: ряд не собрался", [&] { pins_pass(*tl, live, *ctx, *sink, room); });
        }
        auto d = co_await changes->next();
        if (stop->load() || d.closed()) co_return;
    }
}

// The parameter shown holds the list last loaded with success and is what later updates are
// compared with.
asio::awaitable<void> follow_pinned_state(matrix::Broadcast<matrix::sync::RoomUpdates>::Receiver updates,
                                          std::weak_ptr<matrix::sync::SyncService> weak_sync,
                                          std::weak_ptr<Timeline> pinned, std::string room,
                                          std::vector<std::string> shown,
                                          std::shared_ptr<std::atomic<bool>> stop) {
    for (;;) {
        auto next = co_await updates.next();
        if (stop->load() || next.closed()) co_return;
        // An update without an item names no rooms, so the stored list is compared anyway.
        if (next.item) {
            bool ours = false;
            for (const auto& change : *next.item) ours = ours || change.room_id == room;
            if (!ours) continue;
        }
        auto sync = weak_sync.lock();
        if (!sync) co_return;
        auto info = sync->rooms().get(room);
        // Released before the load is awaited, so a slow load does not prolong the life of the
        // service.
        sync.reset();
        // The comparison includes the order: [a, b] turned into [b, a] loads again.
        if (!info || info->pinned_events == shown) continue;
        auto tl = pinned.lock();
        if (!tl) co_return;
        // A copy, because the list is needed once for the load and again as the new shown.
        std::vector<std::string> ids = info->pinned_events;
        auto status = co_await tl->set_pinned_events(ids);
        // A failed load is tried again at the room's next change.
        if (status)
            shown = std::move(ids);
        else
            journal::write(true, "закреплённые: не загрузились: " + status.error().describe());
    }
}

}  // namespace drelt::core::chat
