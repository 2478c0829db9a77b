// rooms.invite and rooms.knock: what the stripped state tells before the room is joined.
#include "../room/json_read.hpp"
#include "drelt/matrix/room/members.hpp"
#include "drelt/matrix/room/room_state.hpp"
#include "work.hpp"

namespace drelt::matrix::sync::detail {
using room::detail::arr;
using room::detail::obj;
using room::detail::opt_int;
using room::detail::str;

// Stores the stripped state, then derives heroes and counts from its member events. Any store
// failure is returned at once.
store::StoreStatus process_stripped_room(Work& w, const std::string& room_id, const json& room,
                                         Section section) {
    bool is_new = false;
    room::RoomInfo& info = w.info(room_id, is_new);
    const room::Membership before = info.membership;
    const json& events =
        arr(obj(room, section == Section::invited ? "invite_state" : "knock_state"), "events");

    std::vector<room::Hero> heroes;
    std::int64_t joined = 0, invited = 0;
    std::optional<std::int64_t> own_ts;
    for (const auto& event : events) {
        const std::string type = str(event, "type");
        if (type.empty()) continue;
        if (auto s = w.store.state().put_state(room_id, type, str(event, "state_key"), event.dump()); !s)
            return s;
        // The result is not needed, since the name is refreshed at the end in any case.
        room::apply_state_event(info, event, w.ctx.own_user_id);
        auto member = room::member_from_event(event);
        if (!member) continue;
        if (member->user_id == w.ctx.own_user_id) {
            own_ts = opt_int(event, "origin_server_ts");
        } else if (member->membership == room::Membership::join ||
                   member->membership == room::Membership::invite) {
            // Capped at five, while the counts below go on: seven other joined members give five
            // heroes and a count of 7. The own user is no hero but is counted.
            if (heroes.size() < 5) heroes.push_back(room::Hero{member->user_id, {}, {}});
        }
        if (member->membership == room::Membership::join) ++joined;
        if (member->membership == room::Membership::invite) ++invited;
    }
    // Set after the loop, so the section has the last word over the membership events applied in
    // it.
    info.membership = section == Section::invited ? room::Membership::invite : room::Membership::knock;
    // Without a summary the heroes of an invite are the members the stripped state names.
    info.heroes = std::move(heroes);
    info.joined_count = joined;
    // An invite implies at least the own one, even if the stripped state does not show it.
    info.invited_count = std::max<std::int64_t>(invited, section == Section::invited ? 1 : 0);

    // Just a fresh invite becomes the latest event. One repeated in a later answer keeps its first
    // time and does not move the room up again.
    if (section == Section::invited && (is_new || before != room::Membership::invite)) {
        room::LatestEvent invite;
        invite.kind = room::LatestEvent::Kind::invite;
        invite.sender = info.inviter;
        // Stripped events need not carry a timestamp, so the time of processing stands in.
        invite.ts = own_ts.value_or(w.ctx.now_ms);
        if (auto s = fill_sender_profile(w, room_id, invite); !s) return s;
        info.latest = std::move(invite);
        info.recency_stamp = own_ts.value_or(w.ctx.now_ms);
    }
    if (auto s = refresh_room_name(w, info); !s) return s;

    RoomChange change{room_id, info.membership};
    change.is_new = is_new;
    change.membership_changed = is_new || before != info.membership;
    w.out.rooms.push_back(std::move(change));
    return {};
}

}  // namespace drelt::matrix::sync::detail
