#pragma once
// What the page says to the window and what the window journals of the widget traffic: page messages,
// the end-of-call test, the hang-up request, widget-message summaries and "D" texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win {

// A page message from the bridge (window.ipc.postMessage).
struct PageMessage {
    enum class Kind { Ignore, Relay, Minimise, Move, Resize };
    Kind kind = Kind::Ignore;
    std::string text;  // Relay: the widget message's JSON; Resize: the edge
};
PageMessage classify_page_message(std::string_view text);

// Whether a widget message from the page ends the call (a fromWidget hang-up or close that is no answer).
bool ends_call(std::string_view json);

// The toWidget request that asks the page to end the call.
std::string hang_up_request(uint32_t number, const std::string& widget);

// The journal line summing up one widget message, or none; counter limits them to 60 a window, not
// counting "send_to_device".
std::optional<std::string> summarize_widget_message(uint32_t& counter, const std::string& room,
                                                    std::string_view direction, std::string_view text);

struct DockRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t w = 680;
    uint32_t h = 640;
    bool operator==(const DockRect&) const = default;
};
// The text of a "D" line after "D "; none when it has fewer than six fields.
std::optional<DockRect> parse_dock(std::string_view text);

}  // namespace win
