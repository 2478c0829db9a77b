#pragma once
// The tray icon and its menu: a StatusNotifierItem with a DBusMenu on the session bus, registered with the
// desktop's StatusNotifierWatcher. A left click (Activate) toggles the panel; the menu shows the panel,
// opens the chat list, switches start at login, offers the waiting update and quits. A refresher on the
// main loop keeps the unread mark, the tooltip and the chats item in step with the run state every 2 s.
//
// Start at login is the desktop entry autostart/drelt.desktop in the desktop's config folder ($XDG_CONFIG_HOME,
// else ~/.config): on while the file exists.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/state/types.hpp"
#include "drelt/platform/result.hpp"
#include "base/app.hpp"

namespace drelt::app::tray {

inline constexpr int icon_side = 32;

// main::tray_icon: the built-in picture at 32 x 32 RGBA, with or without the unread dot. A picture that does
// not decode gives a transparent icon (and a journal line).
std::vector<std::uint8_t> tray_icon(std::span<const std::uint8_t> png, bool mark);
// The dot (217, 119, 87) at the lower right with a transparent ring cut around it, on 32 x 32 RGBA.
void draw_mark(std::vector<std::uint8_t>& rgba);
// RGBA to the item's ARGB32 in network byte order.
std::vector<std::uint8_t> argb_network(const std::vector<std::uint8_t>& rgba);

// The unread total the tray shows: chats that are neither the administration chat, archived nor muted.
std::uint64_t unread_total(const core::CoreSnapshot& state);

// --- start at login -------------------------------------------------------------------------------------
std::filesystem::path autostart_file();
bool autostart_enabled();
// An Exec value that runs exactly this program: the path quoted and escaped as desktop entries read it.
// Nothing for a path that no entry can hold (a line break or another control character).
std::optional<std::string> exec_value(const std::string& program);
// The entry for the program; switched on.
Status autostart_write(const std::filesystem::path& entry, const std::filesystem::path& program);

// --- the item on the bus -------------------------------------------------------------------------------
struct TrayDeps {
    App* app = nullptr;
    std::function<core::CoreSnapshot()> state;  // the core's run state
    std::function<std::optional<std::string>()> newer_version;
    std::function<void()> update_go;
    std::function<std::filesystem::path()> program;  // the running program's file, empty when unknown
};
// Builds and registers the tray on the main thread; journals "трей: значок встал" or "трей: значок не
// встал: " and the cause. Without a watcher the item waits on the bus and registers when one appears (a
// panel that starts after the program, or again); the refresher runs from the first registration on.
bool start(TrayDeps deps);

}  // namespace drelt::app::tray
