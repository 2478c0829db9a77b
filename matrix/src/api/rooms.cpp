/*
 * Builds the requests for room, directory and sync calls and reads their answers into records. A
 * request() method sends nothing: it fills an ApiRequest with method, path, query and body from
 * the fields of its own record, and the client turns that into HTTP later. Ids, aliases, event
 * types and state keys pass through seg before they join a path, while query values stay raw
 * because ApiRequest::target() encodes them. Optional fields that are unset are left out of the
 * query or body. The from_json overloads work the other way, filling the answer records from
 * parsed JSON.
 */
#include "drelt/matrix/api/rooms.hpp"

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

namespace {

const char* const v3 = "/_matrix/client/v3";

// Adds the reason only when one is set; an empty but set string is still sent. Callers without
// other fields must pass json::object(), since a default json value is null and would go out as
// the text null when there is no reason.
json with_reason(json body, const std::optional<std::string>& reason) {
    if (reason) body["reason"] = *reason;
    return body;
}

std::string room_path(const std::string& room_id, std::string_view rest) {
    return path(v3, "/rooms/", seg(room_id), rest);
}

// Reads leniently: a missing key or a value that is not an array gives an empty list, and entries
// that are not objects are dropped. An array of one object, null and 3 yields one event, so the
// result can be shorter than what was sent.
std::vector<json> event_list(const json& j, const char* key) {
    std::vector<json> out;
    if (auto it = j.find(key); it != j.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_object()) out.push_back(e);
    return out;
}

}  // namespace

void from_json(const json& j, EventIdResponse& r) {
    r.event_id = required_string(j, "event_id");
}
void from_json(const json& j, RoomIdResponse& r) {
    r.room_id = required_string(j, "room_id");
}

// Found by the JSON library through argument lookup, which is what lets CreateRoom assign its
// whole initial_state list to a body field.
void to_json(json& j, const InitialStateEvent& e) {
    j = {{"type", e.type}, {"state_key", e.state_key}, {"content", e.content}};
}

ApiRequest CreateRoom::request() const {
    // Besides unset optionals, empty lists and a false is_direct are left out too, so the server's
    // own defaults apply to them. Starting from an object makes a request with nothing set go out
    // as {} and not as null.
    json body = json::object();
    if (name) body["name"] = *name;
    if (topic) body["topic"] = *topic;
    if (preset) body["preset"] = *preset;
    if (visibility) body["visibility"] = *visibility;
    if (room_alias_name) body["room_alias_name"] = *room_alias_name;
    if (room_version) body["room_version"] = *room_version;
    if (!invite.empty()) body["invite"] = invite;
    if (is_direct) body["is_direct"] = true;
    if (!initial_state.empty()) body["initial_state"] = initial_state;
    if (power_level_content_override) body["power_level_content_override"] = *power_level_content_override;
    if (creation_content) body["creation_content"] = *creation_content;
    return {.method = "POST", .path = path(v3, "/createRoom"), .body = std::move(body)};
}

ApiRequest Invite::request() const {
    return {.method = "POST",
            .path = room_path(room_id, "/invite"),
            .body = with_reason({{"user_id", user_id}}, reason)};
}

ApiRequest Join::request() const {
    ApiRequest r{.method = "POST",
                 .path = path(v3, "/join/", seg(room_id_or_alias)),
                 .body = with_reason(json::object(), reason)};
    // The key is repeated once per server, in the caller's order: servers a and b give
    // ?via=a&via=b.
    for (const auto& server : via) r.query.emplace_back("via", server);
    return r;
}

ApiRequest Leave::request() const {
    return {
        .method = "POST", .path = room_path(room_id, "/leave"), .body = with_reason(json::object(), reason)};
}

ApiRequest Forget::request() const {
    // The empty object still counts as a body, so the call sends {} with a JSON content type.
    return {.method = "POST", .path = room_path(room_id, "/forget"), .body = json::object()};
}

ApiRequest Kick::request() const {
    return {.method = "POST",
            .path = room_path(room_id, "/kick"),
            .body = with_reason({{"user_id", user_id}}, reason)};
}

