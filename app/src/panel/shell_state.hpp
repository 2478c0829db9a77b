#pragma once
// Commands whose whole body is the command layer's: the version, the side and hold flags, and the stubs of
// page features this build does not provide.
#include <atomic>
#include <string_view>

#include "commands/command.hpp"

namespace drelt::app::shell_state {

inline constexpr std::string_view stub_text = "пока только в Linux";

// Set while the page keeps the panel open; read by the panel's focus-loss handler.
std::atomic<bool>& hold_flag();

Answer app_version(Call& call);
Answer side(Call& call);
Answer hold(Call& call);

// The player, voice and video notes: not in this build.
Answer not_here(Call& call);
Answer recording_stop(Call& call);
Answer apps_launch(Call& call);
Answer apps_list(Call& call);
Answer hotkey_set(Call& call);

}  // namespace drelt::app::shell_state
