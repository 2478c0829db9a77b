// Who may take part in a chat's call: the level call-member records need against the default user level.
#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/matrix/ids.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
using nlohmann::json;

// Lets ordinary members of a room join its calls by lowering the level that call-member records
// need to the room's default user level. This function only decides, from the levels it is given;
// open_calls_to_all reads the levels, carries the plan out and journals it. check_call_rights
// stands in front for new rooms and direct chats and filters out those where nothing can or need
// be done. Being unable to open the call to others is not an error, but lacking the right to take
// part oneself is.
RightsPlan plan_open_calls(const group::PowerLevels& levels, std::string_view own_user, bool trusted) {
    RightsPlan p;
    const json& content = levels.content;
    p.fallback = group::json_int_or(content, "users_default", 0);
    p.need = group::event_level(content, member_type, true);
    p.mine = trusted ? trusted_level : group::user_level(levels, own_user);
    p.change = group::event_level(content, "m.room.power_levels", true);
    // Without a power-levels event every member may send state; writing one here would take the
    // creator's 100 away.
    if (!levels.present || p.need <= p.fallback) return p;
    // Both levels are needed, since Matrix lets nobody alter a requirement above their own level.
    // With default 0, need 50 and change 100, a user at 100 lowers the need to 0, while one at 50
    // is refused.
    if (p.mine >= p.change && p.mine >= p.need) {
        p.kind = RightsPlan::Kind::lower;
        // A state event replaces the former one whole, so the full content is carried over and a
        // single entry changed.
        p.content = content.is_object() ? content : json::object();
        if (!p.content.contains("events") || !p.content["events"].is_object()) p.content["events"] = json::object();
        p.content["events"][member_type] = p.fallback;
        return p;
    }
    // With need 50 and change 100, a user at 50 can still call and gets refuse; a user at 0 cannot
    // and gets refuse_no_right.
    p.kind = p.mine < p.need ? RightsPlan::Kind::refuse_no_right : RightsPlan::Kind::refuse;
    return p;
}

asio::awaitable<Status> open_calls_to_all(const group::Connected& c, const matrix::room::RoomInfo& room,
                                          std::string own_user, bool trusted) {
    auto levels = co_await group::read_power_levels(c, room);
    // Unreadable levels do not block the call.
    if (!levels) co_return Status{};
    RightsPlan p = plan_open_calls(*levels, own_user, trusted);
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    switch (p.kind) {
    case RightsPlan::Kind::nothing:
        co_return Status{};
    case RightsPlan::Kind::lower: {
        auto wrote = co_await group::write_power_levels(c, room.room_id, *levels, std::move(p.content));
        journal::write(false, "права звонка: нужно было " + n(p.need) + ", по умолчанию " + n(p.fallback) + " — " +
                                  (wrote ? "открыл всем" : "не вышло"));
        // A failed write is only journalled: this user already meets the needed level and can call
        // regardless.
        co_return Status{};
    }
    case RightsPlan::Kind::refuse:
    case RightsPlan::Kind::refuse_no_right:
        journal::write(false, "права звонка: нужно " + n(p.need) + ", у меня " + n(p.mine) + ", менять права — " +
                                  n(p.change) + ": открыть не могу");
        if (p.kind == RightsPlan::Kind::refuse_no_right) co_return fail(std::string(no_call_right));
        co_return Status{};
    }
    co_return Status{};
}

asio::awaitable<void> check_call_rights(group::Connected c, matrix::room::RoomInfo room, bool just_created) {
    auto me = c.mx().user_id();
    if (!me) co_return;
    const std::string own = me->str();
    bool trusted = false;
    if (just_created) {
        // For a room just created the plan takes trusted_level as our own level instead of looking
        // it up, and the direct-chat checks below are skipped.
        trusted = true;
    } else {
        if (!room.is_direct()) co_return;
        const bool creator = room.creation.is_creator(own);
        const matrix::room::RoomPower power = room.power();
        // Without the right to change power levels an attempt would only end in a refusal, so it
        // stops before reading them.
        if (!creator && !power.may_send_state(own, "m.room.power_levels")) co_return;
        // The first target with a valid user id decides: if that user may already send call
        // records, nothing is left to open. Targets that do not parse are passed over, and when
        // none parses the attempt goes ahead.
        for (const auto& target : room.direct_targets) {
            if (!matrix::UserId::parse(target)) continue;
            if (power.may_send_state(target, member_type)) co_return;
            break;
        }
    }
    if (auto opened = co_await open_calls_to_all(c, room, own, trusted); !opened)
        journal::write(true, "права звонка в личном чате: " + opened.error());
}

}  // namespace drelt::core::call

namespace drelt::core::chat {

boost::asio::awaitable<void> call_rights_task(std::shared_ptr<Core> core, std::string room_id) {
    auto c = co_await group::connect(*core);
    if (!c) co_return;
    auto room = group::room_by_id(*c, room_id);
    if (!room) co_return;
    // Passing false sends an existing room through the direct-chat checks.
    co_await call::check_call_rights(std::move(*c), std::move(*room), false);
}

}  // namespace drelt::core::chat
