/*
 * Stores the call window's size between calls as a JSON object in one folder. Reading takes both
 * numbers or neither, so a size is never half remembered. Writing goes to a second file that is
 * then renamed over the first, so a reader finds the old text or the new.
 */
#include "window_size.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace win {

using nlohmann::json;

WindowSize read_window_size(const std::filesystem::path& folder) {
    std::ifstream in(folder / "window.json", std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    // With exceptions off, empty or broken text parses to a discarded value, which is no object.
    const json j = json::parse(text.str(), nullptr, false);
    if (!j.is_object()) return {};
    auto number = [&](const char* name) -> std::optional<double> {
        auto it = j.find(name);
        if (it == j.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    const auto w = number("w"), h = number("h");
    if (!w || !h || *w < 200 || *h < 200) return {};
    return {*w, *h};
}

win::Status write_window_size(const std::filesystem::path& folder, WindowSize size) {
    nlohmann::ordered_json j;
    j["h"] = std::round(size.h);  // std::round takes halves away from zero
    j["w"] = std::round(size.w);
    const auto file = folder / "window.json";
    const auto fresh = folder / "window.json.new";
    {
        // The block closes the stream before the rename.
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << j.dump();
        if (!out.flush()) return win::Error{"не открылся для записи " + fresh.string()};
    }
    std::error_code ec;
    std::filesystem::rename(fresh, file, ec);
    if (ec) {
        std::filesystem::remove(fresh, ec);
        return win::Error{ec.message()};
    }
    return {};
}

}  // namespace win
