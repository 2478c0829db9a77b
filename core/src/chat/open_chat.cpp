// The open chat: its live timeline fed from sync, the first "rights" and "timeline", the feed task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "drelt/core/chat/open_chat.hpp"

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/chat/rights.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "chat/open_watch.hpp"

namespace drelt::core {

namespace asio = boost::asio;
using matrix::timeline::Timeline;

namespace chat {

// A function-local static, set to 50 ms at the first call. It is atomic because the feed task
// reads it anew for each burst of changes, so a stored value takes effect from the next burst
// without restarting the task.
std::atomic<std::chrono::milliseconds>& collection_window() {
    static std::atomic<std::chrono::milliseconds> window{std::chrono::milliseconds(50)};
    return window;
}

// The open chat's place among the session's live timelines; one per open chat.
class FeedRoute {
public:
    // The token is whatever attaching the timeline returned, held without its type; this class
    // only decides when it is let go.
    explicit FeedRoute(std::shared_ptr<void> token) : token_(std::move(token)) {}
    // Once this returns no sync event reaches the timeline.
    void detach(std::uint64_t) {
        // A second call finds the pointer already empty and changes nothing. The generation is
        // ignored because a route belongs to one chat, unlike the shared PinnedRelay.
        std::lock_guard lk(m_);
        token_.reset();
    }

private:
    std::mutex m_;
    std::shared_ptr<void> token_;
};

// The event an edit or a redaction acts on; empty for any other event.
std::string changed_target(const nlohmann::json& event) {
    using matrix::api::object_at;
    using matrix::api::text;
    // Matrix puts the target of a redaction at the top level in older room versions and inside
    // content in newer ones, so both places are read, the top level first.
    if (text(event, "type") == "m.room.redaction") {
        if (auto id = matrix::api::opt_string(event, "redacts")) return *id;
        return text(object_at(event, "content"), "redacts");
    }
    // Replies and reactions carry m.relates_to too; only the m.replace relation marks an edit, and
    // the others give an empty target.
    const auto& rel = object_at(object_at(event, "content"), "m.relates_to");
    if (text(rel, "rel_type") != "m.replace") return {};
    return text(rel, "event_id");
}

// A linear search through the current items; those that hold no event are passed over.
bool shows_event(const Timeline& timeline, const std::string& event_id) {
    for (const auto& item : timeline.items())
        if (const auto* e = item.event(); e && e->event_id == event_id) return true;
    return false;
}

// Edits and redactions of pinned messages, passed from sync to the open chat's pinned timeline so the
// pins row follows them; every other event stays out of it. A sync service's handlers cannot be
// removed, so each service gets one handler that forwards to whatever pinned timeline is attached now.
class PinnedRelay {
public:
    // The caller must keep the returned number, as detach needs it to prove that the attachment is
    // still its own. The timeline is held weakly, so the relay does not prolong its life.
    std::uint64_t attach(std::string room, std::weak_ptr<Timeline> pinned) {
        std::lock_guard lk(m_);
        room_ = std::move(room);
        pinned_ = std::move(pinned);
        return ++generation_;
    }
    // Held across the feeding, so once this returns no event reaches the detached timeline.
    void detach(std::uint64_t generation) {
        std::lock_guard lk(m_);
        // Chats of one service share this relay. If chat A attached as 1 and chat B then as 2, a
        // late detach(1) from A must not cut off B.
        if (generation != generation_) return;
        room_.clear();
        pinned_.reset();
    }
    // Runs for each event the service hands over, so the cheap room comparison comes first. The
    // mutex is not recursive and stays locked during the feeding: nothing called from here may
    // attach to or detach from this same relay.
    void feed(const std::string& room, const nlohmann::json& event) {
        std::lock_guard lk(m_);
        if (room_.empty() || room != room_) return;
        auto pinned = pinned_.lock();
        if (!pinned) return;
        const std::string target = changed_target(event);
        // An edit of a message that is not pinned has a target too, but the pinned timeline does
        // not show it, so it stops here.
        if (!target.empty() && shows_event(*pinned, target))
            pinned->add_live_events(std::span<const nlohmann::json>(&event, 1));
    }

private:
    std::mutex m_;
    std::string room_;
    std::weak_ptr<Timeline> pinned_;
    // Raised before it is returned, so the first attachment gets 1.
    std::uint64_t generation_ = 0;
};

namespace {

// Returns the one relay of this service, creating it on first use. The keys are weak, so the map
// does not keep a service alive, and owner_less compares ownership and not addresses: an expired
// key keeps its place in the order, and a new service at a reused address is not taken for the old
// one.
std::shared_ptr<PinnedRelay> relay_for(const std::shared_ptr<matrix::sync::SyncService>& sync) {
    static std::mutex m;
    static std::map<std::weak_ptr<matrix::sync::SyncService>, std::shared_ptr<PinnedRelay>,
                    std::owner_less<std::weak_ptr<matrix::sync::SyncService>>>
        relays;
    std::lock_guard lk(m);
    // Entries of services that are gone are cleared at each call, which keeps the map from growing
    // with each new session.
    std::erase_if(relays, [](const auto& kv) { return kv.first.expired(); });
    auto& r = relays[sync];
    // The handler is added only together with a new relay. Adding one per opened chat would feed
    // the same edit to the pinned timeline several times.
    if (!r) {
        r = std::make_shared<PinnedRelay>();
        // The handler owns the relay but not the service, so the service does not end up holding
        // itself.
        sync->add_timeline_handler(
            [relay = r](const std::string& room, const nlohmann::json& event) { relay->feed(room, event); },
            "закреплённые открытого чата");
    }
    return r;
}

// Turns bursts of changes into single emissions: the first change starts the window, the rest are
// drained after it, and the list is built once. Twenty batches within 50 ms give one "timeline".
// The contents of the batches are not used, because the list is read whole from the timeline.
asio::awaitable<void> watch_timeline(matrix::Broadcast<matrix::timeline::ChangeBatch>::Receiver changes,
                                     std::weak_ptr<Timeline> weak, std::shared_ptr<OpenContext> ctx,
                                     std::shared_ptr<OpenSink> sink, std::string room,
                                     std::shared_ptr<std::atomic<bool>> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto d = co_await changes.next();
        if (stop->load() || d.closed()) co_return;
        timer.expires_after(collection_window().load());
        co_await timer.async_wait(asio::use_awaitable);
        // The chat may have been closed during the wait, so the flag is read again before anything
        // is emitted.
        if (stop->load()) co_return;
        for (;;) {
            auto more = changes.try_next();
            if (!more) break;
            // A closed channel ends only the draining here; the changes gathered so far still lead
            // to one last list.
            if (more->closed()) break;
        }
        // Locked only after the waits, so the task does not keep the timeline alive while it is
        // suspended.
        auto tl = weak.lock();
        if (!tl || stop->load()) co_return;
        // A list that cannot be built this time leaves the feed waiting for the next change.
        guard::run("чат: лента не собралась", [&] { emit_timeline(*tl, *ctx, *sink, room); });
    }
}

}  // namespace

// Sends the whole list and not a difference. Both the live feed and pins_pass call it, the latter
// because a changed set of pins alters messages whose events did not change.
void emit_timeline(const Timeline& timeline, const OpenContext& ctx, const OpenSink& sink,
                   const std::string& room) {
    // A named local, since the span below only points into it.
    auto items = timeline.items();
    auto list = build_items(std::span<const matrix::timeline::TimelineItem>(items), ctx);
    sink("timeline", nlohmann::ordered_json(timeline_json(list, room)));
}

}  // namespace chat

