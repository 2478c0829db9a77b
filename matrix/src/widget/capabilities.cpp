/*
 * Turns a widget's capability strings into a Capabilities value and back, joins two such values,
 * and answers whether one lets an event be read or sent. Parsing sorts each string into the read
 * filters, the send filters, a flag or a list of unknown strings, and writing uses the same
 * prefixes in reverse. The may_ checks rest on matches, which compares kind, type and an optional
 * key, so an event that no filter covers is refused. No state is kept between calls.
 */
#include "drelt/matrix/widget/capabilities.hpp"

#include <algorithm>

namespace drelt::matrix::widget {

using nlohmann::json;

namespace {

// The colon belongs to each prefix, so what follows is the bare type. No prefix here begins
// another, so the order in which they are tested does not matter.
constexpr std::string_view receive_event = "org.matrix.msc2762.receive.event:";
constexpr std::string_view receive_state = "org.matrix.msc2762.receive.state_event:";
constexpr std::string_view receive_to_device = "org.matrix.msc3819.receive.to_device:";
constexpr std::string_view send_event = "org.matrix.msc2762.send.event:";
constexpr std::string_view send_state = "org.matrix.msc2762.send.state_event:";
constexpr std::string_view send_to_device = "org.matrix.msc3819.send.to_device:";

// "type" or "type#key": the key only where the kind carries one.
Filter filter_of(FilterKind kind, std::string_view rest) {
    Filter f{kind, std::string(rest), std::nullopt};
    const auto hash = rest.find('#');
    // Among messages only m.room.message carries a key, its msgtype. In "m.room.message#m.text"
    // the key is m.text, while a '#' in another message type stays part of the type.
    const bool keyed = kind == FilterKind::state || (kind == FilterKind::message && rest.starts_with("m.room.message#"));
    if (keyed && hash != std::string_view::npos) {
        // Splits at the first '#', so state "a#b#c" gives type a and key "b#c". A trailing '#'
        // gives an empty key, which is not the same as no key.
        f.type = std::string(rest.substr(0, hash));
        f.key = std::string(rest.substr(hash + 1));
    }
    return f;
}

// The reverse of filter_of. An empty key still writes its '#', so "m.room.topic#" comes back
// unchanged rather than widened to any state key.
std::string filter_string(bool send, const Filter& f) {
    std::string_view prefix;
    switch (f.kind) {
    case FilterKind::message: prefix = send ? send_event : receive_event; break;
    case FilterKind::state: prefix = send ? send_state : receive_state; break;
    case FilterKind::to_device: prefix = send ? send_to_device : receive_to_device; break;
    }
    return std::string(prefix) + f.type + (f.key ? "#" + *f.key : "");
}

// True if at least one filter fits; an empty list allows nothing.
bool matches(const std::vector<Filter>& filters, FilterKind kind, std::string_view type,
             std::optional<std::string_view> key) {
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) {
        // Types are compared whole, without wildcards.
        if (f.kind != kind || f.type != type) return false;
        // A filter without a key covers every key. One with the key m.text refuses m.image, and
        // also a caller that passes no key.
        if (!f.key) return true;
        return key && *key == *f.key;
    });
}

// Keeps the first occurrence and its place, so repeated strings do not pile up.
template <typename T>
void add_unique(std::vector<T>& to, const T& item) {
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

}  // namespace

// Input that is not an array gives no capabilities, and entries that are not strings are skipped.
// Unknown strings are kept in other, so capability_strings can write them out again.
Capabilities parse_capabilities(const json& strings) {
    Capabilities c;
    if (!strings.is_array()) return c;
    for (const auto& item : strings) {
        if (!item.is_string()) continue;
        // A view into the JSON string itself, valid while strings lives; whatever is stored from
        // it is copied.
        const std::string_view s = item.get_ref<const std::string&>();
        // Only for a prefix that has already matched, as substr throws when the start lies past
        // the end.
        auto after = [&](std::string_view p) { return s.substr(p.size()); };
        if (s.starts_with(receive_event)) add_unique(c.read, filter_of(FilterKind::message, after(receive_event)));
        else if (s.starts_with(receive_state)) add_unique(c.read, filter_of(FilterKind::state, after(receive_state)));
        else if (s.starts_with(receive_to_device))
            add_unique(c.read, filter_of(FilterKind::to_device, after(receive_to_device)));
        else if (s.starts_with(send_event)) add_unique(c.send, filter_of(FilterKind::message, after(send_event)));
        else if (s.starts_with(send_state)) add_unique(c.send, filter_of(FilterKind::state, after(send_state)));
        else if (s.starts_with(send_to_device))
            add_unique(c.send, filter_of(FilterKind::to_device, after(send_to_device)));
        else if (s == cap_requires_client) c.requires_client = true;
        else if (s == cap_update_delayed) c.update_delayed_events = true;
        else if (s == cap_send_delayed) c.send_delayed_events = true;
        else if (s == cap_download_file) c.download_file = true;
        else if (s == cap_rtc_transports) c.rtc_transports = true;
        else if (s == cap_turn_servers) c.turn_servers = true;
        else add_unique(c.other, std::string(s));
    }
    return c;
}

