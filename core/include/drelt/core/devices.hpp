#pragma once
// This computer and the account's devices.
#include <optional>
#include <string>
#include <string_view>

namespace drelt::core::devices {

inline constexpr const char* unnamed_computer = "Компьютер";

// The computer's name: the host name, trimmed and cut to 60 characters; "Компьютер" when there is none.
// Read afresh on every call.
std::string computer_name();
// The same rules on a host name as read (none: it could not be read).
std::string computer_name_from(std::optional<std::string_view> host);

}  // namespace drelt::core::devices
