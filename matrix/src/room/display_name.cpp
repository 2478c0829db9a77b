/*
 * Picks the text shown for a room or a member. A room uses its name, then its canonical alias, and
 * only then a text joined from hero names and member counts.
 */
#include "drelt/matrix/room/display_name.hpp"

namespace drelt::matrix::room {

namespace {

// "A", "A and B", "A, B, and C".
std::string join_names(const std::vector<std::string>& names) {
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? ", and " : ", ";
        out += names[i];
    }
    return out;
}

std::string others(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " other" : " others");
}

}  // namespace

std::string room_display_name(const NameInputs& in) {
    if (!in.name.empty()) return in.name;
    if (!in.canonical_alias.empty()) return in.canonical_alias;

    const std::int64_t members = in.joined + in.invited;
    std::vector<std::string> names = in.hero_names;
    if (members <= 1) {
        // Alone: the heroes are the people who were here.
        if (names.empty()) return "Empty Room";
        return "Empty Room (was " + join_names(names) + ")";
    }
    if (names.empty()) return "Empty Room";
    // The 1 is the user's own place, as heroes are other people. With 6 members and 2 heroes rest
    // is 3, which gives "A, B, and 3 others".
    const std::int64_t rest = members - 1 - static_cast<std::int64_t>(names.size());
    if (rest > 0) names.push_back(others(rest));
    return join_names(names);
}

// An ambiguous name carries the user id so that members sharing it can be told apart.
std::string member_display_name(const std::string& user_id, const std::string& display_name, bool ambiguous) {
    if (display_name.empty()) return user_id;
    return ambiguous ? display_name + " (" + user_id + ")" : display_name;
}

}  // namespace drelt::matrix::room
