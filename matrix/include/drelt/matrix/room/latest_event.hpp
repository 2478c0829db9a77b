#pragma once
// Which timeline events stand for a room in the chat list: the latest event, whether an event moves the
// room up (its recency stamp) and whether it counts as unread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace drelt::matrix::room {

struct LatestEvent {
    enum class Kind { event, invite };
    Kind kind = Kind::event;
    std::string event_id;
    std::string sender;
    std::string sender_name;    // the sender's display name in the room when it was received, may be empty
    std::string sender_avatar;  // mxc URI, may be empty
    std::int64_t ts = 0;
    std::string type;
    std::optional<std::string> state_key;
    nlohmann::json content = nlohmann::json::object();  // after decryption and the latest edit
    bool encrypted = false;                             // still encrypted: no key yet
    bool redacted = false;
    bool edited = false;

    bool is_own(std::string_view own_user_id) const { return kind == Kind::event && sender == own_user_id; }
};

void to_json(nlohmann::json& j, const LatestEvent& e);
void from_json(const nlohmann::json& j, LatestEvent& e);

// Relations and signalling do not stand for a room: reactions, edits, redactions, call signalling and
// call-membership state.
bool can_be_latest(const nlohmann::json& event);
bool bumps_recency(const nlohmann::json& event, std::string_view own_user_id);
bool counts_as_unread(const nlohmann::json& event, std::string_view own_user_id);
bool is_redacted(const nlohmann::json& event);
// The event id an m.replace edit points at, when the event is one.
std::optional<std::string> edit_target(const nlohmann::json& event);

LatestEvent latest_from_event(const nlohmann::json& event);

}  // namespace drelt::matrix::room
