/*
 * Keeps the host's half of the widget conversation as a state machine: it is given messages,
 * events and answers, and returns the actions to carry out. Replies and pushes are finished texts
 * for the page with id 0; questions to the host leave through ask() with a fresh id and come back
 * through answered(). pushed_ and asked_ remember the open exchanges in the two directions. The
 * first valid message from the page starts the capability negotiation, and room and to-device
 * events are dropped until it has finished. After that granted_ decides what the page may send and
 * read.
 */
#include "drelt/matrix/widget/machine.hpp"

#include <algorithm>
#include <set>

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::widget {

using nlohmann::json;
using Kind = Action::Kind;

namespace {

constexpr auto& text_of = api::text;
constexpr const json& (&object_of)(const json&, std::string_view) = api::object_at;

// Answered with an error: what the host does not do for a widget.
const std::set<std::string, std::less<>> unsupported = {
    "org.matrix.msc4039.upload_file",      "org.matrix.msc3869.read_relations",
    "org.matrix.msc3973.user_directory_search", "com.beeper.read_room_account_data",
    "m.sticker",                           "org.matrix.msc2931.navigate",
    "open_modal",                          "set_button_enabled",
    "close_modal",
};

}  // namespace

std::vector<std::string> WidgetMachine::supported_versions() {
    return {"0.0.1",
            "0.0.2",
            "org.matrix.msc2762",
            "org.matrix.msc2762_update_state",
            "org.matrix.msc2871",
            "org.matrix.msc2873",
            "org.matrix.msc2876",
            "org.matrix.msc2974",
            "org.matrix.msc3819",
            "town.robin.msc3846",
            "org.matrix.msc4039",
            "org.matrix.msc4157",
            "org.matrix.msc4515"};
}

// The response is added to a copy of the page's own message, so the request id and action return
// unchanged and the page can match the answer to its request.
Action WidgetMachine::reply(json message, json response) {
    message["response"] = std::move(response);
    return Action{Kind::to_page, 0, message.dump(), {}, {}};
}

Action WidgetMachine::reply_error(json message, std::string text) {
    return reply(std::move(message), json{{"error", {{"message", std::move(text)}}}});
}

Action WidgetMachine::push(std::string action, json data) {
    // Not "drelt-": the call window keeps that prefix for its own requests and never relays their answers.
    const std::string id = "host-" + std::to_string(++next_id_);
    // Copied before the name is moved into the message below. response() needs it to know which
    // push the page is answering.
    pushed_[id] = action;
    json m = {{"api", "toWidget"}, {"widgetId", setup_.widget_id}, {"requestId", id},
              {"action", std::move(action)}, {"data", std::move(data)}};
    return Action{Kind::to_page, 0, m.dump(), {}, {}};
}

// Keeps the page's request under the id until answered() takes it back. The counter is shared with
// push(): if the capabilities request was "host-1", the question that follows it gets 2.
Action WidgetMachine::ask(Kind kind, json page_request, json data) {
    const std::uint64_t id = ++next_id_;
    asked_[id] = std::move(page_request);
    return Action{kind, id, {}, std::move(data), {}};
}

std::vector<Action> WidgetMachine::start_negotiation() {
    // Keeps page_message() from asking for the capabilities again while the page has not answered
    // yet.
    negotiating_ = true;
    return {push("capabilities", json::object())};
}

std::vector<Action> WidgetMachine::page_message(std::string_view text) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object.
    // Such a message, or one for another widget, is ignored and does not start the negotiation
    // either.
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object() || text_of(m, "widgetId") != setup_.widget_id) return {};
    const std::string api = text_of(m, "api");
    std::vector<Action> out;
    // An answer is the original message with "response" added, so that field, together with the
    // direction in "api", tells a request from an answer.
    if (api == "fromWidget" && !m.contains("response")) {
        out = request(m);
    } else if (api == "toWidget" && m.contains("response")) {
        out = response(m);
    }
    // The page speaks first; the host answers with the capability request.
    if (!negotiating_ && !negotiated_) {
        auto start = start_negotiation();
        // Placed after the reply, so the page gets the answer to its first message before the
        // host's own request.
        out.insert(out.end(), start.begin(), start.end());
    }
    return out;
}

