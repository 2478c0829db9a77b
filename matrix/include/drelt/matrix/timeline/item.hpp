#pragma once
// What a timeline shows: virtual items (day divider, read marker, start of the room) and event items.
// Plain records; the model builds them from events, the caller only reads them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drelt/matrix/decryption.hpp"

namespace drelt::matrix::timeline {

using json = nlohmann::json;

struct Profile {
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    bool operator==(const Profile&) const = default;
};

// The state of an own event that has not come back from the server yet.
struct SendState {
    enum class Kind { not_sent, failed, sent };
    Kind kind = Kind::not_sent;
    std::uint64_t upload_done = 0;   // attachment bytes uploaded, while not sent
    std::uint64_t upload_total = 0;  // 0 when nothing is uploaded
    std::string error;               // readable cause, when failed
    bool recoverable = false;        // failed, but the queue will try again
    std::string event_id;            // the server's id, once sent
    bool operator==(const SendState&) const = default;
};

enum class ContentKind {
    message,  // m.room.message of any msgtype that passed the filter
    sticker,
    poll,
    redacted,
    unable_to_decrypt,
    other_message,  // another message-like event
    membership,
    profile_change,
    state,  // any other state event
    call,
    failed_to_parse,
};

// Message-like kinds are those a chat shows as bubbles.
bool is_message_like(ContentKind kind);

struct ReactionSender {
    std::string user_id;
    std::int64_t timestamp = 0;
    std::optional<std::string> event_id;  // none while the reaction is queued
    std::optional<std::string> txn_id;    // set for an own reaction sent from this device
    bool operator==(const ReactionSender&) const = default;
};

struct ReactionGroup {
    std::string key;
    std::vector<ReactionSender> senders;  // in the order they reacted
    bool operator==(const ReactionGroup&) const = default;
};

struct ReadReceipt {
    std::string user_id;
    std::int64_t timestamp = 0;
    bool operator==(const ReadReceipt&) const = default;
};

struct RepliedEvent {
    std::string sender;
    Profile sender_profile;
    ContentKind kind = ContentKind::message;
    json content;  // latest edit applied
    bool operator==(const RepliedEvent&) const = default;
};

struct ReplyDetails {
    std::string event_id;
    std::optional<RepliedEvent> event;  // none while the replied event is not loaded
    bool operator==(const ReplyDetails&) const = default;
};

struct EventItem {
    std::optional<std::string> event_id;  // remote events, and local echoes once sent
    std::optional<std::string> txn_id;    // local echoes, and their remote echoes
    std::optional<SendState> send_state;  // present while the item is a local echo
    std::string sender;
    Profile sender_profile;
    bool is_own = false;
    std::int64_t timestamp = 0;
    bool edited = false;
    ContentKind kind = ContentKind::other_message;
    std::string event_type;
    std::string msgtype;  // of a message, as its content names it
    json content;         // as shown: the latest edit's new content, the original's relation kept
    std::vector<ReactionGroup> reactions;
    std::vector<ReadReceipt> receipts;
    std::optional<ReplyDetails> reply;
    std::optional<std::string> json_text;  // the event as delivered, after decryption; none for an echo
    std::optional<std::string> latest_edit_json;  // the newest valid edit event, same form
    // How what is shown was decrypted: the original's verdict, or its newest edit's when that one does not
    // vouch for the sender; none for an event that came in the clear, or a local echo.
    std::optional<Decryption> decryption;
    bool can_reply = false;

    bool is_local_echo() const { return send_state.has_value(); }
    bool operator==(const EventItem&) const = default;
};

struct VirtualItem {
    enum class Kind { day_divider, read_marker, timeline_start };
    Kind kind = Kind::day_divider;
    std::int64_t timestamp = 0;  // a day divider's first event
    bool operator==(const VirtualItem&) const = default;
};

struct TimelineItem {
    std::string id;  // unique in the timeline and stable for the item's life
    std::variant<VirtualItem, EventItem> value;

    const EventItem* event() const { return std::get_if<EventItem>(&value); }
    bool operator==(const TimelineItem&) const = default;
};

}  // namespace drelt::matrix::timeline
