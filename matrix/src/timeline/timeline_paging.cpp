// Paging back: the event cache first, its gaps filled from /messages, then /messages before the oldest
// cached event. Whatever the server gives is kept in the cache for the next time.
#include <algorithm>

#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "event_view.hpp"

namespace drelt::matrix::timeline {

namespace asio = boost::asio;

namespace {

// Wraps a cache error in the error type that the paging coroutines return.
Error store_failure(const store::StoreError& e) {
    return Error::transport(ErrorKind::File, store::describe(e));
}

// Each round reads the cache or asks the server once; a bound keeps a confused cache from looping.
constexpr int max_rounds = 16;

}  // namespace

// Reads up to count entries before the cursor and shows only those after the last gap, since older
// ones would appear to follow on directly. Leaves gap_, cache_exhausted_ and the cursor set for
// paginate_backwards, and returns how many events went to the model.
asio::awaitable<MxResult<std::size_t>> Timeline::load_from_cache(std::size_t count) {
    if (cursor_event_) {
        // A gap filled before the cursor (by this timeline or another of the room) moved the events after it.
        auto at = services_.store->events().find(room_id(), *cursor_event_);
        if (!at) co_return fail(store_failure(at.error()));
        // If the cursor's event is no longer found, the last known position stays in use.
        if (*at) cache_cursor_ = (*at)->position;
    }
    auto items = services_.store->events().items(room_id(), cache_cursor_, count);
    if (!items) co_return fail(store_failure(items.error()));
    gap_.reset();
    std::size_t first = 0;
    // Runs to the end so that the last gap, the one nearest to what is shown, wins. For e1, gap,
    // e2, gap, e3, e4 it leaves first at 4: e3 and e4 are shown, the rest waits until that gap is
    // filled.
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto* gap = std::get_if<store::Gap>(&(*items)[i].entry)) {
            gap_ = CachedGap{(*items)[i].position, gap->token};
            first = i + 1;
        }
    }
    // A short read without a gap means the cache has nothing older. Asked for 20, 12 entries
    // exhaust it; exactly 20 do not, and the next read finds out.
    cache_exhausted_ = !gap_ && items->size() < count;
    std::vector<ReceivedEvent> events;
    for (std::size_t i = first; i < items->size(); ++i) {
        const auto& cached = std::get<store::CachedEvent>((*items)[i].entry);
        // Exceptions are off, so a broken entry parses to a non-object and is skipped. The cursor
        // below still moves past it.
        json event = json::parse(cached.json, nullptr, false);
        if (event.is_object()) events.push_back(decrypt(event, cached.decryption));
    }
    learn_senders(events);
    // When the gap is the newest entry read, no event follows it. The cursor then stays put, and
    // the next read finds what filled the gap.
    if (first < items->size()) {
        cache_cursor_ = (*items)[first].position;
        cursor_event_ = std::get<store::CachedEvent>((*items)[first].entry).event_id;
    }
    change([&](TimelineModel& m) {
        auto batch = m.push_front_events(std::span<const ReceivedEvent>(events));
        // A cache that holds the room from its creation needs no server to say so.
        if (cache_exhausted_ && m.oldest_event_type() == "m.room.create") {
            auto more = m.set_start_reached(true);
            batch.insert(batch.end(), more.begin(), more.end());
        }
        return batch;
    });
    co_return events.size();
}

// Tries the token of the last fetch before the cache, then asks /context about the oldest loaded
// event. An empty optional is a success and means paging from the newest event.
asio::awaitable<MxResult<std::optional<std::string>>> Timeline::token_before_oldest() {
    if (back_token_) co_return back_token_;
    std::optional<std::string> oldest;
    {
        std::lock_guard lock(mutex_);
        oldest = model_.oldest_event_id();
    }
    if (!oldest) co_return std::optional<std::string>();  // nothing loaded: start from the newest
    api::ApiRequest context;
    context.path =
        api::path("/_matrix/client/v3/rooms/", api::seg(room_id()), "/context/", api::seg(*oldest));
    // Only the token is wanted, not the events around this one.
    context.query = {{"limit", "0"}};
    auto answer = co_await services_.client->call(context);
    if (!answer) co_return fail(std::move(answer.error()));
    // A missing token must be an error: passed on as empty, it would restart paging from the
    // newest event.
    if (!answer->contains("start") || !(*answer)["start"].is_string())
        co_return fail(Error::transport(ErrorKind::Decode, "the server gave no token before the event"));
    co_return (*answer)["start"].get<std::string>();
}

// Puts a page into the cache, not into the model; the next round of paginate_backwards reads it
// from there. Returns whether the server has nothing older.
asio::awaitable<MxResult<bool>> Timeline::fetch_from_server(std::size_t count,
                                                            std::optional<std::string> from,
                                                            std::optional<std::int64_t> gap_position) {
    api::Messages request{room_id(), from, std::nullopt, 'b', static_cast<std::int64_t>(count), std::nullopt};
    auto answer = co_await services_.client->send(request);
    if (!answer) co_return fail(std::move(answer.error()));
    // Either sign counts as the start of the room: no token to go on with, or no events in the
    // page.
    const bool reached = !answer->end || answer->chunk.empty();
    std::vector<store::CachedEvent> cached;
    // Paging back gives newest first while the cache runs oldest first, so e3, e2, e1 is stored as
    // e1, e2, e3.
    for (auto it = answer->chunk.rbegin(); it != answer->chunk.rend(); ++it) {
        auto [event, decryption] = decrypt(*it);
        std::string id = detail::string_at(event, "event_id");
        // The decryption result is stored beside the event, and load_from_cache hands it back to
        // decrypt. Events without an id are left out, as the cursor and the lookups go by id.
        if (!id.empty()) cached.push_back({id, event.dump(), decryption});
    }
    if (gap_position) {
        std::optional<std::string_view> remaining;
        // The end token marks what is still missing in the gap; none is passed when the server has
        // nothing older.
        if (!reached) remaining = *answer->end;
        auto filled = services_.store->events().fill_gap(room_id(), *gap_position, cached, remaining);
        if (!filled) co_return fail(store_failure(filled.error()));
        gap_.reset();
    } else {
        auto added = services_.store->events().prepend(room_id(), cached);
        if (!added) co_return fail(store_failure(added.error()));
        // Only paging before the whole cache moves this token. One from a gap points into the
        // middle of the history and would be wrong for token_before_oldest.
        back_token_ = answer->end;
    }
    cache_exhausted_ = false;  // what came is in the cache now, before the cursor
    if (reached) change([](TimelineModel& m) { return m.set_start_reached(true); });
    co_return reached;
}

