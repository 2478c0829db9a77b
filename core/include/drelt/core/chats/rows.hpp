#pragma once
// The chat list's texts and rows: message previews, alert texts, mentions, sender names, and the rows built
// from the room model's facts. Pure functions: no input or output, no failure.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/state/types.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/latest_event.hpp"
#include "drelt/matrix/room/receipts.hpp"
#include "drelt/matrix/room/room_info.hpp"

namespace drelt::core::lib {

inline constexpr std::string_view saved_tag = "ru.dastrin.drelt.saved";

// What a timeline item is, as far as the chat list cares.
enum class ItemKind {
    not_message,    // state changes, memberships, call signalling, unparsable events
    message,        // m.room.message
    sticker,
    poll,
    redacted,
    undecryptable,  // encrypted and no key at hand
    other_message,  // another message-like event type
};

struct ItemContent {
    ItemKind kind = ItemKind::not_message;
    nlohmann::json content = nlohmann::json::object();  // the message's content for `message`
};

ItemContent item_content_of(const matrix::room::LatestEvent& event);

std::string content_summary(const ItemContent& item);
std::optional<std::string> preview_label(const ItemContent& item);
bool mentions_me(const ItemContent& item, std::string_view own_user_id);
// The display name when known and not empty, else the localpart of the user id.
std::string name_or_localpart(const std::optional<std::string>& display_name, std::string_view user_id);
std::optional<std::string> media_caption(const nlohmann::json& content);

// The plain body with the text of HTML spoilers replaced by "[скрыто]".
std::string spoiler_text(const std::string& body, const nlohmann::json& content);
// A video note: named "кружок.mp4" and at most 65 s long.
bool is_video_note(const nlohmann::json& content);

// Unicode white space trimmed at both ends; text cut to its first `count` scalar values.
std::string trim_unicode(std::string_view text);
std::string first_chars(std::string_view text, std::size_t count);
std::size_t char_count(std::string_view text);

// The own local echo that stands for a room: its event as the room model would hold it (the sender is the
// own user, the event id set once the server took it) and whether it was sent.
struct LocalLatest {
    matrix::room::LatestEvent event;
    bool sent = false;
};

// What the row builder reads besides the rooms.
struct RowsInput {
    std::vector<matrix::room::RoomInfo> rooms;  // joined rooms in the library's order
    std::string own_user_id;                    // empty when unknown
    // The room's stored read receipts.
    std::function<matrix::room::Receipts(const std::string& room_id)> receipts;
    // Where an event stands in the room's local timeline (larger is later), when the timeline holds it.
    std::function<std::optional<std::int64_t>(const std::string& room_id, const std::string& event_id)> event_order;
    // The room's newest own local echo of the send queue, when it has one.
    std::function<std::optional<LocalLatest>(const std::string& room_id)> local_echo;
    // The room named by the saved-messages account data (program form, else phone form).
    std::optional<std::string> saved_room;
    std::int64_t now_ms = 0;  // for the age of call-membership records
};

// Whether the user made the room and nobody else is in it or invited to it.
bool is_own_room(const matrix::room::RoomInfo& room, std::string_view own_user_id);

// The first of the rooms whose topic is exactly `kind` under either prefix and that is the user's own
// (the lists room, the vault room). A tagged room someone else made is passed over: what the program
// posts there would go to them.
std::optional<std::string> find_room_by_topic(const std::vector<matrix::room::RoomInfo>& rooms, std::string_view kind,
                                              std::string_view own_user_id);

// A hidden room of the account's own (saved messages, lists): named, tagged by its topic, private, nobody
// invited, encrypted with a weekly or 100-message key rotation.
matrix::api::CreateRoom own_room_request(std::string name, std::string topic);

// Whether a room is the account's saved-messages room: tagged by its topic, and either named in the
// account data or created by this user and holding no other member. A topic alone is not enough.
bool is_saved_room(const matrix::room::RoomInfo& room, std::string_view own_user_id,
                   const std::optional<std::string>& saved_room);

// 0 none, 1 delivered, 2 read by someone else (a receipt on the event or on a later one).
std::uint8_t own_tick(const matrix::room::LatestEvent& event, const matrix::room::Receipts& receipts,
                      std::string_view own_user_id,
                      const std::function<std::optional<std::int64_t>(const std::string&)>& event_order);

// The room's own picture from its current m.room.avatar state (full or stripped); none when the event is
// absent, redacted or has no address.
std::optional<std::string> room_avatar_url(const matrix::room::RoomInfo& room);

RoomRow build_row(const matrix::room::RoomInfo& room, const RowsInput& in);
// Sorted by recency, one saved-messages room at most, first.
std::vector<RoomRow> build_room_rows(const RowsInput& in);

}  // namespace drelt::core::lib
