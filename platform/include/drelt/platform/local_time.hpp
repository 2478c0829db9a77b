#pragma once
// Calendar time of a moment in the computer's time zone.
#include <ctime>
#include <optional>

namespace drelt::platform {

// The moment in the current time zone; none when the conversion fails.
std::optional<std::tm> local_time(std::time_t moment);

// The moment as UTC calendar time; none when it cannot be represented.
std::optional<std::tm> utc_time(std::time_t moment);

}  // namespace drelt::platform