// Loads until count events came, the start is reached or the rounds run out, so fewer may arrive.
// For 20 wanted with 5 before a gap, round one shows 5 and fetches 15, and round two reads those
// from the cache. Returns whether the start is reached; a timeline that is not live answers true
// at once.
asio::awaitable<MxResult<bool>> Timeline::paginate_backwards(std::size_t count) {
    if (setup_.focus != Focus::live) co_return true;
    std::size_t loaded = 0;
    for (int round = 0; round < max_rounds && loaded < count; ++round) {
        {
            std::lock_guard lock(mutex_);
            // Both are needed: the server may have reached the start while its last page still
            // waits in the cache.
            if (model_.start_reached() && cache_exhausted_) break;
        }
        if (!cache_exhausted_) {
            auto got = co_await load_from_cache(count - loaded);
            if (!got) co_return fail(std::move(got.error()));
            loaded += *got;
            if (loaded >= count) break;
            if (gap_) {
                auto fetched = co_await fetch_from_server(count - loaded, gap_->token, gap_->position);
                if (!fetched) co_return fail(std::move(fetched.error()));
                continue;
            }
            // A full read without a gap can still fall short when broken entries were skipped, so
            // the cache is read on before the server is asked.
            if (!cache_exhausted_) continue;
        }
        bool start;
        {
            std::lock_guard lock(mutex_);
            // Read again because load_from_cache may just have found the room's creation. The lock
            // ends with this block, so it is not held across the co_await below.
            start = model_.start_reached();
        }
        if (start) break;
        auto token = co_await token_before_oldest();
        if (!token) co_return fail(std::move(token.error()));
        auto fetched = co_await fetch_from_server(count - loaded, *token, std::nullopt);
        if (!fetched) co_return fail(std::move(fetched.error()));
    }
    fetch_missing_replies();
    std::lock_guard lock(mutex_);
    co_return model_.start_reached();
}

// Returns false without a request when there is nothing to mark or the receipt would not move
// forward, and true once the server has accepted it.
asio::awaitable<MxResult<bool>> Timeline::mark_as_read() {
    std::optional<std::string> latest;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, so an event arriving during the request is not marked as read.
        latest = model_.latest_event_id();
        if (!latest || !model_.receipt_moves_forward(*latest)) co_return false;
    }
    api::SendReceipt receipt{room_id(), "m.read", *latest, std::nullopt};
    auto sent = co_await services_.client->send(receipt);
    if (!sent) co_return fail(std::move(sent.error()));
    const std::string own = model_.own_user_id();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Set only after the server accepted, so a failed request leaves the local receipt as it was.
    change([&](TimelineModel& m) { return m.set_receipt(own, *latest, now); });
    co_return true;
}

// Rebuilds the model from the given ids in their order, taking each event from the cache or else
// from the server.
asio::awaitable<MxStatus> Timeline::set_pinned_events(std::vector<std::string> event_ids) {
    std::vector<ReceivedEvent> events;
    for (const auto& id : event_ids) {
        json event;
        std::optional<Decryption> known;
        auto cached = services_.store->events().find(room_id(), id);
        if (cached && *cached)
            if (auto* e = std::get_if<store::CachedEvent>(&(*cached)->entry)) {
                event = json::parse(e->json, nullptr, false);
                known = e->decryption;
            }
        // True for an event that is not cached, a cache read that failed and a broken entry alike;
        // all three ask the server.
        if (!event.is_object()) {
            api::GetEvent get{room_id(), id};
            auto answer = co_await services_.client->send(get);
            if (!answer) {
                // A pinned event that is missing or hidden from the user is left out. Another
                // error ends the call before the model is touched.
                if (answer.error().is("M_NOT_FOUND") || answer.error().is("M_FORBIDDEN")) continue;
                co_return fail(std::move(answer.error()));
            }
            event = *answer;
        }
        events.push_back(decrypt(event, known));
    }
    learn_senders(events);
    // Taken after the last co_await, so the comparison, the swap and the publishing happen as one
    // step under the lock.
    std::lock_guard lock(mutex_);
    auto before = model_.items();
    TimelineModel fresh(TimelineOptions{model_.own_user_id(),
                                        setup_.filter ? setup_.filter : default_event_filter, setup_.day_of});
    // The profiles belong to the model being replaced, so they are carried over before the events
    // go in.
    fresh.set_profiles({model_.profiles().begin(), model_.profiles().end()});
    fresh.push_back_events(std::span<const ReceivedEvent>(events));
    model_ = std::move(fresh);
    auto batch = diff_items(before, model_.items());
    // An unchanged list neither raises the version nor wakes the subscribers.
    if (!batch.empty()) {
        ++version_;
        changes_.publish(batch);
    }
    co_return MxStatus{};
}

}  // namespace drelt::matrix::timeline
