// JSON forms of the timeline item records. Keys land sorted (nlohmann's json is a sorted map); keys
// without a value are left out or written as null exactly as the page expects.
#include "drelt/core/chat/items.hpp"

#include <charconv>
#include <cstdlib>

namespace drelt::core::chat {

// The text is the shortest that reads back as the same float, so 0.1f becomes "0.1" and then the
// double 0.1. Upload progress and voice wave samples both go through here.
double json_fraction(float value) {
    // Widening 0.1f gives 0.10000000149011612; go through the shortest float text instead.
    char buf[32];
    // One byte of the buffer is held back because to_chars writes no terminator, and strtod needs
    // one.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
    // If no text could be made, the plainly widened number is used, longer digits and all.
    if (ec != std::errc()) return static_cast<double>(value);
    *end = '\0';
    return std::strtod(buf, nullptr);
}

namespace {

// The element type picks the to_json overload, so media, files and reactions share this loop.
// Starting from an explicit array makes an empty list [] and not null.
template <typename T>
json array_of(const std::vector<T>& list) {
    json out = json::array();
    for (const auto& entry : list) out.push_back(to_json(entry));
    return out;
}

// For keys that must be present even without a value: an absent text is written as null.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

}  // namespace

json to_json(const MsgReply& r) {
    json out{{"name", r.name}, {"body", r.body}, {"event", r.event}};
    if (r.quote) out["quote"] = *r.quote;
    if (r.at) out["at"] = *r.at;
    return out;
}

json to_json(const MsgMedia& m) {
    return {{"src", m.src}, {"w", m.w}, {"h", m.h}, {"name", m.name}, {"size", m.size}};
}

json to_json(const MsgVideo& v) {
    return {{"src", v.src}, {"thumb", v.thumb}, {"w", v.w}, {"h", v.h}, {"ms", v.ms}};
}

// The samples are converted one by one, since handing over the float vector as it is would widen
// each of them.
json to_json(const MsgAudio& a) {
    json wave = json::array();
    for (float sample : a.wave) wave.push_back(json_fraction(sample));
    return {{"src", a.src},     {"ms", a.ms},     {"wave", std::move(wave)},
            {"voice", a.voice}, {"mime", a.mime}, {"rec", a.rec}};
}

json to_json(const MsgReact& r) {
    return {{"key", r.key}, {"count", r.count}, {"mine", r.mine}, {"who", r.who}};
}

json to_json(const MsgTodo& t) {
    json items = json::array();
    for (const auto& item : t.i) items.push_back({{"id", item.id}, {"x", item.x}, {"d", item.d}});
    return {{"t", t.t}, {"i", std::move(items)}, {"n", t.n}, {"author", t.author}, {"can_edit", t.can_edit}};
}

json to_json(const Msg& m) {
    json out = json::object();
    out["id"] = m.id;
    out["kind"] = m.kind;
    out["own"] = m.own;
    out["sender"] = m.sender;
    out["name"] = m.name;
    out["ts"] = m.ts;
    out["body"] = m.body;
    out["html"] = optional_text(m.html);
    out["edited"] = m.edited;
    out["doc"] = m.doc;
    out["state"] = m.state;
    // The test is for presence, not for size, so a progress of 0 is still written.
    if (m.upload) out["upload"] = json_fraction(*m.upload);
    out["read"] = m.read;
    out["listened"] = m.listened;
    out["reply"] = m.reply ? to_json(*m.reply) : json(nullptr);
    if (!m.media.empty()) out["media"] = array_of(m.media);
    if (!m.files.empty()) out["files"] = array_of(m.files);
    if (m.video) out["video"] = to_json(*m.video);
    if (m.audio) out["audio"] = to_json(*m.audio);
    out["event"] = optional_text(m.event);
    out["can_reply"] = m.can_reply;
    out["can_edit"] = m.can_edit;
    if (!m.reacts.empty()) out["reacts"] = array_of(m.reacts);
    out["pinned"] = m.pinned;
    if (m.todo) out["todo"] = to_json(*m.todo);
    if (m.warn) out["warn"] = *m.warn;
    return out;
}

json items_to_json(const std::vector<Msg>& items) {
    json out = json::array();
    for (const auto& m : items) out.push_back(to_json(m));
    return out;
}

// The room travels with the list, so each emitted list names the chat it belongs to.
json timeline_json(const std::vector<Msg>& items, const std::string& room) {
    return {{"items", items_to_json(items)}, {"room", room}};
}

}  // namespace drelt::core::chat
