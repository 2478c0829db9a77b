// The ring handler on every synced timeline event: a readable call notification goes to the ring rules at
// once; an event that did not decrypt, or a call-membership record, starts a watch that reads the room's
// latest messages three times for a notification that could not be read on arrival.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/call_members.hpp"
#include "drelt/matrix/sync/sync_service.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* encrypted_type = "m.room.encrypted";
constexpr std::int64_t watch_page = 10;

std::string type_of(const json& event) {
    if (!event.is_object()) return {};
    auto it = event.find("type");
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_rtc_notification(const json& event) { return type_of(event) == rtc_notification_type; }

std::vector<std::size_t> ring_candidates(std::span<const matrix::ReceivedEvent> events, std::string_view own_user) {
    std::vector<std::size_t> out;
    std::optional<std::size_t> newest_hidden;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& e = events[i].event;
        const std::string type = type_of(e);
        if (type == rtc_notification_type) {
            out.push_back(i);
            continue;
        }
        if (type != encrypted_type && type != matrix::room::call_member_type) continue;
        auto sender = e.find("sender");
        if (sender != e.end() && sender->is_string() && sender->get<std::string>() == own_user) continue;
        newest_hidden = i;
    }
    if (newest_hidden) out.insert(std::upper_bound(out.begin(), out.end(), *newest_hidden), *newest_hidden);
    return out;
}

bool Watching::add(const std::string& room) {
    std::lock_guard g(m_);
    return rooms_.insert(room).second;
}

void Watching::remove(const std::string& room) {
    std::lock_guard g(m_);
    rooms_.erase(room);
}

asio::awaitable<void> handle_rtc_notification(WatchSources& sources, Watching& watching, std::string room, json event) {
    const std::string type = type_of(event);
    if (type == rtc_notification_type) {
        journal::write(false, "приём: уведомление о звонке");
        // Made first, then awaited: GCC 12 mishandles temporaries inside a co_await.
        auto deciding = sources.decide(room, std::move(event));
        co_await std::move(deciding);
        co_return;
    }
    std::optional<std::uint64_t> sent;
    if (auto it = event.find("origin_server_ts"); it != event.end()) {
        if (it->is_number_unsigned())
            sent = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            sent = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    if (auto it = event.find("sender"); it != event.end() && it->is_string() && it->get<std::string>() == sources.own_user())
        co_return;
    const bool member_record = type == matrix::room::call_member_type;
    if (type != encrypted_type && !member_record) co_return;
    // The stamp is the server's: the age is taken on its clock, so a computer clock that is off neither
    // drops a fresh event nor keeps an old one.
    const std::uint64_t now = co_await sources.server_now();
    const std::uint64_t age = sent ? (now > *sent ? now - *sent : 0) : now;
    if (age > ring_timing().watch_max_age) co_return;
    journal::write(false, std::string("приём: ") + (member_record ? "запись участника звонка" : "не расшифровалось сразу"));
    if (!watching.add(room)) co_return;
    // A copy: the timings may be set anew while this watch sleeps.
    const auto delays = ring_timing().watch_delays;
    for (const auto delay : delays) {
        co_await sources.sleep(delay);
        auto reading = sources.latest(room);
        auto page = co_await std::move(reading);
        if (!page) {
            journal::write(true, "лента чата для звонка не пришла: " + page.error());
            continue;
        }
        for (auto& e : *page)
            if (is_rtc_notification(e)) {
                auto deciding = sources.decide(room, std::move(e));
                co_await std::move(deciding);
            }
    }
    watching.remove(room);
}

// --- the session's handler ------------------------------------------------------------------------------

namespace {

struct RingHandler {
    std::shared_ptr<Core> core;
    std::uint64_t generation = 0;
    std::uint64_t started = 0;
    Handled handled;
    Watching watching;
    // Loosely held: the handler lives on the sync service, which must not keep its own session alive.
    std::weak_ptr<MatrixAccount> account;
    std::weak_ptr<matrix::sync::SyncService> sync;
};

class SessionWatch final : public WatchSources {
public:
    SessionWatch(std::shared_ptr<RingHandler> h, group::Connected c) : h_(std::move(h)), c_(std::move(c)) {}

    std::string own_user() override { return c_.account->user_id(); }
    asio::awaitable<std::uint64_t> server_now() override { co_return co_await measured_server_now(c_.mx()); }
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }
    asio::awaitable<Result<std::vector<json>, std::string>> latest(std::string room) override {
        matrix::api::Messages page;
        page.room_id = room;
        page.limit = watch_page;
        auto got = co_await c_.mx().send(std::move(page));
        if (!got) co_return fail(got.error().describe());
        const auto decryptor = c_.account->sending().decryptor;
        std::vector<json> events;
        events.reserve(got->chunk.size());
        for (auto& e : got->chunk) {
            if (type_of(e) == encrypted_type && decryptor)
                if (auto plain = decryptor->decrypt(room, e)) {
                    events.push_back(std::move(plain->event));
                    continue;
                }
            events.push_back(std::move(e));
        }
        co_return events;
    }
    asio::awaitable<void> decide(std::string room, json event) override {
        auto sources = session_sources(h_->core, c_, room, h_->generation);
        auto deciding = decide_ring(*sources, std::move(room), std::move(event), h_->started, h_->handled);
        co_await std::move(deciding);
    }

private:
    std::shared_ptr<RingHandler> h_;
    group::Connected c_;
};

asio::awaitable<void> run_handler(std::shared_ptr<RingHandler> h, std::string room, json event) {
    if (h->core->generation() != h->generation) co_return;
    group::Connected c;
    c.account = h->account.lock();
    c.sync = h->sync.lock();
    if (!c.account || !c.sync) co_return;
    SessionWatch sources(h, std::move(c));
    auto handling = handle_rtc_notification(sources, h->watching, std::move(room), std::move(event));
    co_await std::move(handling);
}

}  // namespace

}  // namespace drelt::core::call

namespace drelt::core::lib {

namespace asio = boost::asio;
using nlohmann::json;

void register_ring_handler(const asio::any_io_executor& ex, const std::shared_ptr<Core>& core, group::Connected c,
                           std::uint64_t generation, std::uint64_t started) {
    using call::RingHandler;
    using call::run_handler;
    if (!c.sync) return;
    auto h = std::make_shared<RingHandler>();
    h->core = core;
    h->generation = generation;
    h->started = started;
    h->account = c.account;
    h->sync = c.sync;
    // Each run is a task of its own: the sync strand hands the event over and goes on. Only what can ring
    // gets one: a large first answer brings thousands of events.
    c.sync->add_timeline_batch_handler(
        [ex, h, own = c.account ? c.account->user_id() : std::string()](
            const std::string& room, std::span<const matrix::ReceivedEvent> events) {
            for (std::size_t i : call::ring_candidates(events, own))
                guard::spawn(ex, "звонок: вызов", run_handler(h, room, events[i].event));
        },
        "звонки");
}

}  // namespace drelt::core::lib
