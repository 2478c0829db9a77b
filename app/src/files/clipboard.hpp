#pragma once
// The desktop clipboard through GTK: what the program copies is offered from this process under its
// targets until another program takes the clipboard (and handed to a clipboard manager at exit).
//
//   clipboard::put(text, {{"text/html", fragment}});   // main thread
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drelt/platform/result.hpp"
#include "commands/command.hpp"

namespace drelt::app::clipboard {

inline constexpr std::string_view refused_text = "буфер обмена не принял данные";

struct Target {
    std::string name;   // a target (media type) such as "text/html" or "image/png"
    std::string bytes;  // served as they are
};

// Main thread. Replaces what the clipboard holds: the text under every UTF-8 text target (when given) and
// the targets.
Status put(std::optional<std::string> text, std::vector<Target> targets);

// Main thread. A secret (a one-time code): the text plus "x-kde-passwordManagerHint" = "secret", never
// handed to a clipboard manager, and emptied after the wipe delay unless the clipboard changed meanwhile.
// The held text is wiped from memory when the clipboard lets it go.
Status put_secret(std::string text);
// How long a secret stays; tests set DRELT_TEST_VAULT_WIPE_MS.
std::chrono::milliseconds secret_wipe_delay();

// Main thread. The local files a paste would name now (the clipboard's URI list); waits for its owner.
std::vector<std::filesystem::path> files();

// What a paste may take from the clipboard that the engine keeps from pages: the clipboard's media types,
// its file addresses ("file://"), and only when there are none, its first picture stored in the send folder
// as "Картинка." and its kind (`error` when it could not be stored).
struct Pasted {
    std::vector<std::string> types;
    std::vector<std::string> uris;
    std::optional<std::string> picture;
    std::string error;
};

// Main thread; waits for the clipboard's owner.
Pasted pasted();

// The reader of the registry of produced files: files() on the main thread, asked from any thread.
std::vector<std::filesystem::path> files_from_any_thread();

}  // namespace drelt::app::clipboard

namespace drelt::app::main {

// The commands `copy_text`, `copy_html`, `copy_image`, `paste_files` (what a paste into the page may take)
// and `vault_copy` (a code of the open vault).
Answer copy_text_cmd(Call& call);
Answer copy_html_cmd(Call& call);
Answer copy_image_cmd(Call& call);
Answer paste_files_cmd(Call& call);
Answer vault_copy(Call& call);

}  // namespace drelt::app::main
