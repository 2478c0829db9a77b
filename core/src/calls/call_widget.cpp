// The call's widget driver in the core: the capability rules and each action carried out with the
// signed-in client, in the call's room only.
#include "drelt/core/calls/call_widget.hpp"

#include <boost/asio/this_coro.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/timeline/hooks.hpp"
#include "drelt/platform/random.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
namespace mw = matrix::widget;
namespace api = matrix::api;
using nlohmann::json;
using Kind = mw::Action::Kind;

// Works on its own copy: without a decryption the event only loses a verdict it came with, and
// with one it gains the text of that decryption. A value that is not an object goes back
// untouched, since setting a key by name on an array or a string would throw.
json with_verdict(json event, const std::optional<matrix::Decryption>& decryption) {
    if (!event.is_object()) return event;
    // Only this program says what a decryption proved: the same key from the server is dropped.
    if (auto extra = event.find("unsigned"); extra != event.end() && extra->is_object())
        extra->erase(verdict_key);
    if (!decryption) return event;
    json& extra = event["unsigned"];
    // The index above creates a missing "unsigned" as null, and a server may send one of another
    // type. Both become an empty object here, so that the verdict can be set.
    if (!extra.is_object()) extra = json::object();
    extra[verdict_key] = matrix::to_text(*decryption);
    return event;
}

// Both counts cover every filter, while the list in brackets names the state types alone. Three
// read filters, of which two are for state, "a" for any key and "b" for one key, read as "читать 3
// (состояние: a, b#ключ)".
std::string capabilities_line(const mw::Capabilities& granted) {
    std::string states;
    for (const auto& f : granted.read) {
        if (f.kind != mw::FilterKind::state) continue;
        if (!states.empty()) states += ", ";
        // The state key itself is never written.
        states += f.type + (f.key ? "#ключ" : "");
    }
    return "права виджета: читать " + std::to_string(granted.read.size()) + " (состояние: " + states +
           "), отправлять " + std::to_string(granted.send.size());
}

// Whatever the page asks for is granted except the two delayed-event rights, which are cleared
// first so that the journal line and the driver's answer describe the same set.
mw::Capabilities grant_widget_capabilities(mw::Capabilities asked) {
    asked.update_delayed_events = false;
    asked.send_delayed_events = false;
    journal::write(false, capabilities_line(asked));
    return asked;
}

