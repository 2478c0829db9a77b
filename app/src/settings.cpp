// The computer's preferences: prefs.json in the data folder, one JSON object the page reads at load.
#include "settings.hpp"

#include <cstdio>

#include "drelt/core/lib.hpp"

namespace drelt::app::settings {

nlohmann::ordered_json read_prefs(const std::filesystem::path& file) {
    // An empty path means there is no data folder.
    if (file.empty()) return nlohmann::ordered_json::object();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return nlohmann::ordered_json::object();
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on an error; only this tells them apart, and it must be
    // asked before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return nlohmann::ordered_json::object();
    // With exceptions off, bad text comes back as a discarded value, tested next.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::ordered_json::object();
    return value;
}

Answer read_prefs_command(Call&) {
    const auto dir = core::lib::data_dir();
    // An empty folder is passed on as it is: joined with the name, it would become a relative
    // `prefs.json` in the working directory.
    return reply(read_prefs(dir.empty() ? dir : dir / "prefs.json"));
}

}  // namespace drelt::app::settings
