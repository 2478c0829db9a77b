// The set of events hidden on this computer, loaded once and rewritten whole after every hide.
#include "drelt/core/hidden.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "drelt/core/lib.hpp"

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

namespace {

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

Result<void, std::string> write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error("запись"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<void, std::string> write_hidden(const fs::path& file, const std::vector<std::string>& ids) {
    if (file.empty()) return fail(std::string("нет папки данных"));
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = fs::path(file).concat(".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("открытие"));
    auto written = write_all(fd, json(ids).dump());
    // The data must be on disk before the rename makes it the file, or a crash could leave it empty.
    if (written && ::fsync(fd) != 0) written = fail(os_error("сброс на диск"));
    ::close(fd);
    if (written) {
        fs::rename(tmp, file, ec);
        if (ec) written = fail("переименование: " + ec.message());
    }
    if (!written) fs::remove(tmp, ec);
    return written;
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

HiddenEvents& hidden_events() {
    static HiddenEvents set([] {
        fs::path dir = lib::data_dir();
        return dir.empty() ? fs::path{} : dir / "hide.json";
    }());
    return set;
}

}  // namespace drelt::core::chat
