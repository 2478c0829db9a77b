#pragma once
// The program-wide journal: standard error and the files journal.log / journal.1.log / errors.log.
// Writing never fails, never reports to the caller and never blocks for long.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace drelt::core::journal {

inline constexpr std::uint64_t max_file_bytes = 1'048'576;
inline constexpr std::chrono::seconds errors_kept{2'592'000};  // 30 days
inline constexpr std::size_t page_line_chars = 400;

// One journal line from any thread, masked and kept to one physical line.
void write(bool error, std::string_view text);

// The commands `say` and `oops`: the first 400 characters of a line from the page.
void say(std::string_view line);
void oops(std::string_view line);

// Local time as "YYYY-MM-DD hh:mm:ss"; a moment before 1970 counts as 1970-01-01 00:00:00 UTC.
std::string now_text(std::chrono::system_clock::time_point moment);
// The local date of the present moment, "YYYY-MM-DD".
std::string today();

// The lines of the text whose first 10 bytes sort at or after the cut-off date.
std::vector<std::string> recent_lines(std::string_view text, std::string_view cutoff);

// Matrix user ids, room ids and aliases reduced to their sigil and "…".
std::string mask(std::string_view text);
// Line breaks written as \n and \r, so outside text cannot start a forged journal line.
std::string one_line(std::string_view text);

// The journal files of one folder. The process has one, in the data folder; tests make their own.
class Journal {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using ErrorOut = std::function<void(std::string_view line)>;

    // Nothing is touched on disk until the first line.
    explicit Journal(std::filesystem::path folder, Clock now = std::chrono::system_clock::now,
                     ErrorOut error_out = {});
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void write(bool error, std::string_view text);

private:
    void open_files();
    void trim_errors();
    void append(std::string_view line, bool error);

    std::mutex m_;
    bool broken_ = false;
    bool opened_ = false;
    std::filesystem::path folder_;
    Clock now_;
    ErrorOut error_out_;
    int journal_fd_ = -1;
    int errors_fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace drelt::core::journal