namespace {

// The timeline of the room's pinned events, loaded with the list sync last gave.
asio::awaitable<Result<std::shared_ptr<Timeline>, std::string>> build_pinned(
    std::shared_ptr<MatrixAccount> account, std::shared_ptr<matrix::timeline::EventDecryptor> decryptor,
    std::string room, std::vector<std::string> ids) {
    // The null stands where Open::make passes the send queue: this timeline only shows events and
    // sends nothing.
    matrix::timeline::TimelineServices services{account->mx(), account->store().get(), nullptr,
                                                std::move(decryptor)};
    matrix::timeline::TimelineSetup setup{
        .room_id = room, .focus = matrix::timeline::Focus::pinned_events, .filter = chat::timeline_filter};
    auto built = co_await Timeline::build(std::move(services), std::move(setup));
    if (!built) co_return fail(built.error().describe());
    std::shared_ptr<Timeline> tl = *built;
    // The timeline is empty of pins until this load succeeds, so a failure gives the caller an
    // error and not a half-ready timeline.
    auto loaded = co_await tl->set_pinned_events(std::move(ids));
    if (!loaded) co_return fail(loaded.error().describe());
    co_return tl;
}

}  // namespace

// The chat being replaced is dropped first. Overwriting its fields alone would lose the task
// handles and the generation needed to detach it. The generations are plain numbers and stay in
// the source too, but its route and relay are null after the move, so its own drop detaches
// nothing.
Open& Open::operator=(Open&& other) noexcept {
    // Without this test a self-assignment would drop the very chat it is meant to keep.
    if (this != &other) {
        drop();
        room = std::move(other.room);
        tasks = std::move(other.tasks);
        timeline = std::move(other.timeline);
        context = std::move(other.context);
        sink = std::move(other.sink);
        route = std::move(other.route);
        route_generation_ = other.route_generation_;
        pinned = std::move(other.pinned);
        relay = std::move(other.relay);
        relay_generation_ = other.relay_generation_;
    }
    return *this;
}

