/*
 * Builds the JSON of a sync answer in memory, so that tests can feed one in without a server. The
 * free functions make single events, and Answer files them under the room and section where a sync
 * response carries them. Methods for a joined room go through joined(), which lays out the empty
 * sections on first use, so they can be called in any order. Events for joined rooms and account
 * data are appended, while a summary, an invite or a left room replaces what an earlier call set
 * for that room. Most methods return the Answer itself for chaining.
 */
#pragma once
// Sync answers in the shape Synapse gives them, built up in tests.
#include <nlohmann/json.hpp>
#include <string>

namespace drelt::matrix::sync::test {

using nlohmann::json;

inline const std::string me = "@me:hs";

// The default id is made of type and key, so m.room.name with an empty key becomes $m.room.name.
// Two events with the same type and key therefore share an id unless the caller passes one. The
// timestamp is the same for all of them.
inline json state_event(const std::string& type, const std::string& key, json content,
                        const std::string& sender = "@alice:hs", const std::string& id = "") {
    return json{{"type", type},
                {"state_key", key},
                {"sender", sender},
                {"content", content},
                {"event_id", id.empty() ? "$" + type + key : id},
                {"origin_server_ts", 1000}};
}

// Without a sender the user acts for themselves, as in a join; pass one for an invite or a kick.
// The id holds user and membership, so a join and a later leave differ, but two joins of one user
// do not. An empty name leaves displayname out instead of sending an empty string.
inline json member(const std::string& user, const std::string& membership, const std::string& name = "",
                   const std::string& sender = "") {
    json content{{"membership", membership}};
    if (!name.empty()) content["displayname"] = name;
    return state_event("m.room.member", user, content, sender.empty() ? user : sender,
                       "$m-" + user + membership);
}

// There is no state_key, which is what sets a message apart from a state event.
inline json message(const std::string& id, const std::string& sender, const std::string& body,
                    std::int64_t ts) {
    return json{{"type", "m.room.message"},
                {"sender", sender},
                {"event_id", id},
                {"origin_server_ts", ts},
                {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The content nests by event id, then receipt type, then user, with the time innermost.
inline json receipt(const std::string& event_id, const std::string& user,
                    const std::string& type = "m.read") {
    return json{{"type", "m.receipt"}, {"content", {{event_id, {{type, {{user, {{"ts", 1}}}}}}}}}};
}

class Answer {
public:
    explicit Answer(std::string next_batch) { j_ = json{{"next_batch", std::move(next_batch)}}; }

    json& joined(const std::string& room) {
        // Indexing creates the missing levels and leaves a new room null. That null marks the
        // first call; later calls keep what the room has gathered.
        json& r = j_["rooms"]["join"][room];
        if (r.is_null())
            r = json{{"state", {{"events", json::array()}}},
                     {"timeline", {{"events", json::array()}, {"limited", false}}},
                     {"ephemeral", {{"events", json::array()}}},
                     {"account_data", {{"events", json::array()}}}};
        return r;
    }
    Answer& state(const std::string& room, json event) {
        joined(room)["state"]["events"].push_back(std::move(event));
        return *this;
    }
    Answer& timeline(const std::string& room, json event) {
        joined(room)["timeline"]["events"].push_back(std::move(event));
        return *this;
    }
    // A limited timeline has a gap before its first event, and prev_batch is the token for paging
    // back into it.
    Answer& limited(const std::string& room, const std::string& prev_batch) {
        joined(room)["timeline"]["limited"] = true;
        joined(room)["timeline"]["prev_batch"] = prev_batch;
        return *this;
    }
    Answer& summary(const std::string& room, json heroes, int joined_count, int invited_count) {
        joined(room)["summary"] = {{"m.heroes", heroes},
                                   {"m.joined_member_count", joined_count},
                                   {"m.invited_member_count", invited_count}};
        return *this;
    }
    Answer& ephemeral(const std::string& room, json event) {
        joined(room)["ephemeral"]["events"].push_back(std::move(event));
        return *this;
    }
    // Takes the whole array of events. Nothing removes the room from the joined ones if it is
    // there too.
    Answer& invited(const std::string& room, json stripped_events) {
        j_["rooms"]["invite"][room]["invite_state"]["events"] = std::move(stripped_events);
        return *this;
    }
    Answer& left(const std::string& room, json timeline_events) {
        j_["rooms"]["leave"][room] = {
            {"state", {{"events", json::array()}}},
            {"timeline", {{"events", std::move(timeline_events)}, {"limited", false}}}};
        return *this;
    }
    Answer& account_data(const std::string& type, json content) {
        // push_back turns a null value into an array, so this section needs no layout beforehand.
        j_["account_data"]["events"].push_back({{"type", type}, {"content", std::move(content)}});
        return *this;
    }
    // Writable access, for answers of a shape the methods above do not produce.
    json& raw() { return j_; }
    const json& json_value() const { return j_; }

private:
    json j_;
};

}  // namespace drelt::matrix::sync::test
