#pragma once
// The computer's preferences in prefs.json (data folder): the page's look, tabs, sizes, programs column and
// hotkey hint, never sent to the server. One key at a time is written, the whole file replaced through a
// temporary file; a key holds whatever JSON its owner stores, and null removes it.
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace drelt::app::settings {

// The keys the file accepts.
inline constexpr std::array<std::string_view, 6> pref_keys = {
    "keyHint", "walls", "look", "tabs", "size", "apps"};
bool known_pref(std::string_view key);

// prefs.json in the data folder; empty when there is no data folder.
std::filesystem::path prefs_file();

// The object in the file; an empty object for a missing or unreadable file, text that is not JSON, or JSON
// that is not an object. Never fails and never changes the file.
nlohmann::ordered_json read_prefs(const std::filesystem::path& file);
// One key of prefs.json, null when it is absent.
nlohmann::json read_pref(std::string_view key);

// settings::write_prefs: `key` set to `value` (null removes it) in a fresh read of the file, written with
// two-space indentation and every object's keys sorted, through "prefs.tmp" renamed over the file.
// Fails with "неизвестная настройка" (file untouched) or "Не сохранилось на диске." (the old file kept).
Status write_prefs(const std::filesystem::path& file, const std::string& key, const nlohmann::json& value);

// The commands `prefs` and `set_pref` {key, value}.
Answer read_prefs_command(Call& call);
Answer write_prefs_command(Call& call);

}  // namespace drelt::app::settings
