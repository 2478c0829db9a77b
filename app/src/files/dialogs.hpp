#pragma once
// The system's open-file dialogs, for pictures, documents and the feed's channel list. A dialog lives on
// the main thread (GtkFileChooserNative, answered by its "response"), so no thread of ours waits on it;
// the panel steps aside while any dialog is open. Several may be open at once: each answers its own
// caller, and the panel comes back when the last one has closed.
//
//   auto paths = co_await main::file_dialog(app, panel::DialogKind::documents);  // from any task
#include <gtk/gtk.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace drelt::app {
class App;
}

namespace drelt::app::panel {

enum class DialogKind { picture, photo_set, documents, channel_list };
// `docs` wins over `many`.
DialogKind dialog_kind(bool many, bool docs);

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // "*" for every file
};
struct DialogSpec {
    std::string title;
    std::vector<DialogFilter> filters;  // offered in this order
    bool many = false;
};
DialogSpec dialog_spec(DialogKind kind);

// A pattern that takes the extension in any letter case, since GTK's patterns heed it: "*.[jJ][pP][gG]".
std::string any_case_pattern(std::string_view extension);
// A new filter (floating reference) of the patterns.
GtkFileFilter* make_filter(const DialogFilter& filter);

// Called once, on the main thread, with this dialog's chosen files (none when it was cancelled).
using DialogReply = std::function<void(std::vector<std::string> paths)>;
// Main thread: shows the kind's dialog with no owner window; the chosen files become files the page may
// hand back (produced::add).
void open_dialog(App& app, DialogKind kind, DialogReply reply);
// The dialogs open now; main thread.
std::size_t open_dialog_count();

}  // namespace drelt::app::panel

namespace drelt::app::main {

// The kind's dialog, opened on the main thread from any task; its chosen paths. Without an application
// (no windows) the answer is an empty list.
boost::asio::awaitable<std::vector<std::string>> file_dialog(App* app, panel::DialogKind kind);

// The command `pick`.
boost::asio::awaitable<Answer> pick_cmd(Call& call);

}  // namespace drelt::app::main
