#pragma once
// Events hidden on this computer only ("delete for me"): one process-wide set, kept in hide.json.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::core::chat {

inline constexpr std::size_t hidden_file_limit = 5000;

class HiddenEvents {
public:
    // Loads the file; a missing or damaged file gives an empty set. An empty path keeps nothing on disk.
    explicit HiddenEvents(std::filesystem::path file);

    std::set<std::string> copy() const;
    bool contains(const std::string& event_id) const;

    // Adds the id and rewrites the file (a temporary file moved over the old one). Past the limit the
    // ids hidden longest ago leave the file; the one just hidden always stays. A failed write leaves the
    // id hidden until the program ends and answers the file error.
    Result<void, std::string> hide(const std::string& event_id);
    // The sign-out's part: the ids and the file go, so the next account's messages are all its own.
    void forget();

private:
    std::filesystem::path file_;
    std::mutex write_m_;  // one file writer at a time; never held by readers
    mutable std::mutex m_;
    std::set<std::string> ids_;
    std::vector<std::string> order_;  // oldest hide first
};

// The ids of the file, oldest first; empty unless it holds a JSON array of strings.
std::vector<std::string> load_hidden(const std::filesystem::path& file);
// Writes the ids as a JSON array through "<name>.tmp" and a rename.
Result<void, std::string> write_hidden(const std::filesystem::path& file,
                                       const std::vector<std::string>& ids);

// The process's set, from hide.json of the data folder; made once on first use.
HiddenEvents& hidden_events();

}  // namespace drelt::core::chat