namespace {

// A Matrix server takes a repeated transaction id for the same request sent again, so each send
// needs a fresh one; reusing an id could lose the second event.
std::string txn_id() { return "drelt-call-" + platform::random_hex(12); }

// An answer has either a value or an error set, never both from these two helpers. The
// rtc_transports case tells them apart by the value alone.
mw::Answer value(json v) {
    mw::Answer a;
    a.value = std::move(v);
    return a;
}
mw::Answer refused(std::string text) {
    mw::Answer a;
    a.error = std::move(text);
    return a;
}

// The room's stored state of one type, optionally of one key, as whole events.
json stored_state(CallWidget& w, const std::string& type, const std::optional<std::string>& key) {
    json out = json::array();
    // Nothing stored for the type is an empty list for the page, not a refusal.
    auto entries = w.c.account->store()->state().state_of_type(w.room.room_id, type);
    if (!entries) return out;
    for (const auto& e : *entries) {
        // Without a key every entry of the type passes. An empty string is a key too and matches
        // only the entry whose state_key is empty.
        if (key && e.state_key != *key) continue;
        // Parsing with exceptions off turns unreadable text into a discarded value, which is not
        // an object, so one damaged entry is passed over and the others still reach the page.
        json event = json::parse(e.event, nullptr, false);
        if (!event.is_object() || !event.contains("event_id")) continue;
        // Matrix leaves room_id out of the events in a sync response, so it is filled in where it
        // is absent and the page can tell which room an event belongs to.
        if (!event.contains("room_id")) event["room_id"] = w.room.room_id;
        out.push_back(std::move(event));
    }
    return out;
}

// Fetches a single page of the room's messages, decrypts what it can and only then filters by
// type. The limit therefore counts fetched events, not matching ones: the answer can be shorter
// than asked, or empty, while other pages still hold events of that type.
asio::awaitable<mw::Answer> read_messages(CallWidget& w, const json& data) {
    const std::string type = api::text(data, "type");
    // A whole number; anything else reads as the default.
    std::int64_t limit = 50;
    // The cap comes before the cast, so a number beyond signed 64 bits becomes 100 rather than a
    // negative one that the clamp would raise to 1. A limit of 500 also gives 100, and -3 takes
    // the second branch and ends as 1.
    if (auto it = data.find("limit"); it != data.end() && it->is_number_unsigned())
        limit = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
    else if (it != data.end() && it->is_number_integer())
        limit = it->get<std::int64_t>();
    matrix::api::Messages page;
    page.room_id = w.room.room_id;
    page.limit = std::clamp<std::int64_t>(limit, 1, 100);
    auto got = co_await w.c.mx().send(std::move(page));
    if (!got) co_return refused(got.error().describe());
    const auto decryptor = w.c.account->sending().decryptor;
    json events = json::array();
    for (auto& e : got->chunk) {
        // Plain events lose a served verdict here. A decrypted event goes through with_verdict a
        // second time, because its plain form is a new object with an "unsigned" of its own.
        json event = with_verdict(e, std::nullopt);
        // With no decryptor the event stays sealed, and then it passes the type filter only if the
        // page asked for m.room.encrypted itself.
        if (api::text(event, "type") == "m.room.encrypted" && decryptor) {
            auto plain = decryptor->decrypt(w.room.room_id, event);
            // An event that does not decrypt is left out, and the rest of the page is still
            // answered.
            if (!plain) continue;
            event = with_verdict(std::move(plain->event), plain->decryption);
        }
        if (!event.is_object() || api::text(event, "type") != type) continue;
        if (!event.contains("room_id")) event["room_id"] = w.room.room_id;
        events.push_back(std::move(event));
    }
    co_return value(std::move(events));
}

// A state_key makes this a state event, which goes out unsealed even in an encrypted room.
// Everything else is a message and is sealed first when the room is encrypted.
asio::awaitable<mw::Answer> send_event(CallWidget& w, const json& data) {
    const std::string type = api::text(data, "type");
    json content = api::object_at(data, "content");
    if (auto key = api::opt_string(data, "state_key")) {
        matrix::api::SendState send{w.room.room_id, type, *key, std::move(content)};
        auto sent = co_await w.c.mx().send(std::move(send));
        if (!sent) co_return refused(sent.error().describe());
        co_return value({{"event_id", sent->event_id}});
    }
    std::string sent_type = type;
    if (w.room.is_encrypted()) {
        const auto encryptor = w.c.account->sending().encryptor;
        // An encrypted room must not fall back to plain text, so without an encryptor nothing is
        // sent at all.
        if (!encryptor) co_return refused("шифрование не готово");
        // The real type is sealed together with the content; the request itself shows the server
        // m.room.encrypted. The content is moved away here and replaced by the sealed object,
        // which lets one send below serve both kinds of room.
        auto sealed = co_await encryptor->encrypt_event(w.room.room_id, type, std::move(content));
        if (!sealed) co_return refused(sealed.error().describe());
        content = std::move(*sealed);
        sent_type = "m.room.encrypted";
    }
    matrix::api::SendMessage send{w.room.room_id, sent_type, txn_id(), std::move(content)};
    auto sent = co_await w.c.mx().send(std::move(send));
    if (!sent) co_return refused(sent.error().describe());
    co_return value({{"event_id", sent->event_id}});
}

// The encrypted branch hands the whole message map to the encryption side, which does the sending;
// the plain branch makes its own request with a new transaction id. Success is an empty object in
// both, as there is no event id to report.
asio::awaitable<mw::Answer> send_to_device(CallWidget& w, const json& data) {
    const std::string type = api::text(data, "type");
    if (api::flag(data, "encrypted")) {
        auto e2ee = w.c.account->e2ee();
        if (!e2ee) co_return refused("шифрование не готово");
        auto sent = co_await e2ee->send_encrypted_to_device(type, api::object_at(data, "messages"));
        if (!sent) co_return refused(sent.error());
        co_return value(json::object());
    }
    matrix::api::SendToDevice send{type, txn_id(), api::object_at(data, "messages")};
    auto sent = co_await w.c.mx().send(std::move(send));
    if (!sent) co_return refused(sent.error().describe());
    co_return value(json::object());
}

// Passes the server's JSON on as it came. The path is taken by value because the coroutine can
// outlive the caller's string.
asio::awaitable<mw::Answer> raw_get(CallWidget& w, std::string path) {
    matrix::api::ApiRequest r;
    r.method = "GET";
    r.path = std::move(path);
    auto got = co_await w.c.mx().call(std::move(r));
    if (!got) co_return refused(got.error().describe());
    co_return value(std::move(*got));
}

}  // namespace

