/*
 * Builds Matrix events as JSON objects, so that a test states only the ids, users and text it
 * cares about. The specific helpers each shape their content and pass it to event(), which adds
 * the common envelope; redaction and member then set one more top-level key on the result. Default
 * timestamps put a message at 1000 before its edit at 2000, reaction at 3000 and redaction at
 * 4000, so a test passes its own times only when their order matters.
 */
#pragma once
// Event JSON as a homeserver delivers it, for the timeline tests.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace drelt::matrix::timeline::test {

using nlohmann::json;

// The result has neither state_key nor unsigned; a caller that needs them adds them afterwards.
inline json event(const std::string& id, const std::string& sender, const std::string& type, json content,
                  std::int64_t ts) {
    return {{"event_id", id},
            {"sender", sender},
            {"type", type},
            {"content", std::move(content)},
            {"origin_server_ts", ts}};
}

inline json text(const std::string& id, const std::string& sender, const std::string& body,
                 std::int64_t ts = 1000) {
    return event(id, sender, "m.room.message", {{"msgtype", "m.text"}, {"body", body}}, ts);
}

inline json edit(const std::string& id, const std::string& sender, const std::string& target,
                 const std::string& body, std::int64_t ts = 2000) {
    // The new text appears twice: the outer body with "* " in front is the fallback for clients
    // without edit support, while m.new_content holds the replacement itself.
    return event(id, sender, "m.room.message",
                 {{"msgtype", "m.text"},
                  {"body", "* " + body},
                  {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}},
                 ts);
}

inline json reaction(const std::string& id, const std::string& sender, const std::string& target,
                     const std::string& key, std::int64_t ts = 3000) {
    return event(id, sender, "m.reaction",
                 {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}}, ts);
}

inline json redaction(const std::string& id, const std::string& sender, const std::string& target,
                      std::int64_t ts = 4000) {
    json e = event(id, sender, "m.room.redaction", {{"redacts", target}}, ts);
    // Room versions differ in where they keep the target, inside content or at the top level, so
    // the event carries both.
    e["redacts"] = target;
    return e;
}

inline json reply(const std::string& id, const std::string& sender, const std::string& target,
                  const std::string& body, std::int64_t ts = 5000) {
    return event(id, sender, "m.room.message",
                 {{"msgtype", "m.text"},
                  {"body", body},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", target}}}}}},
                 ts);
}

inline json encrypted(const std::string& id, const std::string& sender, std::int64_t ts = 1000,
                      json relates_to = nullptr) {
    json content = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "s"}};
    // The relation stays outside the ciphertext, readable before decryption. With the null default
    // the key is left out altogether.
    if (!relates_to.is_null()) content["m.relates_to"] = std::move(relates_to);
    return event(id, sender, "m.room.encrypted", std::move(content), ts);
}

inline json member(const std::string& id, const std::string& user, const std::string& membership,
                   std::int64_t ts = 500) {
    json e = event(id, user, "m.room.member", {{"membership", membership}}, ts);
    e["state_key"] = user;
    return e;
}

}  // namespace drelt::matrix::timeline::test
