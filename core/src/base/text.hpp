#pragma once
// Small UTF-8 helpers of the core: Unicode White_Space trimming, counting scalar values, full lower-casing.
// Texts here come from parsed JSON and are valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace drelt::core::chat::text {

// The scalar value at `at` and its length in bytes.
inline std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (at + len > s.size()) return {b, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, len};
}

inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

inline std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = next_char(s, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        auto [c, len] = next_char(s, i);
        i += len;
        if (!is_white_space(c)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

inline bool blank(std::string_view s) {
    return trim(s).empty();
}

// The number of scalar values.
inline std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); ++n) at += next_char(s, at).second;
    return n;
}

// The first `count` scalar values.
inline std::string first_chars(std::string_view s, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < s.size(); ++n) at += next_char(s, at).second;
    return std::string(s.substr(0, at));
}

// Full Unicode lower-casing (root locale): "ẞ" becomes "ß", "İ" "i̇".
std::string lower(std::string_view s);

// Ill-formed UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

}  // namespace drelt::core::chat::text
