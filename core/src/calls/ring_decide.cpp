// The ring rules for one call notification: own and repeated ones dropped, the ring time on the server's
// clock, silence for calls over before the start and for muted groups, the caller's title, the calls
// privacy choice, and at most one "call_in".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "base/text.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A number may be stored as signed even when it is not negative, so both forms are accepted. A
// value of -1, 1.5 or "5" counts as absent.
std::optional<std::uint64_t> unsigned_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

constexpr auto& text_of = matrix::api::opt_string;

// True for a mention of the whole room or of the own user id. The type is checked before get,
// which would throw on a "room" that is not a boolean. A mention is what lets a call through in a
// muted group.
bool mentions(const json& content, std::string_view own_user) {
    auto it = content.find("m.mentions");
    if (it == content.end() || !it->is_object()) return false;
    if (auto room = it->find("room"); room != it->end() && room->is_boolean() && room->get<bool>()) return true;
    if (auto users = it->find("user_ids"); users != it->end())
        for (const auto& u : lib::json_strings(*users))
            if (u == own_user) return true;
    return false;
}

}  // namespace

// Checks everything required before filling the result, so a failure names the first thing missing
// and no half-filled notification gets out. The call intent and the mentions are optional.
Result<RingNotification, std::string> parse_notification(const json& event, std::string_view own_user) {
    if (!event.is_object()) return fail(std::string("событие не объект"));
    RingNotification n;
    auto id = text_of(event, "event_id");
    auto sender = text_of(event, "sender");
    auto sent = unsigned_of(event, "origin_server_ts");
    if (!id) return fail(std::string("нет event_id"));
    if (!sender) return fail(std::string("нет sender"));
    if (!sent) return fail(std::string("нет origin_server_ts"));
    auto content = event.find("content");
    if (content == event.end() || !content->is_object()) return fail(std::string("нет content"));
    auto type = text_of(*content, "notification_type");
    auto sender_ts = unsigned_of(*content, "sender_ts");
    auto lifetime = unsigned_of(*content, "lifetime");
    if (!type) return fail(std::string("нет notification_type"));
    if (!sender_ts) return fail(std::string("нет sender_ts"));
    if (!lifetime) return fail(std::string("нет lifetime"));
    n.event_id = std::move(*id);
    n.sender = std::move(*sender);
    n.sent = *sent;
    // Any other notification type is accepted as well and counts as a call that does not ring this
    // user directly.
    n.ring = *type == "ring";
    // An absent intent compares unequal to "video", so it reads as a voice call.
    n.video = text_of(*content, "m.call.intent") == std::optional<std::string>("video");
    n.sender_ts = *sender_ts;
    n.lifetime = *lifetime;
    n.mentioned = mentions(*content, own_user);
    return n;
}

// Answers true once per event id. The search and the insertion share one lock, so two coroutines
// holding the same event cannot both win. Only the latest handled_kept ids are remembered, and an
// id pushed out would count as new again.
bool Handled::take(const std::string& event_id) {
    std::lock_guard g(m_);
    if (std::find(ids_.begin(), ids_.end(), event_id) != ids_.end()) return false;
    ids_.push_back(event_id);
    while (ids_.size() > handled_kept) ids_.pop_front();
    return true;
}

}  // namespace drelt::core::call

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

// Applies the privacy choice: "none" bars everyone, "contacts" asks for a saved contact or another
// direct chat with the caller, and anything else lets the call ring. The strings are copies
// because the coroutine suspends; the sources must outlive it.
asio::awaitable<bool> may_call_me(call::RingSources& sources, std::string caller, std::string room_id) {
    auto loading = sources.privacy();
    auto privacy = co_await std::move(loading);
    // An unreadable choice lets the call ring: a missed call for every ring until the object is mended would
    // be worse. The loader wrote its line.
    if (!privacy) co_return true;
    const std::string calls = lib::json_text(*privacy, "calls").value_or("");
    if (calls == "none") co_return false;
    // A missing or unknown choice ends here and allows the call.
    if (calls != "contacts") co_return true;
    // Every awaited call is made first, then awaited: GCC 12 mishandles temporaries inside a co_await.
    auto reading = sources.account_json(call::contacts_kind);
    const json contacts = co_await std::move(reading);
    if (contacts.is_object() && contacts.contains("users"))
        for (const auto& u : lib::json_strings(contacts["users"]))
            if (u == caller) co_return true;
    // The calling room itself does not count, since a direct chat just opened by a stranger would
    // otherwise vouch for its own call.
    for (const auto& row : sources.state().rooms)
        if (row.dm && row.id != room_id && row.peer == caller) co_return true;
    co_return false;
}

}  // namespace drelt::core::group