// Stops the tasks, then cuts the timelines off from sync, and only then releases what they used.
// Each detach is guarded by a null check, so a repeated call does nothing more.
void Open::drop() {
    for (const auto& t : tasks) t.abort();
    tasks.clear();
    if (route) route->detach(route_generation_);
    route.reset();
    // The relay outlives the chat and may already serve the next one, hence the generation. The
    // reset below gives up only this chat's reference.
    if (relay) relay->detach(relay_generation_);
    relay.reset();
    pinned.reset();
    timeline.reset();
    context.reset();
    sink.reset();
    room.clear();
}

namespace {

// Without a first screen the answer is no, which makes stored_room give up after a single lookup.
bool on_first_screen(const matrix::sync::SyncService& sync, const std::string& room_id) {
    const auto screen = sync.first_screen();
    if (!screen) return false;
    for (const auto& r : screen->rooms)
        if (r.room_id == room_id) return true;
    return false;
}

// A row of a fresh sign-in's first screen can be clicked before the first answer has stored its room:
// that chat opens once it has, rather than being refused as gone.
asio::awaitable<std::optional<matrix::room::RoomInfo>> stored_room(const std::shared_ptr<matrix::sync::SyncService>& sync,
                                                                    const std::string& room_id) {
    // Open::make relies on this: a null service ends as a missing chat before make uses the
    // service itself.
    if (!sync) co_return std::nullopt;
    constexpr auto step = std::chrono::milliseconds(100);
    constexpr int limit = 600;  // a first answer that takes a minute is no longer worth waiting for
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The lookup comes before the limit is tested, so there are up to 601 lookups with 600 waits
    // of 100 ms between them, 60 seconds in all.
    for (int i = 0;; ++i) {
        if (auto info = sync->rooms().get(room_id)) co_return info;
        // A room that is not on the first screen is refused at once, without a wait. The test is
        // repeated in each round, so the waiting also ends when the screen no longer lists the
        // room.
        if (i == limit || !on_first_screen(*sync, room_id)) co_return std::nullopt;
        timer.expires_after(step);
        boost::system::error_code ec;
        // A timer error arrives in ec instead of being thrown and ends the search like a missing
        // room.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
    }
}

}  // namespace

