/*
 * Maps a Membership to its text and back. parse_membership compares against membership_name, so
 * each spelling is kept in one place; a new value needs both a case in the switch and an entry in
 * the parse list.
 */
#include "drelt/matrix/room/membership.hpp"

namespace drelt::matrix::room {

const char* membership_name(Membership m) {
    switch (m) {
        case Membership::join:
            return "join";
        case Membership::invite:
            return "invite";
        case Membership::knock:
            return "knock";
        case Membership::leave:
            return "leave";
        case Membership::ban:
            return "ban";
    }
    return "leave";
}

std::optional<Membership> parse_membership(std::string_view text) {
    for (auto m :
         {Membership::join, Membership::invite, Membership::knock, Membership::leave, Membership::ban})
        if (text == membership_name(m)) return m;
    return std::nullopt;
}

}  // namespace drelt::matrix::room