namespace drelt::core::call {

// The checks that need no waiting come first, then the time left, the mute list, the title and the
// privacy choice. It ends in one emit or in silence. The sources and the handled ids are
// references and must outlive the coroutine.
asio::awaitable<void> decide_ring(RingSources& sources, std::string room_id, json event, std::uint64_t started,
                                  Handled& handled) {
    const std::string me = sources.own_user();
    auto parsed = parse_notification(event, me);
    if (!parsed) {
        journal::write(true, "уведомление о звонке не разобралось: " + parsed.error());
        co_return;
    }
    const RingNotification n = std::move(*parsed);
    // Tested before take, so own notifications use up no place among the remembered ids.
    if (n.sender == me) co_return;
    // The id is taken before the first await, so a repeat that arrives while this one is waiting
    // is dropped.
    if (!handled.take(n.event_id)) co_return;
    // Has to come before the comparison below: the session's source measures the server clock on
    // the way, and on_server_clock then uses that offset.
    const std::uint64_t left = co_await sources.time_left(n.sent, n.sender_ts, n.lifetime);
    // The start is on this computer's clock and the stamp on the server's: both on the server's.
    if (left < 2000 && n.sent < on_server_clock(started)) {
        journal::write(false, "уведомление о звонке до запуска — молчу");
        co_return;
    }
    const bool direct = sources.direct();
    // The mute list matters only for a group call that is not of the ring type; direct chats and
    // ringing notifications skip it.
    if (!direct && !n.ring) {
        auto reading = sources.account_json(mute_kind);
        const json mute = co_await std::move(reading);
        std::vector<std::string> muted;
        if (mute.is_object() && mute.contains("rooms")) muted = lib::json_strings(mute["rooms"]);
        if (std::find(muted.begin(), muted.end(), room_id) != muted.end() && !n.mentioned) {
            journal::write(false, "звонок в группе без уведомлений — молчу");
            co_return;
        }
    }
    std::optional<std::string> row_name;
    bool aliased = false;
    // The snapshot is a temporary, and binding the loop straight to its member keeps it alive.
    // Putting a function call around that member could end its life before the loop runs.
    for (const auto& row : sources.state().rooms)
        if (row.id == room_id) {
            row_name = row.name;
            aliased = row.real.has_value();
            break;
        }
    std::optional<std::string> profile;
    // Only a direct chat asks the server for a profile, and only if its row lacks a name or a real
    // value. A failed lookup leaves the profile empty, and the title falls back to the row, then
    // the room, then the plain word.
    if (direct && (!row_name || !aliased)) {
        auto asking = sources.profile_name(n.sender);
        profile = co_await std::move(asking);
    }
    std::string title = "Звонок";
    if (profile)
        title = *profile;
    else if (row_name)
        title = *row_name;
    else if (auto name = sources.room_name())
        title = *name;
    bool barred = false;
    // The privacy choice is asked only for a ringing call; other notifications are never barred.
    if (n.ring) {
        auto rule = group::may_call_me(sources, n.sender, room_id);
        barred = !(co_await std::move(rule));
    }
    // The time left is in milliseconds and can be 0, when a call sent after the start has already
    // run out.
    ordered_json call_in{{"room", room_id}, {"event", n.event_id}, {"title", title},
                         {"video", n.video}, {"ring", n.ring},     {"left", left}};
    if (barred) {
        journal::write(false, "входящий звонок: звонить мне ему нельзя — пропущенный");
        // A barred call is still emitted, with this extra field, so that it can be shown as
        // missed. The field is absent otherwise.
        call_in["barred"] = true;
    } else {
        journal::write(false, std::string("входящий звонок: ") + (n.ring ? "мне" : "в группе") + ", " +
                                  (n.video ? "видео" : "голос") + ", звонит " + std::to_string(left / 1000) + " с");
    }
    sources.emit(call_in);
}

// --- the session's sources -------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> caller_profile_name(std::shared_ptr<matrix::Client> client,
                                                                std::string caller) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame, while captures would stay in the lambda object.
    auto ask = [](std::shared_ptr<matrix::Client> mx, std::string user)
        -> asio::awaitable<matrix::MxResult<matrix::api::Profile>> {
        matrix::api::GetProfile get{std::move(user)};
        co_return co_await mx->send(std::move(get));
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, ring_timing().profile_timeout);
    auto asked = ask(client, caller);
    // Whichever finishes first cancels the other; index 1 means that the timer won.
    auto first = co_await (std::move(asked) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        journal::write(true, "имя звонящего: сервер не ответил за 2 с");
        co_return std::nullopt;
    }
    auto& got = std::get<0>(first);
    if (!got) {
        journal::write(true, "имя звонящего не пришло: " + got.error().describe());
        co_return std::nullopt;
    }
    if (!got->displayname) co_return std::nullopt;
    // A name of spaces alone counts as no name, so the title falls back instead of showing blank.
    std::string name = chat::text::trim(*got->displayname);
    if (name.empty()) co_return std::nullopt;
    journal::write(false, "входящий звонок: имя звонящего — из профиля");
    co_return name;
}

