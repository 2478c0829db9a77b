// This computer and the account's devices.
#include "drelt/core/devices.hpp"

#include <unicode/ustring.h>
#include <unistd.h>

#include <climits>

#include "text.hpp"

namespace drelt::core::devices {

namespace {

bool valid_utf8(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

}  // namespace

std::string computer_name_from(std::optional<std::string_view> host) {
    if (!host || !valid_utf8(*host)) return unnamed_computer;
    // Trimmed again after the cut, so a blank that lands at the end does not stay there.
    std::string name = chat::text::trim(chat::text::first_chars(chat::text::trim(*host), 60));
    return name.empty() ? std::string(unnamed_computer) : name;
}

std::string computer_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return computer_name_from(std::nullopt);
    return computer_name_from(std::string_view(host));
}

}  // namespace drelt::core::devices
