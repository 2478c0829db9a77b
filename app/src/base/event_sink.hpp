#pragma once
// The shell's EventSink: "call_in" goes to the ring handling, every other event to every webview.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace drelt::app {

// Names the webview emission accepts: letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

// The script that hands one event to the page's listeners.
std::string emit_script(std::string_view name, std::string_view payload_json);

using Emitter = std::function<void(std::string_view name, std::string payload_json)>;
using RingHandler = std::function<void(const nlohmann::ordered_json& payload)>;

// main::forward_core_event: safe from any thread; the emitter marshals to the main thread itself.
// An emission the webview would refuse is dropped without a word.
void forward_core_event(const Emitter& emit, const RingHandler& ring, std::string_view name,
                        const nlohmann::ordered_json& payload);

}  // namespace drelt::app
