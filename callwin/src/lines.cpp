// Line syntax both ways, and the one lock that keeps standard output whole line by line.
#include "lines.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace win {
namespace {

std::mutex& stdout_lock() {
    static std::mutex m;
    return m;
}

// At s[i]: how many bytes the sequence there takes, and whether it is well formed. A broken sequence
// takes its longest valid beginning (at least one byte), which then reads as one U+FFFD.
std::pair<size_t, bool> next_sequence(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, true};
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return {1, false};
    }
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
    }
    return {n, true};
}

}  // namespace

std::string host_line(char letter, std::string_view text) {
    std::string line(1, letter);
    if (!text.empty()) {
        line += ' ';
        for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
    }
    line += '\n';
    return line;
}

void write_host_line(char letter, std::string_view text) {
    const std::string line = host_line(letter, text);
    std::lock_guard lock(stdout_lock());
    // When drelt has gone the line is lost; nothing else can be done with it.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void log(std::string_view text) {
    write_host_line('L', text);
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        auto [n, ok] = next_sequence(bytes, i);
        if (ok)
            out.append(bytes.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

std::optional<HostLine> parse_host_line(std::string_view bytes) {
    std::string line = valid_utf8(bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    using K = HostLine::Kind;
    if (line == "S") return HostLine{K::Minimise, {}};
    if (line == "H") return HostLine{K::HangUp, {}};
    if (line == "A") return HostLine{K::Restore, {}};
    if (line.rfind("T ", 0) == 0) return HostLine{K::PostToPage, line.substr(2)};
    if (line.rfind("D ", 0) == 0) return HostLine{K::Dock, line.substr(2)};
    return std::nullopt;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    partial_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(partial_.substr(start, nl - start));
    partial_.erase(0, start);
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    if (partial_.empty()) return std::nullopt;
    return std::exchange(partial_, {});
}

}  // namespace win
