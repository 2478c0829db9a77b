#pragma once
// The room naming rules of the Matrix client-server specification: explicit name, canonical alias,
// then the heroes, and "Empty Room" when the user is alone.
#include <cstdint>
#include <string>
#include <vector>

namespace drelt::matrix::room {

struct NameInputs {
    std::string name;                     // m.room.name, may be empty
    std::string canonical_alias;          // m.room.canonical_alias `alias`, may be empty
    std::vector<std::string> hero_names;  // display names of the heroes, already disambiguated
    std::int64_t joined = 0;              // m.joined_member_count
    std::int64_t invited = 0;             // m.invited_member_count
};

std::string room_display_name(const NameInputs& in);

// The name a member goes by: the display name, or the user id when it has none, with the user id added
// when another member uses the same display name.
std::string member_display_name(const std::string& user_id, const std::string& display_name, bool ambiguous);

}  // namespace drelt::matrix::room
