#pragma once
// Room calls: creation, membership, state, sending, redaction, history, members, receipts and the
// room directory. Events come back as raw JSON: the layers above read and decrypt them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/api/request.hpp"

namespace drelt::matrix::api {

struct EventIdResponse {
    std::string event_id;
};
void from_json(const json& j, EventIdResponse& r);

struct RoomIdResponse {
    std::string room_id;
};
void from_json(const json& j, RoomIdResponse& r);

struct InitialStateEvent {
    std::string type;
    std::string state_key;
    json content = json::object();
};
void to_json(json& j, const InitialStateEvent& e);

struct CreateRoom {
    std::optional<std::string> name;
    std::optional<std::string> topic;
    std::optional<std::string> preset;           // "private_chat", "trusted_private_chat", "public_chat"
    std::optional<std::string> visibility;       // "public" or "private" (the room directory)
    std::optional<std::string> room_alias_name;  // the localpart of a new alias
    std::optional<std::string> room_version;
    std::vector<std::string> invite;
    bool is_direct = false;
    std::vector<InitialStateEvent> initial_state;
    std::optional<json> power_level_content_override;
    std::optional<json> creation_content;
    using Response = RoomIdResponse;
    ApiRequest request() const;
};

struct Invite {
    std::string room_id;
    std::string user_id;
    std::optional<std::string> reason;
    using Response = Empty;
    ApiRequest request() const;
};

// By room id or alias; `via` names servers to join through.
struct Join {
    std::string room_id_or_alias;
    std::vector<std::string> via;
    std::optional<std::string> reason;
    using Response = RoomIdResponse;
    ApiRequest request() const;
};

struct Leave {
    std::string room_id;
    std::optional<std::string> reason;
    using Response = Empty;
    ApiRequest request() const;
};

struct Forget {
    std::string room_id;
    using Response = Empty;
    ApiRequest request() const;
};

// Kick, ban and unban share one shape.
struct Kick {
    std::string room_id;
    std::string user_id;
    std::optional<std::string> reason;
    using Response = Empty;
    ApiRequest request() const;
};
struct Ban : Kick {
    ApiRequest request() const;
};
struct Unban : Kick {
    ApiRequest request() const;
};

// One state event; absent state answers M_NOT_FOUND.
struct GetState {
    enum class Format { Content, Event };
    std::string room_id;
    std::string type;
    std::string state_key;
    Format format = Format::Content;
    using Response = json;
    ApiRequest request() const;
};

// Every current state event of the room.
struct GetAllState {
    std::string room_id;
    using Response = json;  // an array of events
    ApiRequest request() const;
};

struct SendState {
    std::string room_id;
    std::string type;
    std::string state_key;
    json content;
    using Response = EventIdResponse;
    ApiRequest request() const;
};

// A message event; the transaction id makes a retried send idempotent.
struct SendMessage {
    std::string room_id;
    std::string type;
    std::string txn_id;
    json content;
    using Response = EventIdResponse;
    ApiRequest request() const;
};

struct Redact {
    std::string room_id;
    std::string event_id;
    std::string txn_id;
    std::optional<std::string> reason;
    using Response = EventIdResponse;
    ApiRequest request() const;
};

struct MessagesResponse {
    std::string start;
    std::optional<std::string> end;  // none once the start of the room is reached
    std::vector<json> chunk;
    std::vector<json> state;
};
void from_json(const json& j, MessagesResponse& r);

struct Messages {
    std::string room_id;
    std::optional<std::string> from;
    std::optional<std::string> to;
    char dir = 'b';  // 'b' backwards, 'f' forwards
    std::optional<int64_t> limit;
    std::optional<json> filter;
    using Response = MessagesResponse;
    ApiRequest request() const;
};

struct GetEvent {
    std::string room_id;
    std::string event_id;
    using Response = json;
    ApiRequest request() const;
};

struct MembersResponse {
    std::vector<json> chunk;  // m.room.member events
};
void from_json(const json& j, MembersResponse& r);

struct Members {
    std::string room_id;
    std::optional<std::string> at;
    std::optional<std::string> membership;
    std::optional<std::string> not_membership;
    using Response = MembersResponse;
    ApiRequest request() const;
};

struct JoinedMember {
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
};
struct JoinedMembersResponse {
    std::map<std::string, JoinedMember> joined;
};
void from_json(const json& j, JoinedMembersResponse& r);

struct JoinedMembers {
    std::string room_id;
    using Response = JoinedMembersResponse;
    ApiRequest request() const;
};

struct JoinedRoomsResponse {
    std::vector<std::string> joined_rooms;
};
void from_json(const json& j, JoinedRoomsResponse& r);

struct JoinedRooms {
    using Response = JoinedRoomsResponse;
    ApiRequest request() const;
};

// receipt_type "m.read", "m.read.private" or "m.fully_read"; thread_id "main" or a thread root.
struct SendReceipt {
    std::string room_id;
    std::string receipt_type = "m.read";
    std::string event_id;
    std::optional<std::string> thread_id;
    using Response = Empty;
    ApiRequest request() const;
};

struct SetReadMarkers {
    std::string room_id;
    std::optional<std::string> fully_read;
    std::optional<std::string> read;
    std::optional<std::string> read_private;
    using Response = Empty;
    ApiRequest request() const;
};

struct AliasResponse {
    std::string room_id;
    std::vector<std::string> servers;
};
void from_json(const json& j, AliasResponse& r);

struct GetAlias {
    std::string alias;
    using Response = AliasResponse;
    ApiRequest request() const;
};

struct SetAlias {
    std::string alias;
    std::string room_id;
    using Response = Empty;
    ApiRequest request() const;
};

struct DeleteAlias {
    std::string alias;
    using Response = Empty;
    ApiRequest request() const;
};

struct RoomAliasesResponse {
    std::vector<std::string> aliases;
};
void from_json(const json& j, RoomAliasesResponse& r);

struct GetRoomAliases {
    std::string room_id;
    using Response = RoomAliasesResponse;
    ApiRequest request() const;
};

struct VisibilityResponse {
    std::string visibility;
};
void from_json(const json& j, VisibilityResponse& r);

struct GetRoomVisibility {
    std::string room_id;
    using Response = VisibilityResponse;
    ApiRequest request() const;
};

struct SetRoomVisibility {
    std::string room_id;
    std::string visibility;  // "public" or "private"
    using Response = Empty;
    ApiRequest request() const;
};

// Classic /v3/sync; the answer stays raw JSON for the sync layer.
struct Sync {
    std::optional<std::string> since;
    std::optional<std::string> filter;  // a filter id or an inline filter as JSON text
    std::optional<std::string> set_presence;
    bool full_state = false;
    int64_t timeout_ms = 0;
    using Response = json;
    ApiRequest request() const;
};

// One look at the room list through the simplified sliding sync: a window of the rooms, most recent
// first, each with the state types asked for and its newest events, and the global account data. It
// answers long before a first /v3/sync of a large account; a server without it answers 404.
struct SlidingSync {
    int window = 1000;  // rooms
    int timeline_limit = 1;
    std::vector<std::pair<std::string, std::string>> required_state;  // type, state key
    std::chrono::milliseconds timeout{30'000};
    using Response = json;
    ApiRequest request() const;
};

}  // namespace drelt::matrix::api
