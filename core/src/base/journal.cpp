// The journal: one masked line per call to standard error and to the files of the journal folder.
#include "drelt/core/base/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "drelt/core/base/lib.hpp"
#include "drelt/platform/local_time.hpp"

namespace drelt::core::journal {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_local_char(char c) {
    return is_ascii_alnum(c) || std::string_view("._=/+-").find(c) != std::string_view::npos;
}
bool is_server_char(char c) {
    return is_ascii_alnum(c) || c == '.' || c == '-';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the identifier after the sigil at `at`, or 0 when none starts there.
std::size_t identifier_after(std::string_view t, std::size_t at) {
    std::size_t i = at + 1;
    std::size_t start = i;
    while (i < t.size() && is_local_char(t[i])) ++i;
    // Without at least one local character and a colon this is ordinary text, such as "#5" or a
    // lone "!".
    if (i == start || i >= t.size() || t[i] != ':') return 0;
    ++i;
    start = i;
    while (i < t.size() && is_server_char(t[i])) ++i;
    if (i == start) return 0;
    // The colon belongs to the identifier only when a digit follows, so the one in "@bob:ex.org:
    // hi" stays in the text as punctuation.
    if (i + 1 < t.size() && t[i] == ':' && is_digit(t[i + 1])) {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    // The count includes the sigil itself: "@bob:ex.org:8448" at 0 gives 16, the full length, so
    // mask can skip the whole identifier by adding it.
    return i - at;
}

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated; another error gives up, possibly with part of the line
// already written.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int open_append(const fs::path& file) {
    // With O_APPEND each write lands at the current end of the file, even if another descriptor
    // has it open too. A new file is readable and writable by the owner only, and O_CLOEXEC keeps
    // the descriptor out of executed programs.
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Setting -1 makes a second close harmless and marks the file as not open for append, which tests
// for fd >= 0.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string two(int v) {
    char buf[4];
    // The remainder bounds the text to at most three characters with a sign, so it fits buf with
    // its terminator.
    std::snprintf(buf, sizeof buf, "%02d", v % 100);
    return buf;
}

// Fixed widths matter here: recent_lines takes the first 10 bytes as the day and compares days as
// plain text. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string format_tm(const std::tm& tm) {
    char year[8];
    std::snprintf(year, sizeof year, "%04d", (tm.tm_year + 1900) % 10000);
    return std::string(year) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) + " " + two(tm.tm_hour) +
           ":" + two(tm.tm_min) + ":" + two(tm.tm_sec);
}

// Whether the byte at `pos` starts a character (or is the end) of a UTF-8 text.
bool on_boundary(std::string_view s, std::size_t pos) {
    return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length: 0xD0 shifted right by 5 is 0x6, so two
        // bytes. A continuation byte in this place, such as 0x80, matches no pattern and gives 0,
        // which fails the text.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The first `chars` characters of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t chars) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < chars) {
        // Step over the lead byte, then over its continuation bytes, so the cut never falls inside
        // a character. A text shorter than the limit comes back whole.
        ++i;
        while (i < s.size() && !on_boundary(s, i)) ++i;
        ++n;
    }
    return s.substr(0, i);
}

