// The circle's requests to the helper service and its three commands.
#include "drelt/core/astro/astro.hpp"

#include <algorithm>
#include <mutex>

#include "drelt/core/base/async_mutex.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/identity.hpp"
#include "base/text.hpp"

namespace drelt::core::astro {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A coroutine lock, because krug() holds it across its requests: a std::mutex must be unlocked by
// the thread that locked it, and a coroutine may resume on another.
AsyncMutex& chart_lock() {
    static AsyncMutex m;
    return m;
}

// How many early repeats are left for a reading that came back pending. The mutex is held only
// around a read or write of the counter, never across a co_await.
struct Retries {
    std::mutex m;
    int left = 0;
};
Retries& retries() {
    static Retries r;
    return r;
}

std::string compact(const json& value) {
    // One line without indentation. Invalid UTF-8 is replaced, where the default handler would
    // throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool astrology_on(const brain::Me& me) {
    // The owner has the circle even without "astro" in the feature list.
    return me.owner || std::find(me.features.begin(), me.features.end(), "astro") != me.features.end();
}

// Builds the answer for krug() once it is past the gate. Chart and error are independent: after a
// failed refresh, the previous chart comes together with the error text.
json answer_from_cache() {
    Cached cached = load_cache();
    json out = json::object();
    out["chart"] = cached.chart ? std::move(*cached.chart) : json(nullptr);
    out["error"] = cached.error ? json(*cached.error) : json(nullptr);
    out["on"] = true;
    return out;
}

// A member path of an object; null where a step is missing.
const json& member(const json& value, const char* key) {
    // Static, so the returned reference stays valid and calls can be nested without checks in
    // between. A found member is a reference into the given value, which must outlive it.
    static const json none;
    if (!value.is_object()) return none;
    auto it = value.find(key);
    return it == value.end() ? none : *it;
}

// The account's birth from "/account": replaces the stored one after a good answer; an earlier one
// stands after a failed one.
asio::awaitable<std::optional<json>> fetch_birth(const std::string& token) {
    // Named first: GCC 12 cannot keep braced temporaries of a co_await's arguments.
    sky::Query since{{"since", "0"}};
    std::string path = "/account";
    auto account = co_await service_request(token, std::move(path), std::move(since), std::nullopt);
    if (!account) {
        journal::write(true, "круг: раздел аккаунта не пришёл: " + account.error().text);
        // The request failed, so nothing is known about the account's birth, and the stored one is
        // neither changed nor cleared.
        co_return stored_birth();
    }
    const json& data = member(member(member(*account, "sections"), "birth"), "data");
    // A good answer without the section, or with a section lacking a date, gives none here, and
    // the next step then clears the stored birth.
    std::optional<json> birth = data.is_object() ? chart_birth(data) : std::nullopt;
    journal::write(false, std::string("круг: данные рождения в аккаунте ") + (birth ? "есть" : "нет"));
    set_stored_birth(birth);
    co_return birth;
}

}  // namespace

// Called by forget_account(), so the next account does not inherit a count of early repeats.
void forget_account_reading() {
    std::lock_guard lock(retries().m);
    retries().left = 0;
}

// The one way to the helper service: a body makes it a POST with JSON, no body a GET. The
// arguments are taken by value so they live in the coroutine frame across the wait.
asio::awaitable<Result<json, ChainError>> service_request(std::string token, std::string path, sky::Query query,
                                                          std::optional<json> body) {
    auto url = group::service_address(config::service_base(), path, query);
    if (!url) co_return fail(ChainError{"неверный адрес службы", {}});
    auto client = lib::service_client(service_timeout);
    if (!client) co_return fail(ChainError{brain::no_answer_text, client.error()});
    lib::ServiceRequest request{.method = body ? "POST" : "GET", .url = std::move(*url)};
    request.headers.push_back(lib::bearer_header(token));
    if (body) {
        request.headers.emplace_back("Content-Type: application/json");
        request.body = compact(*body);
    }
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return fail(ChainError{brain::no_answer_text, reply.error()});
    json value = json::parse(chat::text::valid_utf8(reply->body), nullptr, false);
    // A successful answer that is not JSON becomes null and still counts as success, so callers
    // must check for the members they need; member() copes with null.
    if (value.is_discarded()) value = nullptr;
    if (reply->status >= 200 && reply->status <= 299) co_return value;
    // The service's own words win: a 503 with {"error":"busy"} gives "busy", and without that
    // member the text is "служба ответила 503".
    if (auto error = lib::json_text(value, "error")) co_return fail(ChainError{*error, {}});
    co_return fail(ChainError{"служба ответила " + std::to_string(reply->status), {}});
}

