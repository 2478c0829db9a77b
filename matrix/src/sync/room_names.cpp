// Names of rooms without m.room.name or alias come from their heroes' member state.
#include <map>

#include "drelt/matrix/room/display_name.hpp"
#include "drelt/matrix/room/members.hpp"
#include "work.hpp"

namespace drelt::matrix::sync::detail {

namespace {

// An empty optional means no member event is stored for the user, which is not a failure; an error
// is a store that could not be read.
store::StoreResult<std::optional<room::Member>> stored_member(Work& w, const std::string& room_id,
                                                              const std::string& user_id) {
    auto raw = w.store.state().state(room_id, "m.room.member", user_id);
    if (!raw) return fail(raw.error());
    if (!*raw) return std::optional<room::Member>();
    return room::member_from_event(json::parse(**raw, nullptr, false));
}

}  // namespace

// Reads the store, so the state of the answer must be written first. Without a member event the
// old name and avatar are cleared; without a sender the event stays as it is.
store::StoreStatus fill_sender_profile(Work& w, const std::string& room_id, room::LatestEvent& latest) {
    if (latest.sender.empty()) return {};
    auto member = stored_member(w, room_id, latest.sender);
    if (!member) return fail(member.error());
    latest.sender_name = *member ? (*member)->display_name : std::string();
    latest.sender_avatar = *member ? (*member)->avatar_url : std::string();
    return {};
}

store::StoreStatus refresh_room_name(Work& w, room::RoomInfo& info) {
    room::NameInputs in{info.name, info.canonical_alias, {}, info.joined_count, info.invited_count};
    // Counting names reads every stored member, so it is done just for a room whose name has to
    // come from its heroes.
    const bool named = !info.name.empty() || !info.canonical_alias.empty();

    // Display names shared by several current members are told apart by user id.
    std::map<std::string, int> name_uses;
    if (!named && !info.heroes.empty()) {
        auto members = room::stored_members(w.store.state(), info.room_id);
        if (!members) return fail(members.error());
        for (const auto& m : *members)
            if (!m.display_name.empty() &&
                (m.membership == room::Membership::join || m.membership == room::Membership::invite))
                ++name_uses[m.display_name];
    }
    // Runs for named rooms too, as it also sets the heroes' avatars.
    for (auto& hero : info.heroes) {
        auto member = stored_member(w, info.room_id, hero.user_id);
        if (!member) return fail(member.error());
        const std::string shown = *member ? (*member)->display_name : std::string();
        hero.avatar_url = *member ? (*member)->avatar_url : std::string();
        // With two current members called Anna the count is 2, and a hero of that name is told
        // apart by user id. An empty name is not counted, so it stays at 0, and in a named room
        // the map is empty.
        hero.display_name = room::member_display_name(hero.user_id, shown, name_uses[shown] > 1);
        in.hero_names.push_back(hero.display_name);
    }
    info.display_name = room::room_display_name(in);
    return {};
}

}  // namespace drelt::matrix::sync::detail
