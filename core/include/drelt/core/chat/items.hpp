#pragma once
// The open chat's items as the page sees them: one Msg per bubble, with its sub-records, and their JSON
// form. Only the item list builder makes these records.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace drelt::core::chat {

using json = nlohmann::json;

struct MsgReply {
    std::string name;  // empty while the replied event is not loaded
    std::string body;  // likewise
    std::string event;
    std::optional<std::string> quote;
    std::optional<std::uint64_t> at;
    bool operator==(const MsgReply&) const = default;
};

struct MsgMedia {
    json src;  // {"url": mxc} or {"file": encrypted file}
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const MsgMedia&) const = default;
};

struct MsgVideo {
    json src;
    json thumb;  // null without a thumbnail
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint64_t ms = 0;
    bool operator==(const MsgVideo&) const = default;
};

struct MsgAudio {
    json src;
    std::uint64_t ms = 0;
    std::vector<float> wave;  // 0..1
    bool voice = false;
    std::string mime;
    json rec;  // the call-recording record, null for an ordinary sound
    bool operator==(const MsgAudio&) const = default;
};

struct MsgReact {
    std::string key;
    std::uint64_t count = 0;
    bool mine = false;
    std::vector<std::string> who;
    bool operator==(const MsgReact&) const = default;
};

struct MsgTodoItem {
    std::string id;
    std::string x;
    bool d = false;
    bool operator==(const MsgTodoItem&) const = default;
};

struct MsgTodo {
    std::string t;
    std::vector<MsgTodoItem> i;
    std::string n;
    std::string author;
    bool can_edit = false;
    bool operator==(const MsgTodo&) const = default;
};

// A list operation carried by a notice, waiting to be applied to its list; never written to JSON.
struct ListOp {
    json value;
    // Who the operation counts as coming from when rights are checked: set only when the sender is
    // vouched for (a verified decryption, an own echo, or a plain event of a room without encryption).
    std::optional<std::string> sender;
    bool operator==(const ListOp&) const = default;
};

namespace kind {
inline constexpr const char* text = "text";
inline constexpr const char* notice = "notice";
inline constexpr const char* emote = "emote";
inline constexpr const char* image = "image";
inline constexpr const char* file = "file";
inline constexpr const char* audio = "audio";
inline constexpr const char* circle = "circle";
inline constexpr const char* sticker = "sticker";
inline constexpr const char* poll = "poll";
inline constexpr const char* locked = "locked";
inline constexpr const char* other = "other";
}  // namespace kind

namespace send_state {
inline constexpr const char* sending = "sending";
inline constexpr const char* sent = "sent";
inline constexpr const char* failed = "failed";
}  // namespace send_state

struct Msg {
    std::string id;
    std::string kind = kind::other;
    bool own = false;
    std::string sender;
    std::string name;
    std::uint64_t ts = 0;
    std::string body;
    std::optional<std::string> html;
    bool edited = false;
    json doc;  // the article document, null when none
    std::string state = send_state::sent;
    std::optional<float> upload;
    bool read = false;
    bool listened = false;
    std::optional<MsgReply> reply;
    std::vector<MsgMedia> media;
    std::vector<MsgMedia> files;
    std::optional<MsgVideo> video;
    std::optional<MsgAudio> audio;
    std::optional<std::string> event;
    bool can_reply = false;
    bool can_edit = false;
    std::vector<MsgReact> reacts;
    bool pinned = false;
    std::optional<MsgTodo> todo;
    // Why the sender of an encrypted message is not proven ("device": no known device of theirs owns the
    // key, "unsigned": their device is neither verified nor signed, "backup": the key came only from a
    // backup entry); the feed draws a mark. Left out when all is well.
    std::optional<std::string> warn;

    std::optional<ListOp> list_op;  // not part of the JSON form
    bool operator==(const Msg&) const = default;
};

// The JSON forms; objects keep their members sorted by key like every payload the core builds.
json to_json(const MsgReply& reply);
json to_json(const MsgMedia& media);
json to_json(const MsgVideo& video);
json to_json(const MsgAudio& audio);
json to_json(const MsgReact& react);
json to_json(const MsgTodo& todo);
json to_json(const Msg& msg);

json items_to_json(const std::vector<Msg>& items);
// The payload of "timeline".
json timeline_json(const std::vector<Msg>& items, const std::string& room);

// A 32-bit fraction as the JSON number of its shortest decimal form (0.1f is written 0.1).
double json_fraction(float value);

}  // namespace drelt::core::chat