std::vector<Action> WidgetMachine::request(const json& m) {
    const std::string action = text_of(m, "action");
    const json& data = object_of(m, "data");
    if (action == "supported_api_versions") return {reply(m, {{"supported_versions", supported_versions()}})};
    if (action == "content_loaded" || action == "unwatch_turn_servers") return {reply(m, json::object())};
    if (action == "org.matrix.msc2974.request_capabilities") {
        // The page's request waits here, not in asked_, because it is answered only once the new
        // grant is known. That is why ask() gets an empty object.
        renegotiating_ = m;
        Action a = ask(Kind::negotiate, json::object());
        a.requested = parse_capabilities(data.contains("capabilities") ? data["capabilities"] : json::array());
        return {a};
    }
    if (action == "send_event") {
        const std::string type = text_of(data, "type");
        if (type.empty()) return {reply_error(m, "The event has no type.")};
        if ((data.contains("delay") || data.contains("parent_delay_id")) && !granted_.send_delayed_events)
            return {reply_error(m, "Delayed events are not allowed.")};
        // A missing room_id means the widget's own room, so only a different room that is named
        // outright is refused.
        if (auto room = text_of(data, "room_id"); !room.empty() && room != setup_.room_id)
            return {reply_error(m, "Only the widget's own room is allowed.")};
        json content = data.contains("content") && data["content"].is_object() ? data["content"] : json::object();
        json send = {{"type", type}, {"content", content}};
        // Only a string key makes this a state event; with any other value it is treated as a
        // message. State is checked by type and key, a message by type and msgtype.
        if (auto key = data.find("state_key"); key != data.end() && key->is_string()) {
            if (!may_send_state(granted_, type, key->get<std::string>()))
                return {reply_error(m, "Cannot send state events of this type.")};
            send["state_key"] = *key;
        } else if (!may_send_message(granted_, type, text_of(content, "msgtype"))) {
            return {reply_error(m, "Cannot send room events of this type.")};
        }
        return {ask(Kind::send_event, m, std::move(send))};
    }
    if (action == "org.matrix.msc2876.read_events") {
        const std::string type = text_of(data, "type");
        const auto key = data.find("state_key");
        // A string asks for one state key and true asks for state without naming a key. False or
        // no key at all means messages.
        const bool state = key != data.end() && (key->is_string() || (key->is_boolean() && key->get<bool>()));
        // A coarse check by type and kind only. The filter's key and the msgtype are not compared
        // here; answered() passes each event through may_read_event() before the page gets it.
        const bool any = std::any_of(granted_.read.begin(), granted_.read.end(), [&](const Filter& f) {
            return f.type == type && f.kind == (state ? FilterKind::state : FilterKind::message);
        });
        if (!any) return {reply_error(m, "Cannot read events of this type.")};
        json read = {{"type", type}};
        if (state) read["state_key"] = *key;
        // A limit that is negative, fractional or a string is ignored, not refused.
        if (auto limit = data.find("limit"); limit != data.end() && limit->is_number_unsigned()) read["limit"] = *limit;
        if (auto msgtype = text_of(data, "msgtype"); !msgtype.empty()) read["msgtype"] = msgtype;
        return {ask(Kind::read_events, m, std::move(read))};
    }
    if (action == "send_to_device") {
        const std::string type = text_of(data, "type");
        if (!may_send_to_device(granted_, type)) return {reply_error(m, "Cannot send to-device messages of this type.")};
        const auto encrypted = data.find("encrypted");
        json send = {{"type", type},
                     {"encrypted", encrypted != data.end() && encrypted->is_boolean() && encrypted->get<bool>()},
                     {"messages", object_of(data, "messages")}};
        return {ask(Kind::send_to_device, m, std::move(send))};
    }
    if (action == "get_openid") return {ask(Kind::openid, m)};
    if (action == "watch_turn_servers") {
        if (!granted_.turn_servers) return {reply_error(m, "TURN servers are not allowed.")};
        return {ask(Kind::turn_servers, m)};
    }
    if (action == "org.matrix.msc4039.get_media_config") return {ask(Kind::media_config, m)};
    if (action == "org.matrix.msc4039.download_file") {
        if (!granted_.download_file) return {reply_error(m, "Downloading files is not allowed.")};
        return {ask(Kind::download_file, m, {{"content_uri", text_of(data, "content_uri")}})};
    }
    if (action == "org.matrix.msc4515.get_rtc_transports") {
        if (!granted_.rtc_transports) return {reply_error(m, "RTC transports are not allowed.")};
        return {ask(Kind::rtc_transports, m)};
    }
    if (action == "org.matrix.msc4157.update_delayed_event")
        return {reply_error(m, "Delayed events are not allowed.")};
    if (unsupported.contains(action)) return {reply_error(m, "Unsupported action: " + action)};
    // The call page's own notices (joining, hanging up, layout, always on screen) need only an answer.
    return {reply(m, json::object())};
}

std::vector<Action> WidgetMachine::response(const json& m) {
    auto it = pushed_.find(text_of(m, "requestId"));
    // An answer with an unknown id, or a second answer to the same push, finds no entry and is
    // dropped.
    if (it == pushed_.end()) return {};
    // Copied because the erase below destroys the string the iterator points to.
    const std::string action = it->second;
    pushed_.erase(it);
    // Other pushes, such as events and state updates, need no action once the page has confirmed
    // them.
    if (action != "capabilities") return {};
    const json& r = object_of(m, "response");
    Action a = ask(Kind::negotiate, json::object());
    a.requested = parse_capabilities(r.contains("capabilities") ? r["capabilities"] : json::array());
    return {a};
}

