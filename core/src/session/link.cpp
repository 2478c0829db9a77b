// The QR sign-in handover: meetings at the helper service, the poll task, the phone's sealed answer and
// the token sign-in.
#include "drelt/core/session/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/account/devices.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/platform/escape.hpp"

namespace drelt::core::link {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Turns ordinary base64 into its URL form without padding: the bytes FB FF encode as "+/8=" and
// come out as "-_8".
std::string base64url(vaultdata::View bytes) {
    std::string s = vaultdata::base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

using Lock = std::unique_lock<std::mutex>;
// The caller holds the link state for as long as it keeps the returned lock. The mutex is not
// recursive, so view() and stop() must not be called with it held, and the code here releases it
// before each co_await, as a suspended coroutine would block the others and might resume on
// another thread.
Lock lock(Core& core) {
    return Lock(core.link().m);
}

// `left` in whole seconds, rounded down.
std::int64_t seconds_left(const LinkState& s, Clock::time_point now) {
    if (!s.meeting || s.meeting->deadline <= now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(s.meeting->deadline - now).count();
}

// Reads the state without locking, so the caller must hold the lock. An absent note or meeting
// shows as null.
json view_of(const LinkState& s, Clock::time_point now) {
    return {{"left", seconds_left(s, now)},
            {"note", s.note ? json(*s.note) : json(nullptr)},
            {"state", s.state},
            {"text", s.meeting ? json(s.meeting->text) : json(nullptr)}};
}

// A pause function set in the timing replaces the timer. With the real timer the error code is
// taken in and ignored, so a cancelled wait ends quietly and does not throw.
asio::awaitable<void> pause(Core& core, std::chrono::milliseconds length) {
    auto custom = core.link().timing.pause;
    if (custom) {
        co_await custom(length);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One meeting asked of the service; the failure's text for the journal otherwise.
asio::awaitable<Result<Meeting, std::string>> create_meeting(Core& core) {
    // A new pair for every meeting: the public half goes into the QR text, and the secret half
    // stays in the Meeting until the answer is opened.
    auto pair = vaultdata::key_pair();
    if (!pair) co_return fail(std::string("нет случайных чисел"));
    auto client = lib::service_client(core.link().timing.start_timeout);
    if (!client) co_return fail(client.error());
    // A meeting's id and life, and later the phone's sealed answer: a few hundred bytes each.
    lib::ServiceRequest request{
        .method = "POST", .url = config::service_base() + "/link", .max_body = 64u << 10};
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (reply->status >= 400 && reply->status <= 599) co_return fail("статус " + std::to_string(reply->status));
    const json body = json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) co_return fail(std::string("ответ не JSON"));
    const json* id = body.is_object() && body.contains("id") ? &body["id"] : nullptr;
    if (!id || !id->is_string() || !meeting_id_ok(id->get_ref<const std::string&>()))
        co_return fail(std::string("служба не дала номер встречи"));
    Meeting m;
    m.id = id->get<std::string>();
    // The life is counted from the arrival of the reply on the local steady clock, so a change of
    // the wall clock does not move the deadline.
    m.deadline = core.link().timing.now() + code_life(body.is_object() && body.contains("ttl") ? body["ttl"] : json());
    m.text = qr_text(m.id, *pair, qr_name(devices::computer_name()));
    m.pair = *pair;
    co_return m;
}

void drop_meeting(LinkState& s) {
    // The key pair wipes its secret as it goes.
    s.meeting.reset();
}

std::optional<std::string> text_of(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The same preparation as the password sign-in, with the phone's token; the failure is the user's text.
asio::awaitable<Status> token_sign_in(std::shared_ptr<Core> core, const Payload& payload) {
    // Held until this coroutine ends, so the check for a running client and the saving of the new
    // session belong together: a second sign-in waiting here finds the first one's client and
    // stops.
    auto serial = co_await core->sign_in_lock().lock();
    if (auto running = co_await core->client(); running) co_return fail(std::string("Уже вошли"));
    auto pending = co_await lib::fresh_client();
    if (!pending) co_return fail(pending.error());
    auto mx = (*pending)->client;
    auto answer = co_await mx->login_token(payload.token.str(), lib::device_display_name);
    if (!answer) {
        journal::write(true, "вход по QR не удался: " + answer.error().describe());
        co_return fail(std::string(refused_note));
    }
    matrix::crypto::wipe(answer->access_token);
    const auto session = mx->session();
    if (!session || session->user_id != payload.user) {
        // The phone named one account and the server let us into another: that session is not kept.
        journal::write(true, "вход по QR: сервер впустил не в тот аккаунт, что назвал телефон");
        if (auto out = co_await mx->logout(); !out)
            journal::write(true, "вход по QR: чужой вход не закрылся: " + out.error().describe());
        co_return fail(std::string(other_account_note));
    }
    co_return co_await lib::save_session(core, std::move(*pending));
}

}  // namespace

// --- pure parts -------------------------------------------------------------------------------------------

std::string qr_name(std::string_view computer) {
    // Keeps at most 32 characters from a small ASCII set: "My PC #2" becomes "MyPC2". A colon is
    // dropped too, so the name cannot add a field to the colon-separated QR text. If nothing
    // remains, "computer" stands in.
    std::string out;
    for (char c : computer) {
        if (out.size() == 32) break;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (keep) out.push_back(c);
    }
    return out.empty() ? std::string("computer") : out;
}

// The id goes into a URL path and the QR text as it is, so both its exact length and its alphabet
// are checked before a meeting is kept.
bool meeting_id_ok(std::string_view id) {
    if (id.size() != id_bytes) return false;
    for (char c : id)
        if (!url_safe(c)) return false;
    return true;
}

// Takes five seconds off the stated life, so the code is given up here before the service's own
// time is over: 180 gives 175, 3 gives 0, and 100000 is cut to 86400 and gives 86395. A missing,
// non-integer or negative value gives 175. Large unsigned numbers have their own branch because
// reading them as signed could turn them negative.
std::chrono::seconds code_life(const json& ttl) {
    if (!ttl.is_number_integer()) return std::chrono::seconds(175);
    if (ttl.is_number_unsigned()) {
        // A life of more than a day is not believed either: the deadline must stay representable.
        const auto s = std::min<std::uint64_t>(ttl.get<std::uint64_t>(), 86'400);
        return std::chrono::seconds(s < 5 ? 0 : s - 5);
    }
    const auto s = ttl.get<std::int64_t>();
    if (s < 0) return std::chrono::seconds(175);
    const auto kept = std::min<std::int64_t>(s, 86'400);
    return std::chrono::seconds(kept < 5 ? 0 : kept - 5);
}

std::string qr_text(std::string_view id, const vaultdata::KeyPair& pair, std::string_view name) {
    std::string text(qr_prefix);
    text.append(id).append(":").append(base64url(pair.public_key)).append(":").append(name);
    return text;
}

// Gives nothing on any flaw, from a wrong shape or bad base64 to a failed opening, so the caller
// cannot tell the cases apart. The meeting must still hold the pair whose public half was in the
// QR text.
std::optional<Payload> open_answer(const Meeting& meeting, const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto pub_text = answer.contains("pub") ? text_of(answer["pub"]) : std::nullopt;
    const auto ct_text = answer.contains("ct") ? text_of(answer["ct"]) : std::nullopt;
    if (!pub_text || !ct_text) return std::nullopt;
    auto pub = vaultdata::base64_decode(*pub_text);
    auto sealed = vaultdata::base64_decode(*ct_text);
    if (!pub || !sealed) return std::nullopt;
    // The associated text ties the answer to one meeting: it is the label, a colon and this
    // meeting's id.
    const std::string associated = std::string(label) + ":" + meeting.id;
    auto plain = vaultdata::seal_open(meeting.pair, *pub, *sealed, vaultdata::view(label), vaultdata::view(associated));
    if (!plain) return std::nullopt;
    json doc = json::parse(plain->begin(), plain->end(), nullptr, false);
    matrix::crypto::wipe(plain->data(), plain->size());
    if (doc.is_discarded()) return std::nullopt;
    std::optional<Payload> out;
    // Version 1, a user and a token are required. The key may be absent or null, but one of
    // another type makes the whole answer unusable, so it is not silently ignored.
    const bool usable = doc.is_object() && doc.contains("v") && doc["v"].is_number_integer() && doc["v"] == 1 &&
                        doc.contains("user") && doc["user"].is_string() && doc.contains("token") &&
                        doc["token"].is_string() &&
                        (!doc.contains("key") || doc["key"].is_null() || doc["key"].is_string());
    if (usable) {
        Payload p;
        p.user = doc["user"].get<std::string>();
        p.token = vaultdata::SecretString(doc["token"].get<std::string>());
        if (doc.contains("key") && doc["key"].is_string())
            p.key = vaultdata::SecretString(doc["key"].get<std::string>());
        out = std::move(p);
    }
    // `out` has its own copies by now, so the parsed document is wiped whether it was usable or
    // not.
    matrix::crypto::wipe(doc);
    return out;
}

// --- the state and the commands -----------------------------------------------------------------------------

json view(Core& core) {
    auto lk = lock(core);
    return view_of(core.link().state, core.link().timing.now());
}

void stop(Core& core) {
    auto lk = lock(core);
    auto& s = core.link().state;
    // Retires the running poll task without cancelling it: the task compares its own number at its
    // next check and returns. A meeting still being created is dropped by start_meeting in the
    // same way.
    ++s.generation;
    if (s.meeting) {
        drop_meeting(s);
        journal::write(false, "вход по QR: окно закрыто, встреча забыта");
    }
    s.state.clear();
    s.note.reset();
}

// Raising the generation retires an earlier poll, so a new start replaces the old one. The first
// meeting is awaited, so the returned view already shows its QR text or the error. Polling begins
// even after a failure, since it is the poll that tries again. Only `again` gives a fresh count of
// renewals.
asio::awaitable<Result<json, std::string>> start(std::shared_ptr<Core> core, bool again) {
    if (core->state().phase != phase::login) co_return fail(std::string(signed_in_already));
    std::uint64_t g = 0;
    {
        auto lk = lock(*core);
        auto& s = core->link().state;
        g = ++s.generation;
        if (again) s.renewals = 0;
    }
    co_await start_meeting(core, g);
    asio::co_spawn(co_await asio::this_coro::executor, poll_meeting(core, g), platform::report_escape);
    co_return view(*core);
}

// Asks the service without the lock and compares the generation afterwards, because stop() or
// another start() may have come in between. A failure leaves no meeting, which the poll later
// treats like an expired one.
asio::awaitable<void> start_meeting(std::shared_ptr<Core> core, std::uint64_t generation) {
    auto made = co_await create_meeting(*core);
    auto lk = lock(*core);
    auto& s = core->link().state;
    if (s.generation != generation) co_return;  // `made` goes, and its secret with it
    if (made) {
        journal::write(false, "вход по QR: встреча заведена, QR версии на " + std::to_string(made->text.size()) +
                                  " байт");
        s.meeting = std::move(*made);
        s.state = "wait";
        s.note.reset();
    } else {
        journal::write(true, "вход по QR: встречу не завести: " + made.error());
        drop_meeting(s);
        s.state = "error";
        s.note = no_service_note;
    }
}

// Runs for one generation: each round pauses, checks that it is still current, and asks about the
// meeting. It renews an expired or lost meeting and ends at the renewal limit, a superseded
// generation, or the first answer that is not a wait.
asio::awaitable<void> poll_meeting(std::shared_ptr<Core> core, std::uint64_t generation) {
    auto client = lib::service_client(core->link().timing.poll_timeout);
    if (!client) co_return;
    for (;;) {
        co_await pause(*core, core->link().timing.poll_pause);
        std::string id;
        {
            auto lk = lock(*core);
            auto& s = core->link().state;
            if (s.generation != generation) co_return;
            // The id is copied out so the request can run without the lock. It stays empty both
            // for no meeting and for one past its deadline.
            if (s.meeting && s.meeting->deadline > core->link().timing.now()) id = s.meeting->id;
        }
        if (id.empty()) {
            bool limit = false;
            {
                auto lk = lock(*core);
                auto& s = core->link().state;
                if (s.generation != generation) co_return;
                // Counted before comparing, so the last count allowed brings the end and not a new
                // meeting: with a limit of 3, two renewals happen and the third turn stops. Failed
                // creations and lost meetings count as well, as they come through here.
                limit = ++s.renewals >= renewal_limit;
            }
            if (!limit) {
                co_await start_meeting(core, generation);
                continue;
            }
            journal::write(false, "вход по QR: QR устарел, новый — кнопкой");
            auto lk = lock(*core);
            auto& s = core->link().state;
            if (s.generation == generation) {
                drop_meeting(s);
                s.state = "old";
            }
            co_return;
        }

        // The id was checked before it was kept, so it is safe in the path.
        lib::ServiceRequest request{.url = config::service_base() + "/link/" + id, .max_body = 64u << 10};
        auto reply = co_await (*client)->send(std::move(request));
        std::string failure;
        json body;
        if (!reply) {
            failure = reply.error();
        } else if (reply->status == 404) {
            journal::write(false, "вход по QR: служба встречу не знает — новая");
            auto lk = lock(*core);
            auto& s = core->link().state;
            // Dropping the meeting is enough: after the next pause the empty id leads to the
            // renewal above. The generation is checked so that a newer start keeps its own
            // meeting.
            if (s.generation == generation) drop_meeting(s);
            continue;
        } else if (reply->status >= 400 && reply->status <= 599) {
            failure = "статус " + std::to_string(reply->status);
        } else {
            body = json::parse(reply->body, nullptr, false);
            if (body.is_discarded()) failure = "ответ не JSON";
        }
        if (reply) matrix::crypto::wipe(reply->body);
        // A failed request does not cost the meeting; the same id is asked again after the pause
        // until its deadline.
        if (!failure.empty()) {
            journal::write(false, "вход по QR: служба не ответила: " + failure);
            continue;
        }
        if (body.is_object() && body.contains("wait") && body["wait"] == true) continue;

        std::optional<Payload> payload;
        {
            auto lk = lock(*core);
            auto& s = core->link().state;
            if (s.generation != generation || !s.meeting) co_return;
            // An answer is used once: the meeting goes whatever it holds.
            Meeting taken = std::move(*s.meeting);
            // Moving out of an optional leaves it engaged, so it is cleared by hand; otherwise the
            // state would still show a meeting, emptied of its contents.
            s.meeting.reset();
            payload = open_answer(taken, body);
            if (!payload) {
                journal::write(true, "вход по QR: шифр с телефона не раскрылся");
                s.state = "old";
                s.note = bad_answer_note;
                co_return;
            }
            s.state = "enter";
            s.note.reset();
        }
        matrix::crypto::wipe(body);
        journal::write(false, std::string("вход по QR: телефон ответил, ключ восстановления ") +
                                  (payload->key ? "передан" : "не передан"));
        // The recovery key is stored before the sign-in starts, and sign_in() drops it again on
        // failure. An answer without a key clears one kept earlier, so it cannot be taken for this
        // account's.
        if (payload->key)
            core->keep_phone_key(payload->key->str());
        else
            core->drop_phone_key();
        payload->key.reset();
        co_await sign_in(core, std::move(*payload));
        co_return;
    }
}

// Takes the payload by value: token_sign_in holds only a reference across its awaits, and this
// frame keeps it alive. Success clears the state and note, while a failure shows its text and ends
// in "old".
asio::awaitable<void> sign_in(std::shared_ptr<Core> core, Payload payload) {
    auto outcome = co_await token_sign_in(core, payload);
    {
        auto lk = lock(*core);
        auto& s = core->link().state;
        if (outcome) {
            s.state.clear();
            s.note.reset();
        } else {
            s.state = "old";
            s.note = outcome.error();
        }
    }
    if (!outcome) core->drop_phone_key();
}

}  // namespace drelt::core::link
