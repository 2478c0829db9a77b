#pragma once
// Groups and the people in them.
#include <string>
#include <string_view>

namespace drelt::core::group {

// What a user typed, as a full Matrix user id: blanks at both ends and leading "@" dropped, the localpart
// lower-cased (full Unicode rules), `server` added when the text names none; a server part typed stays
// as typed. Not validated: callers check the result as a user id.
std::string full_user_id(std::string_view typed, std::string_view server);

}  // namespace drelt::core::group
