#pragma once
// Declining a ring: the call-decline event that answers one ring notification of a room.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/platform/result.hpp"

namespace drelt::matrix::room {

inline constexpr const char* call_decline_type = "org.matrix.msc4310.rtc.decline";

// Whether the event type is a call's ring notification (the stable, unstable and older names).
bool is_call_notification_type(std::string_view type);

// The content of a decline of this notification (the event as read, decrypted where it was encrypted);
// refused when it is no call notification, has no event id, or was sent by the own user.
Result<nlohmann::json, std::string> call_decline_content(const nlohmann::json& notification,
                                                         std::string_view own_user);

// The notification a call-decline event answers, or none when the event is no such decline.
std::optional<std::string> declined_notification(const nlohmann::json& event);

}  // namespace drelt::matrix::room
