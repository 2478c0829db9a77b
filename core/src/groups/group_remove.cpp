// Leaving a chat, and deleting it for everyone: the history wiped, a group taken down, then leave and
// forget. Only leaving decides the answer.
#include "drelt/core/groups/group_remove.hpp"


#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_change.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/platform/random.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Takes a chat off the list and out of the account, for the user alone or with everything in it.
// remove_chat checks the rights, hides the row and calls remove_chat_body, which with all set runs
// erase_history and, unless the chat is direct, dismantle_group. Both must run before the leave,
// because redacting, writing state and kicking need an account that is still in the room. Their
// failures are journalled or show up in counts and stop nothing, while a failed leave brings the
// row back.
constexpr auto& text_at = matrix::api::text;

// The event as the user reads it: an encrypted one decrypted where its key is here.
json readable(const Connected& c, const std::string& room, json event) {
    // Without a decryptor or a key the event comes back as it was, still typed m.room.encrypted.
    // erasable lets that type through, so a message that cannot be read here can still be redacted
    // by its id.
    if (text_at(event, "type") != "m.room.encrypted") return event;
    const auto decryptor = c.account->sending().decryptor;
    if (!decryptor) return event;
    if (auto plain = decryptor->decrypt(room, event)) return std::move(plain->event);
    return event;
}

// Unique per request, so a redaction the client repeats after a pause is the same one.
std::string next_txn() { return "drelt-wipe-" + platform::random_hex(12); }

// Every request of a removal waits out the pauses the server asks for: a wipe drains the server's
// allowance, and the marker, the take-down and the leave come right after it.
matrix::RetryPolicy pacing() {
    matrix::RetryPolicy policy;
    policy.max_retries = 5;
    return policy;
}
const matrix::CallOptions paced{pacing()};

// Power levels as the local room state holds them.
PowerLevels local_levels(const matrix::room::RoomInfo& room) {
    // present stays false when the stored value is no JSON object, so a room without power levels
    // is told apart from one whose levels are an empty object.
    PowerLevels levels;
    levels.creation = room.creation;
    levels.present = room.power_levels.is_object();
    if (levels.present) levels.content = room.power_levels;
    return levels;
}

}  // namespace


bool erasable(const json& event, const std::string& own_user, bool may_redact_others) {
    // The mere presence of state_key marks a state event. Most carry an empty string there, so
    // testing the value would let names and topics through as messages.
    if (event.is_object() && event.contains("state_key")) return false;
    const std::string type = text_at(event, "type");
    if (type == "m.room.redaction" || type == "m.reaction") return false;
    // A substring match, so it covers m.call.invite and org.matrix.msc4075.rtc.notification alike,
    // along with custom types that have either word anywhere in their name.
    if (type.find("call") != std::string::npos || type.find("rtc") != std::string::npos) return false;
    if (!event.is_object()) return false;  // no event id to redact
    // An event that was already redacted still comes back in the history. It is known by
    // redacted_because or by the emptied content tested below, and skipping it saves a request
    // from the server's allowance.
    if (auto u = event.find("unsigned"); u != event.end() && u->is_object()) {
        auto because = u->find("redacted_because");
        if (because != u->end() && because->is_object()) return false;
    }
    if (auto content = event.find("content");
        content != event.end() && content->is_object() && content->empty())
        return false;
    if (!may_redact_others && text_at(event, "sender") != own_user) return false;
    return !text_at(event, "event_id").empty();
}

asio::awaitable<void> erase_history(const Connected& c, const matrix::room::RoomInfo& room) {
    const std::string own = c.account->user_id();
    // An account without an id gets no right over other people's messages; erasable then goes by
    // the sender alone.
    const bool may_redact_others = !own.empty() && room.power().may_redact(own);

    // Ids are gathered before the first redaction goes out. Each redaction adds an event to the
    // room, so the walk back never pages through a history it is changing itself.
    std::vector<std::string> collected;
    std::optional<std::string> from;
    for (int page = 1;; ++page) {
        matrix::api::Messages read{room.room_id, from, std::nullopt, 'b', history_page, std::nullopt};
        auto got = co_await c.mx().send(std::move(read));
        // A failed page ends the reading but not the wipe: the ids from earlier pages are still
        // redacted below.
        if (!got) {
            journal::write(true, "стирание: переписка не прочиталась");
            break;
        }
        for (auto& event : got->chunk) {
            json seen = readable(c, room.room_id, std::move(event));
            if (erasable(seen, own, may_redact_others)) collected.push_back(text_at(seen, "event_id"));
        }
        // The walk goes from newest to oldest and ends at the start of the history, at an empty
        // page or at the page limit. With a limit of 3 the third page is still processed before
        // the break, so at most history_pages times history_page events are looked at.
        if (!got->end || got->chunk.empty() || page >= history_pages) break;
        from = std::move(got->end);
    }

    std::uint32_t redacted = 0;
    for (const auto& id : collected) {
        matrix::api::Redact redact{room.room_id, id, next_txn(), std::nullopt};
        // A refused redaction is passed over and shows only as the gap between the two numbers in
        // the journal, so one stubborn event does not hold up the rest.
        if (co_await c.mx().send(std::move(redact), paced)) ++redacted;
    }

    // The empty state key makes this the room's one topic, replacing the old text.
    matrix::api::SendState marker{room.room_id, "m.room.topic", "",
                                  topic_content(std::string(deleted_marker))};
    if (auto set = co_await c.mx().send(std::move(marker), paced); !set)
        journal::write(true, "пометка удалённого чата: " + set.error().describe());
    journal::write(
        false, "стёрто сообщений: " + std::to_string(redacted) + " из " + std::to_string(collected.size()));
}

