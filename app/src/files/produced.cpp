// The registry of files the user put in the page's hands.
#include "files/produced.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

namespace drelt::app::produced {

namespace fs = std::filesystem;

namespace {

// Lock order: registry_m, then nothing; the clipboard reader is called with no lock held.
std::mutex registry_m;
// Built on first call. It hands out a reference to shared state, so callers hold registry_m for as
// long as they use it.
std::set<fs::path>& registry() {
    static std::set<fs::path> paths;
    return paths;
}
ClipboardFiles& clipboard_reader() {
    static ClipboardFiles reader;
    return reader;
}

// Works on the text alone: "/a/x/../b" becomes "/a/b" without touching the disk, and links stay
// unresolved. add and known both go through here, so differently spelled paths meet in one
// registry entry.
std::optional<fs::path> normal(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    return path.lexically_normal();
}

std::optional<fs::path> local_file_of(std::string_view uri) {
    std::string text(uri);
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(text.c_str(), &host, nullptr);
    std::optional<fs::path> out;
    if (name && (!host || std::string_view(host) == "localhost")) out = fs::path(name);
    g_free(name);
    g_free(host);
    return out;
}

// What the program wrote into the data folder for the page to send.
bool written_for_the_page(const fs::path& path) {
    // With an empty base the last folder below would become the relative "cache/save", which
    // depends on the working directory.
    const fs::path base = core::lib::data_dir();
    if (base.empty()) return false;
    for (const fs::path& folder : {core::lib::out_dir(), core::lib::article_dir(), base / "cache" / "save"})
        if (inside(path, folder)) return true;
    return false;
}

}  // namespace

void add(const fs::path& path) {
    auto n = normal(path);
    if (!n) return;
    std::lock_guard lk(registry_m);
    registry().insert(*n);
}

void add_uri_list(std::string_view uri_list) {
    while (!uri_list.empty()) {
        auto end = uri_list.find('\n');
        std::string_view line = uri_list.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty() && line.front() != '#')
            if (auto file = local_file_of(line)) add(*file);
        // The last line may lack a newline. Without this stop, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        uri_list.remove_prefix(end + 1);
    }
}

bool known(const fs::path& path) {
    auto n = normal(path);
    if (!n) return false;
    std::lock_guard lk(registry_m);
    return registry().count(*n) != 0;
}

bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !path.is_absolute()) return false;
    // The weak form resolves links in the part that exists and normalises the rest, so neither
    // path has to exist yet.
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path full = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // Compares whole components, not characters: for the folder "/d/out", "/d/out/a" is inside but
    // "/d/out2/a" is not.
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // Past the folder's own components, with at least one more (and a trailing "" of "dir/" is none).
    return b == base.end() && f != full.end() && !f->empty();
}

void set_clipboard_files(ClipboardFiles reader) {
    std::lock_guard lk(registry_m);
    clipboard_reader() = std::move(reader);
}

bool allowed(const fs::path& path) {
    if (known(path)) return true;
    if (written_for_the_page(path)) return true;
    ClipboardFiles reader;
    {
        // Copied under the lock and called after it is released, since registry_m is not recursive
        // and a reader that called add or known would otherwise deadlock.
        std::lock_guard lk(registry_m);
        reader = clipboard_reader();
    }
    if (!reader) return false;
    auto n = normal(path);
    if (!n) return false;
    for (const auto& offered : reader())
        if (offered.lexically_normal() == *n) return true;
    return false;
}

bool may_read(const fs::path& path) {
    if (allowed(path)) return true;
    core::journal::write(false, "файл не от пользователя: не читаю");
    return false;
}

// The clipboard reader stays installed; only the remembered paths go.
void forget_all() {
    std::lock_guard lk(registry_m);
    registry().clear();
}

}  // namespace drelt::app::produced
