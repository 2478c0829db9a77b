#pragma once
// The global hotkey: Win+Alt+U, else Ctrl+Alt+U, grabbed on the X11 root window (with the Caps Lock and
// Num Lock variants), toggles the panel; the outcome is `HotkeyState`, told to the pages as "hotkey" and
// answered by `hotkey_state`. A display that is not X11 grabs nothing: under Wayland the state "wayland"
// (no program takes a key for the whole system there), else "none"; no key.
// Main thread only, except `state()`.
#include <functional>
#include <string>
#include <string_view>

#include "base/event_sink.hpp"
#include "commands/command.hpp"

namespace drelt::app::hotkey {

struct HotkeyState {
    std::string key;
    std::string state = "asking";  // "asking", "set", "absent", "wayland" or "none"
};
HotkeyState state();
// main::set_hotkey_state: journals, stores, and emits "hotkey" {key, state}.
using Emit = Emitter;
void set_state(const Emit& emit, std::string state, std::string key);

// Grabs the first free combination and calls `toggle` once per press (a held key repeats nothing).
void start(std::function<void()> toggle, Emit emit);

// The command `hotkey_state`.
Answer state_cmd(Call& call);

}  // namespace drelt::app::hotkey