void print_stderr(std::string_view line) {
    // One write so concurrent lines do not mix within a line; a missing console is harmless.
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace

std::string mask(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c == '@' || c == '!' || c == '#') {
            // A zero length means the sigil starts no identifier, and it is then copied like any
            // other character. Otherwise the sigil stays and the rest shrinks to an ellipsis, so
            // the kind of identifier can still be told.
            if (std::size_t len = identifier_after(t, i)) {
                out += c;
                out += "\u2026";
                i += len;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// Escaping line breaks keeps one call to one line, which recent_lines relies on when it judges
// each line by its own date.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string now_text(system_clock::time_point moment) {
    std::time_t secs = 0;
    // Moments at or before the epoch are all shown as second 0, so negative times never reach the
    // conversion.
    if (moment > system_clock::time_point{}) {
        secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
    }
    // Local time comes first, then UTC, then a fixed text, so a caller gets a well-formed stamp
    // even when both conversions fail.
    if (auto local = platform::local_time(secs)) return format_tm(*local);
    if (auto utc = platform::utc_time(secs)) return format_tm(*utc);
    return "1970-01-01 00:00:00";
}

std::string today() {
    // The first 10 characters of the stamp are year, month and day.
    return now_text(system_clock::now()).substr(0, 10);
}

std::vector<std::string> recent_lines(std::string_view text, std::string_view cutoff) {
    std::vector<std::string> kept;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline is still taken: end is npos, the line runs to the end of
        // the text, and pos then stops the loop.
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first 10 bytes must exist and end on a character boundary to be compared as a date;
        // other lines are dropped.
        if (line.size() < 10 || !on_boundary(line, 10)) continue;
        // Fixed-width year-month-day texts sort in calendar order, so a text comparison is enough.
        // The cutoff day itself is kept.
        if (line.substr(0, 10) >= cutoff) kept.emplace_back(line);
    }
    return kept;
}

Journal::Journal(fs::path folder, Clock now, ErrorOut error_out)
    : folder_(std::move(folder)), now_(std::move(now)), error_out_(std::move(error_out)) {
    if (!error_out_) error_out_ = print_stderr;
}

Journal::~Journal() {
    close_fd(journal_fd_);
    close_fd(errors_fd_);
}

void Journal::write(bool error, std::string_view text) {
    const std::string body = one_line(mask(text));
    // This runs before the lock is taken, so a custom error_out_ can be called from several
    // threads at once. It also comes before the broken_ test, so standard error keeps working when
    // the files do not.
    error_out_(std::string("drelt: ") + (error ? "! " : "") + body + "\n");

    std::lock_guard lk(m_);
    if (broken_) return;
    try {
        if (!opened_) open_files();
        // The clock is read under the lock, so lines reach the file in the order of their stamps
        // as long as the clock does not step back.
        append(now_text(now_()) + " " + (error ? "! " : "") + body + "\n", error);
    } catch (...) {
        // A failure inside the journal must not reach the caller; later lines go to standard error only.
        broken_ = true;
    }
}

void Journal::open_files() {
    // Set before the work starts, so the setup is tried once per journal and a folder that cannot
    // be opened is not retried on each line.
    opened_ = true;
    if (folder_.empty()) return;  // no data folder: standard error only
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // Trimming rewrites errors.log through its own stream, so it runs before the append descriptor
    // is opened.
    trim_errors();
    journal_fd_ = open_append(folder_ / "journal.log");
    if (journal_fd_ >= 0) {
        struct stat st {};
        // Lines from earlier runs count towards the size limit, so the count starts from the
        // file's present length.
        size_ = ::fstat(journal_fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    errors_fd_ = open_append(folder_ / "errors.log");
}

void Journal::trim_errors() {
    const fs::path file = folder_ / "errors.log";
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that was not read properly or is not valid UTF-8 is left untouched rather than
    // rewritten from a doubtful copy.
    if (in.bad() || !valid_utf8(text)) return;
    in.close();

    const std::string cutoff = now_text(now_() - errors_kept).substr(0, 10);
    std::vector<std::string> kept = recent_lines(text, cutoff);
    auto bytes = [](const std::vector<std::string>& lines, std::size_t from) {
        std::uint64_t n = 0;
        // The added 1 is the newline that recent_lines removed and the rewrite puts back.
        for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].size() + 1;
        return n;
    };
    std::size_t from = 0;
    // If the recent lines alone are too big, the older half goes: of 5 lines from is 2, and the
    // last 3 stay.
    if (bytes(kept, 0) > max_file_bytes) from = kept.size() / 2;
    // An equal size is taken to mean that nothing was dropped, which spares the rewrite at an
    // ordinary start.
    if (bytes(kept, from) == text.size()) return;

    std::string out;
    for (std::size_t i = from; i < kept.size(); ++i) {
        out += kept[i];
        out += '\n';
    }
    std::ofstream rewrite(file, std::ios::binary | std::ios::trunc);
    if (rewrite) rewrite.write(out.data(), static_cast<std::streamsize>(out.size()));
}

void Journal::append(std::string_view line, bool error) {
    if (folder_.empty()) return;
    // The test comes before the write, so a line that would pass the limit opens the new file
    // instead. The rename replaces the previous journal.1.log, which leaves one older file beside
    // the current one.
    if (size_ + line.size() > max_file_bytes) {
        close_fd(journal_fd_);
        std::error_code ec;
        fs::rename(folder_ / "journal.log", folder_ / "journal.1.log", ec);
        journal_fd_ = open_append(folder_ / "journal.log");
        size_ = 0;
    }
    if (journal_fd_ >= 0 && write_all(journal_fd_, line)) size_ += line.size();
    // Error lines go to both files. errors.log has no size check here; it is cut back by
    // trim_errors at the next opening.
    if (error && errors_fd_ >= 0) (void)write_all(errors_fd_, line);
}

namespace {
Journal& process_journal() {
    // Built on the first call, with concurrent first calls waiting for it, and kept until the
    // process exits.
    static Journal j(lib::journal_dir());
    return j;
}
}  // namespace

void write(bool error, std::string_view text) {
    try {
        process_journal().write(error, text);
    } catch (...) {
    }
}

void say(std::string_view line) {
    // Unlike write, say and oops limit the text to page_line_chars characters before passing it
    // on.
    write(false, first_chars(line, page_line_chars));
}
void oops(std::string_view line) {
    write(true, first_chars(line, page_line_chars));
}

}  // namespace drelt::core::journal