// Checks and builds first, then emits "rights" and "timeline" itself, and only then starts the
// tasks that may emit again, so the first list cannot be overtaken by a later one. Pins come last
// and may fail without failing the chat.
asio::awaitable<Result<Open, std::string>> Open::make(std::string room_id, OpenSink sink_fn,
                                                      std::shared_ptr<matrix::sync::SyncService> sync,
                                                      std::shared_ptr<MatrixAccount> account) {
    auto parsed = matrix::RoomId::parse(room_id);
    if (!parsed) co_return fail(std::string("неверный адрес чата"));
    auto info = co_await stored_room(sync, room_id);
    // A room the user was only invited to, or has left, gets the same answer as an unknown one.
    if (!info || info->membership != matrix::room::Membership::join) co_return fail(std::string("чата нет"));

    auto ctx = std::make_shared<chat::OpenContext>();
    ctx->own_user = account->user_id();
    ctx->dm = info->is_direct();
    ctx->encrypted = info->is_encrypted();
    // Each item carries its decryption's verdict; a plain event in an encrypted room vouches for nobody.
    ctx->proof_of = chat::sender_proof;
    // A null pointer tells rights_from and admins_from that the room has no power levels object.
    const nlohmann::json* levels = info->power_levels.is_object() ? &info->power_levels : nullptr;
    // Both parts are needed: the room version must give creators unlimited power, and the own user
    // must be one of them.
    const bool unlimited = matrix::room::creators_have_unlimited_power(info->creation.room_version) &&
                           info->creation.is_creator(ctx->own_user);
    const chat::ChatRights rights = chat::rights_from(levels, ctx->own_user, unlimited);
    ctx->admins = chat::admins_from(info->creation.creators, levels, ctx->own_user);

    // Taken once, so the timelines, the queue and the decryptor used below come from the same
    // answer.
    const MatrixAccount::Sending sending = account->sending();
    if (!sending.timelines) co_return fail(std::string("сессия ещё не готова"));
    matrix::timeline::TimelineServices services{account->mx(), account->store().get(), sending.queue,
                                                sending.decryptor};
    matrix::timeline::TimelineSetup setup{.room_id = room_id, .filter = chat::timeline_filter};
    auto built = co_await Timeline::build(std::move(services), std::move(setup));
    if (!built) co_return fail(built.error().describe());
    std::shared_ptr<Timeline> tl = *built;

    // Attached before subscribing, so no sync event falls between the first list and the stream.
    auto route = std::make_shared<chat::FeedRoute>(sending.timelines->attach(tl));
    // The items become the first list sent below, while the changes go to the feed task.
    auto [items, changes] = tl->subscribe();

    Open open;
    open.room = room_id;
    open.timeline = tl;
    open.context = ctx;
    open.sink = std::make_shared<OpenSink>(std::move(sink_fn));
    open.route = route;

    // These first rights carry secure as false. In a group, watch_secure may later send them again
    // with true.
    if (!rights.write) journal::write(false, "чат: писать нельзя — поля ввода нет");
    (*open.sink)("rights", nlohmann::ordered_json(chat::rights_json(open.room, rights, false)));
    auto list = chat::build_items(std::span<const matrix::timeline::TimelineItem>(items), *ctx);
    (*open.sink)("timeline", nlohmann::ordered_json(chat::timeline_json(list, open.room)));

    auto ex = co_await asio::this_coro::executor;
    chat::TaskHandle feed;
    // The task and the handle kept in open.tasks share one stop flag, which is how a later drop
    // reaches the running task. The timeline is passed as a weak pointer; the strong one stays in
    // open.
    auto task = chat::watch_timeline(std::move(changes), tl, ctx, open.sink, open.room, feed.stop);
    guard::spawn(ex, "чат: лента", std::move(task));
    open.tasks.push_back(feed);

    // Direct chats do not read the group flags, so their rights are sent once.
    if (!ctx->dm) {
        chat::TaskHandle secure;
        auto prepared = chat::rights_json(open.room, rights, true);
        auto check =
            chat::watch_secure(account->mx(), open.sink, open.room, std::move(prepared), secure.stop);
        guard::spawn(ex, "чат: защита", std::move(check));
        open.tasks.push_back(secure);
    }

    // Subscribed before the first load, so a change of the pinned list in between is not missed.
    auto updates = sync->subscribe_room_updates();
    // The messages are already on the page while this load is awaited.
    auto built_pins = co_await build_pinned(account, sending.decryptor, room_id, info->pinned_events);
    // Result needs some value from the start; both branches below replace this empty failure.
    Result<std::weak_ptr<Timeline>, std::string> handed = fail(std::string());
    if (built_pins) {
        open.pinned = *built_pins;
        open.relay = chat::relay_for(sync);
        // Attached only once the pins are loaded, because the relay passes on edits of shown
        // messages only.
        open.relay_generation_ = open.relay->attach(open.room, open.pinned);
        handed = std::weak_ptr<Timeline>(open.pinned);
    } else {
        handed = fail(built_pins.error());
    }
    chat::TaskHandle pins;
    // A failed build is handed over as well, so that watch_pins writes it to the journal.
    auto watch = chat::watch_pins(std::move(handed), open.room, ctx, open.sink, tl, pins.stop);
    guard::spawn(ex, "чат: закреплённые", std::move(watch));
    // Both pin tasks use the stop flag of the one handle, which is why it is stored once.
    if (open.pinned) {
        // The list just loaded goes in as the one shown, so an update that leaves the pins as they
        // are causes no second load.
        auto follow = chat::follow_pinned_state(std::move(updates), sync, open.pinned, open.room,
                                                info->pinned_events, pins.stop);
        guard::spawn(ex, "чат: список закреплённых", std::move(follow));
    }
    open.tasks.push_back(pins);
    co_return open;
}

// The older messages are not returned from here, only the flag that paging gave.
asio::awaitable<Result<bool, std::string>> Open::older(std::size_t count) {
    if (!timeline) co_return fail(std::string("чат не открыт"));
    auto paged = co_await timeline->paginate_backwards(count);
    if (!paged) co_return fail(paged.error().describe());
    co_return *paged;
}

}  // namespace drelt::core

namespace drelt::core::lib {

// The slot is held until the paging has finished, as the call runs on the chat inside it.
boost::asio::awaitable<Result<bool, std::string>> older(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    if (!slot.slot()) co_return fail(std::string("чат не открыт"));
    co_return co_await slot.slot()->older(30);
}

}  // namespace drelt::core::lib