std::vector<Action> WidgetMachine::answered(const Action& action, Answer answer) {
    auto it = asked_.find(action.id);
    if (it == asked_.end()) return {};
    json page = std::move(it->second);
    // Each id is answered once; a repeated answer returns early above.
    asked_.erase(it);
    std::vector<Action> out;
    if (action.kind == Kind::negotiate) {
        // Kept from before the merge, to tell newly granted filters from those whose state was
        // already requested.
        const Capabilities before = granted_;
        granted_ = merged(granted_, answer.granted);
        // Null means the first negotiation, which the host started itself, so there is no page
        // request to answer. Otherwise the reply goes out before the notice with the result.
        if (!renegotiating_.is_null()) {
            out.push_back(reply(std::move(renegotiating_), json::object()));
            renegotiating_ = json();
        }
        // "requested" lists only what was asked this time, while "approved" lists everything held
        // after the merge, earlier grants included.
        out.push_back(push("notify_capabilities", {{"requested", capability_strings(action.requested)},
                                                   {"approved", capability_strings(granted_)}}));
        negotiating_ = false;
        negotiated_ = true;
        // The page waits for the state it may read before it reads any.
        json filters = json::array();
        for (const auto& f : granted_.read) {
            if (f.kind != FilterKind::state) continue;
            // With state for A already requested, a renegotiation that leaves A and B asks only
            // for B.
            if (state_sent_ && std::find(before.read.begin(), before.read.end(), f) != before.read.end()) continue;
            json one = {{"type", f.type}};
            if (f.key) one["state_key"] = *f.key;
            filters.push_back(std::move(one));
        }
        // The first time the question goes out even with no filters, so the page gets an
        // update_state, possibly an empty one, and does not wait forever. Later it goes out only
        // when there is something new.
        if (!state_sent_ || !filters.empty()) out.push_back(ask(Kind::read_state, json(), {{"filters", filters}}));
        state_sent_ = true;
        return out;
    }
    // The page did not ask for this, so it has no request to reply to. If the read fails, the page
    // gets an empty state list instead of an error.
    if (action.kind == Kind::read_state) {
        json state = json::array();
        if (answer.value && answer.value->is_array())
            for (auto& e : *answer.value)
                if (may_read_event(granted_, e)) state.push_back(std::move(e));
        out.push_back(push("update_state", {{"state", std::move(state)}}));
        return out;
    }
    // From here on the page is waiting for a reply, so a failure is sent as an error, with the
    // host's text or a general one when that is empty.
    if (!answer.value) {
        out.push_back(reply_error(std::move(page), answer.error.empty() ? "The request failed." : answer.error));
        return out;
    }
    json& value = *answer.value;
    switch (action.kind) {
    case Kind::send_event:
        out.push_back(reply(std::move(page), {{"room_id", setup_.room_id}, {"event_id", text_of(value, "event_id")}}));
        break;
    case Kind::read_events: {
        json events = json::array();
        if (value.is_array())
            for (auto& e : value)
                if (may_read_event(granted_, e)) events.push_back(std::move(e));
        out.push_back(reply(std::move(page), {{"events", std::move(events)}}));
        break;
    }
    case Kind::openid: {
        // A value that is not an object is replaced by an empty one, so that setting "state" below
        // cannot throw on it.
        json r = value.is_object() ? value : json::object();
        r["state"] = "allowed";
        out.push_back(reply(std::move(page), std::move(r)));
        break;
    }
    case Kind::turn_servers:
        // The request gets an empty reply first, and the credentials follow as a separate push.
        out.push_back(reply(std::move(page), json::object()));
        out.push_back(push("update_turn_servers", {{"uris", value.is_object() && value.contains("uris") ? value["uris"] : json::array()},
                                                   {"username", text_of(value, "username")},
                                                   {"password", text_of(value, "password")}}));
        break;
    case Kind::send_to_device:
        out.push_back(reply(std::move(page), json::object()));
        break;
    // Media settings, downloaded files and RTC transports come here: the host's object becomes the
    // response as it is.
    default:
        out.push_back(reply(std::move(page), value.is_object() ? value : json::object()));
        break;
    }
    return out;
}

std::vector<Action> WidgetMachine::room_event(const json& event) {
    // During a later renegotiation negotiated_ stays true, so events keep flowing under the old
    // grant until it is merged.
    if (!negotiated_ || !event.is_object() || text_of(event, "room_id") != setup_.room_id) return {};
    if (!may_read_event(granted_, event)) return {};
    // State goes as a list of one under "update_state", the same form as the first state after
    // negotiation; other events go whole as "send_event".
    if (event.contains("state_key")) return {push("update_state", {{"state", json::array({event})}})};
    return {push("send_event", event)};
}

std::vector<Action> WidgetMachine::to_device(const json& event, bool encrypted) {
    if (!negotiated_ || !event.is_object()) return {};
    const std::string type = text_of(event, "type");
    if (!may_read_to_device(granted_, type)) return {};
    // Only these fields are passed on, and the encrypted flag comes from the caller, not from
    // anything the event says about itself.
    return {push("send_to_device", {{"type", type},
                                    {"sender", text_of(event, "sender")},
                                    {"content", object_of(event, "content")},
                                    {"encrypted", encrypted}})};
}

}  // namespace drelt::matrix::widget