ApiRequest Ban::request() const {
    return {.method = "POST",
            .path = room_path(room_id, "/ban"),
            .body = with_reason({{"user_id", user_id}}, reason)};
}

ApiRequest Unban::request() const {
    return {.method = "POST",
            .path = room_path(room_id, "/unban"),
            .body = with_reason({{"user_id", user_id}}, reason)};
}

ApiRequest GetState::request() const {
    // The slash after the type is written even when the state key is empty. The format parameter
    // is sent only for Format::Event; otherwise the server's default form comes back.
    ApiRequest r{.method = "GET",
                 .path = path(room_path(room_id, "/state/"), seg(type), "/", seg(state_key))};
    if (format == Format::Event) r.query.emplace_back("format", "event");
    return r;
}

ApiRequest GetAllState::request() const {
    return {.method = "GET", .path = room_path(room_id, "/state")};
}

ApiRequest SendState::request() const {
    return {.method = "PUT",
            .path = path(room_path(room_id, "/state/"), seg(type), "/", seg(state_key)),
            .body = content};
}

// The transaction id is part of the path, and by it the server recognises a repeated send as the
// same one. A caller that repeats a send after a lost answer must therefore reuse the txn_id; a
// new one would post the message twice. Retries inside the client keep the same URL and so the
// same id.
ApiRequest SendMessage::request() const {
    return {.method = "PUT",
            .path = path(room_path(room_id, "/send/"), seg(type), "/", seg(txn_id)),
            .body = content};
}

ApiRequest Redact::request() const {
    return {.method = "PUT",
            .path = path(room_path(room_id, "/redact/"), seg(event_id), "/", seg(txn_id)),
            .body = with_reason(json::object(), reason)};
}

void from_json(const json& j, MessagesResponse& r) {
    r.start = opt_string(j, "start").value_or("");
    // Stays unset when the answer has no such field, which is how the server says that there are
    // no further events in this direction.
    r.end = opt_string(j, "end");
    // Checked first because event_list would turn a missing chunk into an empty list, and a
    // malformed answer would pass for an empty page. The state list is optional and gets no such
    // check. The contains test must also come before the const lookup, which requires the key to
    // exist.
    if (!j.contains("chunk") || !j["chunk"].is_array())
        throw json::type_error::create(302, "the answer has no chunk list", &j);
    r.chunk = event_list(j, "chunk");
    r.state = event_list(j, "state");
}

ApiRequest Messages::request() const {
    ApiRequest r{.method = "GET", .path = room_path(room_id, "/messages")};
    r.query.emplace_back("dir", std::string(1, dir));
    if (from) r.query.emplace_back("from", *from);
    if (to) r.query.emplace_back("to", *to);
    if (limit) r.query.emplace_back("limit", std::to_string(*limit));
    // The filter travels as JSON text in a single query value; target() escapes its braces and
    // quotes.
    if (filter) r.query.emplace_back("filter", filter->dump());
    return r;
}

ApiRequest GetEvent::request() const {
    return {.method = "GET", .path = path(room_path(room_id, "/event/"), seg(event_id))};
}

void from_json(const json& j, MembersResponse& r) {
    // As with messages, a malformed answer must not read as a room without members.
    if (!j.contains("chunk") || !j["chunk"].is_array())
        throw json::type_error::create(302, "the answer has no chunk list", &j);
    r.chunk = event_list(j, "chunk");
}

ApiRequest Members::request() const {
    ApiRequest r{.method = "GET", .path = room_path(room_id, "/members")};
    if (at) r.query.emplace_back("at", *at);
    if (membership) r.query.emplace_back("membership", *membership);
    if (not_membership) r.query.emplace_back("not_membership", *not_membership);
    return r;
}

void from_json(const json& j, JoinedMembersResponse& r) {
    // Cleared so that a reused record does not keep members from an earlier answer.
    r.joined.clear();
    // Held in a named value because items() only refers to the object, which has to outlive the
    // loop.
    const json joined = object_or_empty(j, "joined");
    for (const auto& [user, info] : joined.items())
        r.joined[user] = JoinedMember{opt_string(info, "display_name"), opt_string(info, "avatar_url")};
}

ApiRequest JoinedMembers::request() const {
    return {.method = "GET", .path = room_path(room_id, "/joined_members")};
}