// There are two ways to fail: refused gives an answer that carries an error, while fail is the
// error of the Result itself and is used only when the page no longer takes text. Both arguments
// are references, so they must live until the coroutine ends; call_widget_task keeps the widget in
// its own frame for that.
asio::awaitable<Result<mw::Answer, std::string>> run_call_widget(CallWidget& w, const mw::Action& a) {
    switch (a.kind) {
    case Kind::to_page:
        if (!w.driver->to_page(a.text)) co_return fail(std::string("страница звонка закрылась"));
        co_return mw::Answer{};
    case Kind::negotiate: {
        mw::Answer granted;
        granted.granted = grant_widget_capabilities(a.requested);
        co_return granted;
    }
    case Kind::read_state: {
        json events = json::array();
        // Each filter is answered on its own and the results are appended, so an event that fits
        // two filters is in the list twice.
        for (const auto& f : api::array_at(a.data, "filters")) {
            const auto key = api::opt_string(f, "state_key");
            for (auto& e : stored_state(w, api::text(f, "type"), key)) events.push_back(std::move(e));
        }
        co_return value(std::move(events));
    }
    case Kind::read_events: {
        // The mere presence of state_key sends the request to the stored state instead of the
        // message history. One that is not a string gives no key to compare, and every stored
        // event of the type is returned.
        if (api::field(a.data, "state_key"))
            co_return value(stored_state(w, api::text(a.data, "type"), api::opt_string(a.data, "state_key")));
        co_return co_await read_messages(w, a.data);
    }
    case Kind::send_event:
        co_return co_await send_event(w, a.data);
    case Kind::send_to_device:
        co_return co_await send_to_device(w, a.data);
    case Kind::openid: {
        auto me = w.c.mx().user_id();
        if (!me) co_return refused(not_signed_in);
        matrix::api::RequestOpenIdToken ask{me->str()};
        auto got = co_await w.c.mx().send(std::move(ask));
        if (!got) co_return refused(got.error().describe());
        co_return value({{"access_token", got->access_token},
                         {"token_type", got->token_type},
                         {"matrix_server_name", got->matrix_server_name},
                         {"expires_in", got->expires_in}});
    }
    case Kind::turn_servers: {
        matrix::api::GetTurnServer ask;
        auto got = co_await w.c.mx().send(std::move(ask));
        if (!got) co_return refused(got.error().describe());
        // A list without addresses would give the page nothing to connect through, so it is told
        // so as an error.
        if (got->uris.empty()) co_return refused("у сервера нет TURN");
        co_return value({{"uris", got->uris}, {"username", got->username}, {"password", got->password}, {"ttl", got->ttl}});
    }
    case Kind::media_config:
        co_return co_await raw_get(w, "/_matrix/client/v1/media/config");
    case Kind::download_file:
        // A file cannot travel in the line protocol's text messages.
        co_return refused("файлы странице звонка не передаются");
    case Kind::rtc_transports: {
        auto got = co_await raw_get(w, "/_matrix/client/unstable/org.matrix.msc4143/rtc/transports");
        // A refusal, for example from a server without this unstable endpoint, becomes an empty
        // list, so the page gets a value in either case.
        json list = got.value ? api::array_at(*got.value, "rtc_transports") : json::array();
        co_return value({{"rtc_transports", list}});
    }
    }
    co_return refused("неизвестное действие");
}

