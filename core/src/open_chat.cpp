// The open chat: its live timeline fed from sync, the first "rights" and "timeline", the feed task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "drelt/core/build_items.hpp"
#include "drelt/core/items.hpp"
#include "drelt/core/journal.hpp"
#include "drelt/core/open.hpp"
#include "drelt/core/open_context.hpp"
#include "drelt/core/rights.hpp"
#include "drelt/core/session.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::core {

namespace asio = boost::asio;
using matrix::timeline::Timeline;

namespace chat {

// Returned by reference, so an assignment through it changes the wait for the feed tasks too: they
// read the value afresh in each round.
std::chrono::milliseconds& collection_window() {
    static std::chrono::milliseconds window{50};
    return window;
}

// The open chat's place among the session's live timelines; one per open chat.
class FeedRoute {
public:
    // The token stands for the attachment. Its type is erased, because holding it and letting it
    // go is all this class does with it.
    explicit FeedRoute(std::shared_ptr<void> token) : token_(std::move(token)) {}
    // Once this returns no sync event reaches the timeline.
    void detach(std::uint64_t) {
        // A second call finds the token already empty and changes nothing.
        std::lock_guard lk(m_);
        token_.reset();
    }

private:
    std::mutex m_;
    std::shared_ptr<void> token_;
};

namespace {

// Treats a delivery as a bare signal: the batch itself is not read, and the whole list is built
// again from the timeline. The arguments come by value because the task is detached and runs on
// after its starter returns. The timeline comes weak, so the task does not keep a dropped one
// alive.
asio::awaitable<void> watch_timeline(matrix::Broadcast<matrix::timeline::ChangeBatch>::Receiver changes,
                                     std::weak_ptr<Timeline> weak, std::shared_ptr<OpenContext> ctx,
                                     std::shared_ptr<OpenSink> sink, std::string room,
                                     std::shared_ptr<std::atomic<bool>> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto d = co_await changes.next();
        if (stop->load() || d.kind == matrix::Delivery<matrix::timeline::ChangeBatch>::Kind::closed)
            co_return;
        // Changes gather for one window and go out as one list: with 50 ms, changes at 0, 10 and
        // 40 ms make a single "timeline" shortly after 50.
        timer.expires_after(collection_window());
        co_await timer.async_wait(asio::use_awaitable);
        if (stop->load()) co_return;
        // Empties what piled up during the wait, since the list built below already covers it.
        // Meeting the closed mark here ends only this inner loop, so the last list is still sent.
        for (;;) {
            auto more = changes.try_next();
            if (!more) break;
            if (more->kind == matrix::Delivery<matrix::timeline::ChangeBatch>::Kind::closed) break;
        }
        auto tl = weak.lock();
        if (!tl || stop->load()) co_return;
        emit_timeline(*tl, *ctx, *sink, room);
    }
}

}  // namespace

void emit_timeline(const Timeline& timeline, const OpenContext& ctx, const OpenSink& sink, const std::string& room) {
    auto items = timeline.items();
    auto list = build_items(std::span<const matrix::timeline::TimelineItem>(items), ctx);
    sink("timeline", nlohmann::ordered_json(timeline_json(list, room)));
}

}  // namespace chat

Open& Open::operator=(Open&& other) noexcept {
    // Self-assignment has to be skipped: drop() would clear the very members about to be moved.
    if (this != &other) {
        drop();
        room = std::move(other.room);
        tasks = std::move(other.tasks);
        timeline = std::move(other.timeline);
        context = std::move(other.context);
        sink = std::move(other.sink);
        route = std::move(other.route);
        route_generation_ = other.route_generation_;
    }
    return *this;
}

// Tells the tasks to end first, then cuts the feed from sync, and only then lets the timeline and
// context go. It may run again on an empty object: the members are left cleared and the route is
// tested for null.
void Open::drop() {
    for (const auto& t : tasks) t.abort();
    tasks.clear();
    if (route) route->detach(route_generation_);
    route.reset();
    timeline.reset();
    context.reset();
    sink.reset();
    room.clear();
}

asio::awaitable<Result<Open, std::string>> Open::make(std::string room_id, OpenSink sink_fn,
                                                      std::shared_ptr<matrix::sync::SyncService> sync,
                                                      std::shared_ptr<MatrixAccount> account) {
    auto parsed = matrix::RoomId::parse(room_id);
    if (!parsed) co_return fail(std::string("неверный адрес чата"));
    // Without a sync service the room counts as unknown, so the caller gets the same answer as for
    // a chat not joined.
    auto info = sync ? sync->rooms().get(room_id) : std::nullopt;
    if (!info || info->membership != matrix::room::Membership::join) co_return fail(std::string("чата нет"));

    auto ctx = std::make_shared<chat::OpenContext>();
    ctx->own_user = account->user_id();
    ctx->dm = info->is_direct();
    ctx->encrypted = info->is_encrypted();
    const chat::ChatRights rights = chat::rights_from(nullptr, ctx->own_user, false);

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
    auto [items, changes] = tl->subscribe();

    Open open;
    open.room = room_id;
    open.timeline = tl;
    open.context = ctx;
    open.sink = std::make_shared<OpenSink>(std::move(sink_fn));
    open.route = route;

    // Rights go out before the timeline, and the feed task starts only after both, so no later
    // list can overtake the first one.
    if (!rights.write) journal::write(false, "чат: писать нельзя — поля ввода нет");
    (*open.sink)("rights", nlohmann::ordered_json(chat::rights_json(open.room, rights, false)));
    auto list = chat::build_items(std::span<const matrix::timeline::TimelineItem>(items), *ctx);
    (*open.sink)("timeline", nlohmann::ordered_json(chat::timeline_json(list, open.room)));

    // The handle kept in `tasks` and the running task share one stop flag, which is how the
    // detached task can still be reached.
    chat::TaskHandle feed;
    auto task = chat::watch_timeline(std::move(changes), tl, ctx, open.sink, open.room, feed.stop);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    open.tasks.push_back(feed);
    co_return open;
}

// Passes on the answer of the timeline's paging and sends nothing to the sink itself. Without a
// timeline, as after drop(), it fails with a text and does not touch the null pointer.
asio::awaitable<Result<bool, std::string>> Open::older(std::size_t count) {
    if (!timeline) co_return fail(std::string("чат не открыт"));
    auto paged = co_await timeline->paginate_backwards(count);
    if (!paged) co_return fail(paged.error().describe());
    co_return *paged;
}

}  // namespace drelt::core
