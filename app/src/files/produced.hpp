#pragma once
// The files the page may hand back to the shell by path. The page is web content: a path it sends is only
// read when the user put that file in its hands (picked in a dialog, dropped, pasted as a file list) or the
// program wrote it for the page to send (stashed bytes and prepared copies in "out", the article drafts'
// pictures in "article", downloads being staged in "cache/save"). Anything else, a path the page made up
// or the rest of the data folder (the stores, the journal, the settings, the web view's site data), is
// treated as a file that cannot be read.
//
//   produced::add(path);                 // after a dialog or a drop
//   if (!produced::allowed(p)) ...;      // before a command reads p
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace drelt::app::produced {

// Remembers a file the user chose; for the rest of the process.
void add(const std::filesystem::path& path);
// The local files of a text/uri-list (a drop): "file://" URIs of this computer; comments and other
// schemes are skipped.
void add_uri_list(std::string_view uri_list);
// A file remembered by add, by its absolute, normalised path.
bool known(const std::filesystem::path& path);
// The file lies inside the folder once links are resolved (the folder itself is not inside).
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// What the clipboard offers as a file list now (the files a paste may name); empty without one.
using ClipboardFiles = std::function<std::vector<std::filesystem::path>()>;
// The shell installs its reader at start; until then nothing counts as pasted.
void set_clipboard_files(ClipboardFiles reader);

// known, inside one of the data folder's folders above, or on the clipboard's file list.
bool allowed(const std::filesystem::path& path);
// allowed; a path that is not gets the journal line, which never names it.
bool may_read(const std::filesystem::path& path);

// Forgets every remembered file (tests).
void forget_all();

}  // namespace drelt::app::produced
