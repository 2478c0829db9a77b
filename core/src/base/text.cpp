// The ICU side of the text helpers.
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace drelt::core::chat::text {

namespace {
icu::UnicodeString from_utf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
}  // namespace

std::string lower(std::string_view s) {
    std::string out;
    // The root locale keeps the result independent of the user's language, such as the Turkish
    // dotless i.
    from_utf8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    // The repair happens on the way in: fromUTF8 puts U+FFFD in place of ill-formed sequences.
    from_utf8(s).toUTF8String(out);
    return out;
}

}  // namespace drelt::core::chat::text