void from_json(const json& j, JoinedRoomsResponse& r) {
    r.joined_rooms = string_list(j, "joined_rooms");
}

ApiRequest JoinedRooms::request() const {
    return {.method = "GET", .path = path(v3, "/joined_rooms")};
}

ApiRequest SendReceipt::request() const {
    json body = json::object();
    if (thread_id) body["thread_id"] = *thread_id;
    return {.method = "POST",
            .path = path(room_path(room_id, "/receipt/"), seg(receipt_type), "/", seg(event_id)),
            .body = std::move(body)};
}

ApiRequest SetReadMarkers::request() const {
    // The markers are independent, and those left unset are not mentioned in the body.
    json body = json::object();
    if (fully_read) body["m.fully_read"] = *fully_read;
    if (read) body["m.read"] = *read;
    if (read_private) body["m.read.private"] = *read_private;
    return {.method = "POST", .path = room_path(room_id, "/read_markers"), .body = std::move(body)};
}

void from_json(const json& j, AliasResponse& r) {
    r.room_id = required_string(j, "room_id");
    r.servers = string_list(j, "servers");
}

// This directory path is keyed by alias; the visibility calls below use /directory/list/room/ and
// are keyed by room id.
ApiRequest GetAlias::request() const {
    return {.method = "GET", .path = path(v3, "/directory/room/", seg(alias))};
}

ApiRequest SetAlias::request() const {
    return {.method = "PUT",
            .path = path(v3, "/directory/room/", seg(alias)),
            .body = json{{"room_id", room_id}}};
}

ApiRequest DeleteAlias::request() const {
    return {.method = "DELETE", .path = path(v3, "/directory/room/", seg(alias))};
}

void from_json(const json& j, RoomAliasesResponse& r) {
    r.aliases = string_list(j, "aliases");
}

ApiRequest GetRoomAliases::request() const {
    return {.method = "GET", .path = room_path(room_id, "/aliases")};
}

void from_json(const json& j, VisibilityResponse& r) {
    r.visibility = required_string(j, "visibility");
}

ApiRequest GetRoomVisibility::request() const {
    return {.method = "GET", .path = path(v3, "/directory/list/room/", seg(room_id))};
}

ApiRequest SetRoomVisibility::request() const {
    return {.method = "PUT",
            .path = path(v3, "/directory/list/room/", seg(room_id)),
            .body = json{{"visibility", visibility}}};
}

ApiRequest Sync::request() const {
    ApiRequest r{.method = "GET", .path = path(v3, "/sync")};
    if (since) r.query.emplace_back("since", *since);
    if (filter) r.query.emplace_back("filter", *filter);
    if (set_presence) r.query.emplace_back("set_presence", *set_presence);
    if (full_state) r.query.emplace_back("full_state", "true");
    // Sent even when zero. This is how long the server may hold the request open, while r.timeout
    // below limits the whole exchange on the client's side: a timeout_ms of 30000 gives a client
    // limit of 60000 ms.
    r.query.emplace_back("timeout", std::to_string(timeout_ms));
    // The long poll must not be cut by the client's own whole-request time-out.
    r.timeout = std::chrono::milliseconds(timeout_ms + 30'000);
    return r;
}

ApiRequest SlidingSync::request() const {
    json state = json::array();
    // Each entry becomes a two-element array of type and state key. Because state starts as an
    // array, having no entries yields [] and not null.
    for (const auto& [type, key] : required_state) state.push_back({type, key});
    // The range includes both ends, hence the minus one: a window of 20 asks for rooms 0 to 19.
    json list{{"ranges", {{0, window - 1}}}, {"required_state", state}, {"timeline_limit", timeline_limit}};
    json body{{"lists", {{"all", list}}}, {"extensions", {{"account_data", {{"enabled", true}}}}}};
    ApiRequest r{.method = "POST",
                 .path = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync",
                 .body = std::move(body)};
    // Zero asks the server to answer at once instead of waiting for news; the timeout field on the
    // next line is the client's own limit.
    r.query.emplace_back("timeout", "0");
    r.timeout = timeout;
    return r;
}

}  // namespace drelt::matrix::api
