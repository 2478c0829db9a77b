// Groups and the people in them.
#include "drelt/core/group.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text.hpp"

namespace drelt::core::group {

namespace {

std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

// With server "x.org", " @Ann " gives "@ann:x.org", while "Ann:Y.org" gives "@ann:Y.org": a typed
// server wins and keeps its case.
std::string full_user_id(std::string_view typed, std::string_view server) {
    std::string trimmed = chat::text::trim(typed);
    std::string_view rest = trimmed;
    while (rest.starts_with('@')) rest.remove_prefix(1);
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) return "@" + lower(rest.substr(0, colon)) + std::string(rest.substr(colon));
    return "@" + lower(rest) + ":" + std::string(server);
}

}  // namespace drelt::core::group