std::optional<json> chart_birth(const json& data) {
    auto date = lib::json_text(data, "date");
    // Without a date there is no birth at all.
    if (!date || date->empty()) return std::nullopt;
    json birth = json::object();
    birth["date"] = *date;
    const json& place = member(data, "place");
    const json& lat = member(place, "lat");
    const json& lon = member(place, "lon");
    auto tz = lib::json_text(place, "tz");
    // The place is all or nothing: if the latitude, longitude or time zone is missing, only the
    // date is returned, and the time is dropped as well.
    if (!lat.is_number() || !lon.is_number() || !tz || tz->empty()) return birth;
    birth["lat"] = lat.get<double>();
    birth["lon"] = lon.get<double>();
    birth["tz"] = *tz;
    // "?" is treated as an unknown time, just like an empty or missing one.
    if (auto time = lib::json_text(data, "time"); time && !time->empty() && *time != "?") birth["time"] = *time;
    return birth;
}

asio::awaitable<Result<json, std::string>> krug(Core& core, bool force, bool peek) {
    auto me = co_await brain::who_am_i(core);
    if (!me) co_return fail(me.error());
    if (!astrology_on(*me)) co_return json{{"on", false}};
    // A peek never reaches the network for a chart and does not wait for the lock, so it answers
    // at once even while another call is loading.
    if (peek) co_return answer_from_cache();
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    // Remembered before the waits below and compared after them, to notice a sign-out that
    // happened in between.
    const std::uint64_t generation = core.generation();

    // From here one call works at a time. A caller that waited runs the freshness check
    // afterwards, so it finds the chart just loaded and makes no second request.
    auto held = co_await chart_lock().lock();
    sky::City city = sky::read_city();
    bool pause = false;
    if (auto failure = last_failure()) pause = failure->age_s < failure_pause_s;
    // A recent failure holds back new requests just as a fresh chart does; force passes both.
    if (!force && (fresh_chart(city) || pause)) co_return answer_from_cache();

    // Comes before the chart because the birth is part of its request. If the account cannot be
    // read, the last stored birth is used.
    std::optional<json> birth = co_await fetch_birth(*token);
    json body = json::object();
    body["here"] = {{"lat", city.lat}, {"lon", city.lon}};
    if (birth) body["birth"] = *birth;
    std::string chart_path = "/astro/chart";
    auto chart = co_await service_request(*token, std::move(chart_path), sky::Query{}, std::move(body));
    // A sign-out meanwhile: nothing of this account goes into the next one's cache.
    if (core.generation() != generation) co_return fail(std::string(not_signed_in));
    std::optional<std::string> failed;
    if (!chart)
        failed = chart.error().text;
    else if (!member(*chart, "sky").is_object())
        failed = no_chart_text;
    if (failed) {
        journal::write(true, "круг не загрузился: " + *failed);
        // Starts the pause between tries and leaves the chart in the cache alone.
        set_last_failure(*failed);
        co_return answer_from_cache();
    }
    journal::write(false, std::string("круг пришёл") + (birth ? ", со своей картой" : ""));
    clear_last_failure();
    // Stored under the birth and city that were sent, which is what fresh_chart() later compares
    // with the current ones.
    store_chart(std::move(*chart), birth, city);
    save_cache();
    co_return answer_from_cache();
}

