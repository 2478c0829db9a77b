#pragma once
// The computer's front-end preferences in prefs.json.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "command.hpp"

namespace drelt::app::settings {

// The object in the file; an empty object for a missing or unreadable file, text that is not JSON, or JSON
// that is not an object. Never fails and never changes the file.
nlohmann::ordered_json read_prefs(const std::filesystem::path& file);

// The command `prefs`: read_prefs of prefs.json in the data folder.
Answer read_prefs_command(Call& call);

}  // namespace drelt::app::settings
