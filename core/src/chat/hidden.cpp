// The set of events hidden on this computer, loaded once and rewritten whole after every hide.
#include "drelt/core/chat/hidden.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "drelt/core/base/lib.hpp"

namespace drelt::core::chat {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> load_hidden(const fs::path& file) {
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& v : value) {
        if (!v.is_string()) return {};
        if (seen.insert(v.get<std::string>()).second) ids.push_back(v.get<std::string>());
    }
    return ids;
}

Result<void, std::string> write_hidden(const fs::path& file, const std::vector<std::string>& ids) {
    if (file.empty()) return fail(std::string("нет папки данных"));
    return lib::replace_file(file, fs::path(file).concat(".tmp"), json(ids).dump());
}

HiddenEvents::HiddenEvents(fs::path file) : file_(std::move(file)), order_(load_hidden(file_)) {
    ids_.insert(order_.begin(), order_.end());
}

std::set<std::string> HiddenEvents::copy() const {
    std::lock_guard lock(m_);
    return ids_;
}

bool HiddenEvents::contains(const std::string& event_id) const {
    std::lock_guard lock(m_);
    return ids_.contains(event_id);
}

Result<void, std::string> HiddenEvents::hide(const std::string& event_id) {
    // Writers take turns, each with the set as it stands, so an older list never lands last.
    std::lock_guard writing(write_m_);
    std::vector<std::string> kept;
    {
        std::lock_guard lock(m_);
        // A repeated hide counts as the newest, so the file never loses the id just asked for.
        if (!ids_.insert(event_id).second) std::erase(order_, event_id);
        order_.push_back(event_id);
        std::size_t from = order_.size() > hidden_file_limit ? order_.size() - hidden_file_limit : 0;
        kept.assign(order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end());
    }
    return write_hidden(file_, kept);
}

void HiddenEvents::forget() {
    std::lock_guard writing(write_m_);
    {
        std::lock_guard lock(m_);
        ids_.clear();
        order_.clear();
    }
    if (file_.empty()) return;
    std::error_code ec;
    fs::remove(file_, ec);
    fs::remove(fs::path(file_).concat(".tmp"), ec);
}

HiddenEvents& hidden_events() {
    static HiddenEvents set([] {
        fs::path dir = lib::data_dir();
        return dir.empty() ? fs::path{} : dir / "hide.json";
    }());
    return set;
}

}  // namespace drelt::core::chat