namespace {

class SessionSources final : public RingSources {
public:
    SessionSources(std::shared_ptr<Core> core, group::Connected c, std::string room_id, std::uint64_t generation)
        : core_(std::move(core)), c_(std::move(c)), room_id_(std::move(room_id)), generation_(generation) {}

    std::string own_user() override { return c_.account->user_id(); }
    // A room that is not known is not direct, so its call goes by the group rules.
    bool direct() override { return info() && info()->is_direct(); }
    std::optional<std::string> room_name() override {
        if (auto i = info(); i && !i->display_name.empty()) return i->display_name;
        return std::nullopt;
    }
    asio::awaitable<std::uint64_t> time_left(std::uint64_t sent, std::uint64_t sender_ts,
                                             std::uint64_t lifetime) override {
        co_return co_await ring_time_left(c_.mx(), sent, sender_ts, lifetime);
    }
    asio::awaitable<json> account_json(std::string kind) override {
        auto reading = lib::read_account_json(*core_, *c_.account, kind);
        co_return co_await std::move(reading);
    }
    asio::awaitable<Result<json, std::string>> privacy() override {
        auto loading = group::load_account_object(*c_.account, group::privacy_kind);
        co_return co_await std::move(loading);
    }
    asio::awaitable<std::optional<std::string>> profile_name(std::string user) override {
        auto asking = caller_profile_name(c_.account->mx(), std::move(user));
        co_return co_await std::move(asking);
    }
    CoreSnapshot state() override { return core_->state(); }
    void emit(const ordered_json& call_in) override {
        // Deciding a ring waits on the server several times. If the core's generation has changed
        // since these sources were made, the result belongs to an earlier one and is dropped.
        if (core_->generation() == generation_) core_->emit("call_in", call_in);
    }

private:
    // Looks the room up on first use and keeps the result, even an empty one, so direct and
    // room_name answer from the same picture throughout one decision.
    const std::optional<matrix::room::RoomInfo>& info() {
        if (!looked_) {
            looked_ = true;
            if (c_.sync) info_ = c_.sync->rooms().get(room_id_);
        }
        return info_;
    }

    std::shared_ptr<Core> core_;
    group::Connected c_;
    std::string room_id_;
    std::uint64_t generation_ = 0;
    bool looked_ = false;
    std::optional<matrix::room::RoomInfo> info_;
};

}  // namespace

std::unique_ptr<RingSources> session_sources(std::shared_ptr<Core> core, group::Connected c, std::string room_id,
                                             std::uint64_t generation) {
    return std::make_unique<SessionSources>(std::move(core), std::move(c), std::move(room_id), generation);
}

}  // namespace drelt::core::call
