/*
 * Converts a time_t to calendar fields through the reentrant libc calls, giving nullopt when a
 * conversion fails.
 */
#include "drelt/platform/local_time.hpp"

namespace drelt::platform {

std::optional<std::tm> local_time(std::time_t moment) {
    std::tm out{};
    if (!localtime_r(&moment, &out)) return std::nullopt;
    return out;
}

std::optional<std::tm> utc_time(std::time_t moment) {
    std::tm out{};
    if (!gmtime_r(&moment, &out)) return std::nullopt;
    return out;
}

}  // namespace drelt::platform