// Writes in a fixed order: read filters, send filters, flags, then unknown strings. The order of
// the parsed input is not restored.
std::vector<std::string> capability_strings(const Capabilities& c) {
    std::vector<std::string> out;
    for (const auto& f : c.read) out.push_back(filter_string(false, f));
    for (const auto& f : c.send) out.push_back(filter_string(true, f));
    if (c.requires_client) out.emplace_back(cap_requires_client);
    if (c.update_delayed_events) out.emplace_back(cap_update_delayed);
    if (c.send_delayed_events) out.emplace_back(cap_send_delayed);
    if (c.download_file) out.emplace_back(cap_download_file);
    if (c.rtc_transports) out.emplace_back(cap_rtc_transports);
    if (c.turn_servers) out.emplace_back(cap_turn_servers);
    for (const auto& o : c.other) out.push_back(o);
    return out;
}

// The first argument is taken by value and becomes the result, so the caller's own object stays as
// it was. Merging only adds.
Capabilities merged(Capabilities a, const Capabilities& b) {
    // Filters count as equal only as a whole: "m.room.message" and "m.room.message#m.text" both
    // stay, although the first covers the second.
    for (const auto& f : b.read) add_unique(a.read, f);
    for (const auto& f : b.send) add_unique(a.send, f);
    a.requires_client |= b.requires_client;
    a.update_delayed_events |= b.update_delayed_events;
    a.send_delayed_events |= b.send_delayed_events;
    a.download_file |= b.download_file;
    a.rtc_transports |= b.rtc_transports;
    a.turn_servers |= b.turn_servers;
    for (const auto& o : b.other) add_unique(a.other, o);
    return a;
}

// The state key is passed even when empty, so "" fits a filter without a key or one whose key is
// empty.
bool may_read_state(const Capabilities& c, std::string_view type, std::string_view key) {
    return matches(c.read, FilterKind::state, type, key);
}
// A message without a msgtype comes with an empty one, which a filter for m.text refuses and a
// filter without a key accepts.
bool may_read_message(const Capabilities& c, std::string_view type, std::string_view msgtype) {
    return matches(c.read, FilterKind::message, type, msgtype);
}
bool may_send_state(const Capabilities& c, std::string_view type, std::string_view key) {
    return matches(c.send, FilterKind::state, type, key);
}
bool may_send_message(const Capabilities& c, std::string_view type, std::string_view msgtype) {
    return matches(c.send, FilterKind::message, type, msgtype);
}
// filter_of never splits a key off a to-device type, so the type alone decides.
bool may_read_to_device(const Capabilities& c, std::string_view type) {
    return matches(c.read, FilterKind::to_device, type, std::nullopt);
}
bool may_send_to_device(const Capabilities& c, std::string_view type) {
    return matches(c.send, FilterKind::to_device, type, std::nullopt);
}

// Picks the state or the message check from the event's own fields, so a state event is not let
// through by a message filter.
bool may_read_event(const Capabilities& c, const json& event) {
    if (!event.is_object()) return false;
    // A missing field and one that is not a string both give an empty string.
    auto text = [](const json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto type = text(event, "type");
    // The presence of a string state_key makes it a state event, even when the key is empty, as it
    // is for m.room.name.
    if (auto key = event.find("state_key"); key != event.end() && key->is_string())
        return may_read_state(c, type, key->get_ref<const std::string&>());
    std::string msgtype;
    if (auto content = event.find("content"); content != event.end() && content->is_object())
        msgtype = text(*content, "msgtype");
    return may_read_message(c, type, msgtype);
}

}  // namespace drelt::matrix::widget