asio::awaitable<Result<ordered_json, std::string>> krug_reading(Core& core) {
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    const std::uint64_t generation = core.generation();
    // The birth is not fetched here. Until krug() has stored one, the answer is null and no
    // request is made.
    std::optional<json> birth = stored_birth();
    if (!birth) co_return ordered_json(nullptr);
    const std::string key = reading_key(*birth);
    // A snapshot taken before the request; if the request fails, its text is the fallback.
    ReadingState state = reading_state(key);
    auto answer = [](const std::string& text, bool pending) {
        ordered_json out;
        out["text"] = text;
        out["pending"] = pending;
        return out;
    };
    if (state.same) {
        // A finished reading for the same birth and day is final, so it is returned without a
        // request.
        if (!state.pending) co_return answer(state.text, false);
        std::uint64_t limit;
        {
            std::lock_guard lock(retries().m);
            // While early repeats are left, a pending reading is asked for again after the shorter
            // limit, and later after the longer one.
            limit = retries().left > 0 ? reading_soon_ms : reading_late_ms;
        }
        std::uint64_t now = sky::wall_ms();
        // A clock set back counts as age 0: with at = 1000 and now = 900 the subtraction would
        // wrap to a huge number, so it is guarded.
        if ((now > state.at ? now - state.at : 0) < limit) co_return answer(state.text, true);
    } else {
        std::lock_guard lock(retries().m);
        // A new birth or a new day starts with a full set of early repeats.
        retries().left = reading_asks;
    }

    std::string path = "/astro/reading";
    json body = json::object();
    body["birth"] = *birth;
    auto reply = co_await service_request(*token, std::move(path), sky::Query{}, std::move(body));
    // After a sign-out the text is dropped, since it belongs to the previous account.
    if (core.generation() != generation) co_return ordered_json(nullptr);
    if (!reply) {
        journal::write(true, "разбор дня не пришёл: " + reply.error().text);
        if (state.same) co_return answer(state.text, state.pending);
        co_return ordered_json(nullptr);
    }
    std::string text = lib::json_text(member(*reply, "reading"), "text").value_or("");
    const json& pending_flag = member(*reply, "pending");
    bool pending = pending_flag.is_boolean() && pending_flag.get<bool>();
    journal::write(false, std::string("разбор дня пришёл") + (pending ? " склейкой" : ""));
    if (pending) {
        std::lock_guard lock(retries().m);
        // May fall below zero on later repeats. The test above is "greater than zero", so a
        // negative count acts like zero: from 1 it drops to 0, and the next repeat waits for the
        // longer limit.
        --retries().left;
    }
    store_reading(text, key, pending);
    save_cache();
    co_return answer(text, pending);
}

asio::awaitable<Result<json, std::string>> krug_text(Core& core, std::string kind, std::string k1, std::string k2) {
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    // One slot for each kind and pair of keys; put_slot() below stores under the same string.
    const std::string key = kind + "|" + k1 + "|" + k2;
    if (auto cached = get_slot(key); cached && cached->is_object()) {
        const json& at = member(*cached, "at");
        std::optional<std::uint64_t> stamp;
        if (at.is_number_unsigned()) stamp = at.get<std::uint64_t>();
        // Covers a non-negative number held as signed. A negative or missing stamp leaves no
        // stamp, and the text is requested again.
        if (at.is_number_integer() && !at.is_number_unsigned() && at.get<std::int64_t>() >= 0)
            stamp = static_cast<std::uint64_t>(at.get<std::int64_t>());
        std::uint64_t now = sky::wall_ms();
        if (stamp && (now > *stamp ? now - *stamp : 0) < slot_fresh_ms) co_return *cached;
    }
    sky::Query query{{"kind", kind}, {"key1", k1}, {"key2", k2}};
    std::string path = "/astro/text";
    auto reply = co_await service_request(*token, std::move(path), std::move(query), std::nullopt);
    if (!reply) {
        journal::write(true, "трактовка не пришла: " + reply.error().text);
        co_return fail(std::string(no_text_text));
    }
    // Stored even when the reply has no "slot" object: then it holds only the time, and the empty
    // result is served from the cache until it ages out.
    json slot = json::object();
    slot["at"] = sky::wall_ms();
    if (const json& got = member(*reply, "slot"); got.is_object()) {
        slot["short"] = got.contains("short") ? got["short"] : json(nullptr);
        slot["full"] = got.contains("full") ? got["full"] : json(nullptr);
    }
    put_slot(key, slot);
    save_cache();
    co_return slot;
}

}  // namespace drelt::core::astro