asio::awaitable<void> call_widget_task(CallWidget widget) {
    auto driver = widget.driver;
    // The relay holds the driver weakly, so this frame's pointer is what keeps it alive. It is
    // attached before the run so that events arriving during it are fed in.
    call_relay().attach(driver, widget.room.room_id);
    // What the call page asks and what the server answers may be any shape: an action that throws is
    // refused and journalled, and the driver goes on.
    auto step = [&widget](const mw::Action& a) -> asio::awaitable<Result<mw::Answer, std::string>> {
        try {
            co_return co_await run_call_widget(widget, a);
        } catch (const std::exception& e) {
            journal::write(true, "звонок: действие виджета сбилось: " + matrix::fault_cause(e));
        }
        co_return refused("действие не выполнилось");
    };
    auto ran = co_await driver->run(step);
    call_relay().detach(driver);
    // A run that ended because the driver was aborted is an expected end and leaves no error line.
    if (!ran && !driver->aborted()) journal::write(true, "движок виджета звонка остановился с ошибкой");
}

void CallRelay::attach(std::shared_ptr<mw::WidgetDriver> driver, std::string room) {
    std::lock_guard g(m_);
    driver_ = driver;
    room_ = std::move(room);
}

// Clears the relay only if this driver is still the attached one. If a second call attached before
// the first one's task ended, the late detach leaves the second in place.
void CallRelay::detach(const std::shared_ptr<mw::WidgetDriver>& driver) {
    std::lock_guard g(m_);
    if (driver_.lock() == driver) {
        driver_.reset();
        room_.clear();
    }
}

// The lock covers only the room check and taking a strong pointer. The driver is fed outside it,
// so feeding cannot block or deadlock the relay, and the pointer keeps the driver alive meanwhile.
void CallRelay::room_events(const std::string& room, std::span<const json> events) {
    std::shared_ptr<mw::WidgetDriver> driver;
    {
        std::lock_guard g(m_);
        if (room != room_) return;
        driver = driver_.lock();
    }
    if (!driver) return;
    for (auto event : events) {
        if (!event.is_object()) continue;
        if (!event.contains("room_id")) event["room_id"] = room;
        driver->feed_room_event(std::move(event));
    }
}

// To-device messages belong to no room, so there is no room to compare.
void CallRelay::to_device(const json& event) {
    std::shared_ptr<mw::WidgetDriver> driver;
    {
        std::lock_guard g(m_);
        driver = driver_.lock();
    }
    if (!driver || !event.is_object()) return;
    json copy = event;
    // The "encrypted" mark is taken off the event and passed beside it, so the driver gets it as a
    // separate argument.
    const bool encrypted = api::flag(copy, "encrypted");
    copy.erase("encrypted");
    driver->feed_to_device(std::move(copy), encrypted);
}

CallRelay& call_relay() {
    static CallRelay relay;
    return relay;
}

// Keyed by the member's user id from state_key. If the answer lists a user twice, the later record
// replaces the earlier one.
std::map<std::string, json> member_records(const json& answer, const std::string& room_id) {
    std::map<std::string, json> out;
    for (const auto& e : api::array_at(answer, "chunk")) {
        if (!e.is_object() || api::text(e, "type") != "m.room.member") continue;
        auto key = e.find("state_key");
        if (key == e.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) continue;
        json record = e;
        if (!record.contains("room_id")) record["room_id"] = room_id;
        out[key->get<std::string>()] = std::move(record);
    }
    return out;
}

CallLaunch::CallLaunch(CallLaunch&& o) noexcept
    : url(std::move(o.url)),
      widget(std::move(o.widget)),
      driver(std::move(o.driver)),
      members(std::move(o.members)),
      task(std::move(o.task)) {}

CallLaunch& CallLaunch::operator=(CallLaunch&& o) noexcept {
    if (this != &o) {
        // A call this object still runs is ended before its fields are overwritten; the check for
        // self-assignment keeps an object from ending its own call.
        release();
        url = std::move(o.url);
        widget = std::move(o.widget);
        driver = std::move(o.driver);
        members = std::move(o.members);
        task = std::move(o.task);
    }
    return *this;
}

CallLaunch::~CallLaunch() { release(); }

// The task marks a launch that is still live. Without one nothing happens, so a second release, or
// that of an empty launch, does not clear the global active flag while another call may be using
// it.
void CallLaunch::release() {
    if (!task) return;
    task->abort();
    task.reset();
    call_active().store(false);
    driver.reset();
    members.reset();
}

}  // namespace drelt::core::call