asio::awaitable<void> dismantle_group(const Connected& c, const matrix::room::RoomInfo& room) {
    if (!room.canonical_alias.empty())
        if (auto removed = co_await remove_alias(c, room.canonical_alias, paced); !removed)
            journal::write(true, "адрес группы не снялся: " + removed.error().describe());
    matrix::api::SetRoomVisibility unlisted{room.room_id, "private"};
    (void)co_await c.mx().send(std::move(unlisted), paced);
    // Entry is closed before anyone is kicked; under a public join rule a kicked member could walk
    // straight back in.
    matrix::api::SendState rule{room.room_id, "m.room.join_rules", "", json{{"join_rule", "invite"}}};
    if (auto set = co_await c.mx().send(std::move(rule), paced); !set)
        journal::write(true, "правило входа не сменилось: " + set.error().describe());

    const std::string own = c.account->user_id();
    // A failed member read is journalled by room_members and leaves the list empty here, so nobody
    // is kicked and the removal goes on to the leave.
    auto rows = (co_await room_members(c, room.room_id)).value_or(std::vector<MemberRow>{});
    // The own row goes because the leave comes later, by its own request. Invited and knocking
    // users stay in the list, since a kick also withdraws an invitation or turns down a request;
    // those who left or are banned need nothing.
    std::erase_if(rows, [&](const MemberRow& r) {
        return r.user == own ||
               (r.membership != "join" && r.membership != "invite" && r.membership != "knock");
    });
    std::uint32_t kicked = 0;
    for (const auto& row : rows) {
        auto id = parse_user_id(row.user);
        if (!id) continue;
        matrix::api::Kick kick{room.room_id, id->str(), std::nullopt};
        if (co_await c.mx().send(std::move(kick), paced)) ++kicked;
    }
    journal::write(
        false, "группа удалена: исключено " + std::to_string(kicked) + " из " + std::to_string(rows.size()));
}

asio::awaitable<Status> remove_chat_body(bool all, const Connected& c, const matrix::room::RoomInfo& room) {
    if (all) {
        co_await erase_history(c, room);
        if (!room.is_direct()) co_await dismantle_group(c, room);
    }
    matrix::api::Leave leave{room.room_id, std::nullopt};
    auto left = co_await c.mx().send(std::move(leave), paced);
    // Forgetting is possible only for a room already left, so a failed leave ends here. Once the
    // leave has succeeded, a failed forget is journalled and the answer is still success.
    if (!left) co_return fail(error_text("выход из чата", left.error()));
    matrix::api::Forget forget{room.room_id};
    if (auto forgotten = co_await c.mx().send(std::move(forget), paced); !forgotten)
        journal::write(true, "чат не забылся: " + forgotten.error().describe());
    co_return Status{};
}

asio::awaitable<Status> remove_chat(Core& core, std::string room, bool all) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    // A direct chat skips the role check, and so does removal for oneself. The role comes from the
    // local room state, with no request to the server.
    if (all && !info->is_direct()) {
        auto me = my_user_id(*c);
        if (!me) co_return fail(std::move(me.error()));
        // The owner's alone: the server would let an admin wipe and kick much of it before refusing.
        if (role_of_level(local_levels(*info), *me) != role_owner) co_return fail(std::string(not_allowed));
    }

    // The row disappears before the slow requests start. From here on a failure has to go through
    // show_room, or the chat would stay hidden although the user is still in it.
    core.hide_room(room);
    core.drop_row(room);
    Status done = co_await remove_chat_body(all, *c, *info);
    if (!done) {
        core.show_room(room);
        co_return done;
    }
    // info is a copy taken before the leave, so this passes on the membership the user had then,
    // not the one after it.
    core.follow_removed(room, matrix::room::membership_name(info->membership));
    journal::write(false, std::string("чат удалён ") + (all ? "у всех" : "у себя"));
    co_return Status{};
}

}  // namespace drelt::core::group
