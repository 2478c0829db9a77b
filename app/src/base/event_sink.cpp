// Carries the core's events out: the incoming-call event to the ring handling, the rest unchanged to the
// pages.
#include "base/event_sink.hpp"

namespace drelt::app {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string emit_script(std::string_view name, std::string_view payload_json) {
    // The payload goes over as a string the page hands to JSON.parse, never as script text: no key of a
    // message's content (a "__proto__" one, say) can then reach the page's objects. The name has passed
    // valid_event_name, so it needs no escaping inside the quotes.
    std::string s = "window.__DRELT__&&window.__DRELT__._emit(\"";
    s.append(name);
    s.append("\",");
    s.append(nlohmann::json(std::string(payload_json))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    s.append(");");
    return s;
}

void forward_core_event(const Emitter& emit, const RingHandler& ring, std::string_view name,
                        const nlohmann::ordered_json& payload) {
    if (name == "call_in") {
        if (ring) ring(payload);
        return;
    }
    if (!valid_event_name(name)) return;
    emit(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace drelt::app
