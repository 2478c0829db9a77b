#pragma once
// The host side of the Matrix widget API for one widget in one room, free of I/O: the page's messages and
// the answers of what it asked for go in, actions come out (a message for the page, a capability request
// for the provider, a request to the homeserver on the page's behalf). Filters are checked here, so an
// action that reaches the homeserver is always one the page was granted.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/widget/capabilities.hpp"

namespace drelt::matrix::widget {

struct Action {
    enum class Kind {
        to_page,         // text: one widget-API message
        negotiate,       // requested: what the page asks for; answered with what is granted
        read_events,     // data: {type, state_key? (text, or true for every key), limit?, msgtype?}
        read_state,      // data: {filters: [{type, state_key?}]}; answers the matching state events
        send_event,      // data: {type, content, state_key?}; answers {event_id}
        send_to_device,  // data: {type, encrypted, messages}
        openid,          // answers the token record of /openid/request_token
        turn_servers,    // answers {uris, username, password}
        media_config,
        download_file,   // data: {content_uri}
        rtc_transports,  // answers {rtc_transports: [...]}
    };
    Kind kind = Kind::to_page;
    std::uint64_t id = 0;
    std::string text;
    nlohmann::json data;
    Capabilities requested;
};

// What an action came to: granted capabilities for `negotiate`, the homeserver's answer or the failure's
// text for a request; nothing for `to_page`.
struct Answer {
    Capabilities granted;
    std::optional<nlohmann::json> value;
    std::string error;
};

class WidgetMachine {
public:
    struct Setup {
        std::string widget_id;
        std::string room_id;
    };
    explicit WidgetMachine(Setup setup) : setup_(std::move(setup)) {}

    // One message from the page (JSON text); another widget's messages and malformed ones do nothing.
    std::vector<Action> page_message(std::string_view text);
    // The outcome of an action this machine gave out.
    std::vector<Action> answered(const Action& action, Answer answer);
    // A (decrypted) event of the room from sync, and a to-device message received.
    std::vector<Action> room_event(const nlohmann::json& event);
    std::vector<Action> to_device(const nlohmann::json& event, bool encrypted);

    const Capabilities& granted() const { return granted_; }
    bool negotiated() const { return negotiated_; }

    static std::vector<std::string> supported_versions();

private:
    std::vector<Action> request(const nlohmann::json& message);
    std::vector<Action> response(const nlohmann::json& message);
    std::vector<Action> start_negotiation();
    Action reply(nlohmann::json message, nlohmann::json response);
    Action reply_error(nlohmann::json message, std::string text);
    Action push(std::string action, nlohmann::json data);
    Action ask(Action::Kind kind, nlohmann::json page_request, nlohmann::json data = nlohmann::json::object());

    Setup setup_;
    Capabilities granted_;
    bool negotiating_ = false;
    bool negotiated_ = false;
    bool state_sent_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::string, std::string> pushed_;  // our requests to the page awaiting an answer: id → action
    std::map<std::uint64_t, nlohmann::json> asked_;  // actions awaiting an answer: id → the page's request
    nlohmann::json renegotiating_;                   // the request of a renegotiation, answered once granted
};

}  // namespace drelt::matrix::widget
