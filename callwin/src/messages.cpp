// Page messages and widget summaries. Widget messages are opaque JSON to the window except for the few
// members read here.
#include "messages.h"

#include <charconv>
#include <map>
#include <type_traits>
#include <nlohmann/json.hpp>
#include <vector>

namespace win {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The plain top edge "n" is not in the list, so "Z n" ends up as Ignore.
constexpr std::string_view kEdges[] = {"e", "s", "w", "nw", "ne", "sw", "se"};

// A missing member and one that is not a string both read as "", so callers cannot tell these
// cases apart.
std::string text_member(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first n characters (code points) of s.
std::string first_characters(const std::string& s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so the cut never
        // falls inside a sequence: with n = 1, "é!" gives the two bytes of "é".
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// Unicode white space, in UTF-8.
size_t white_space_at(std::string_view s, size_t i) {
    // The result is the length in bytes of the white space at i, or 0 when there is none; i must
    // be below s.size().
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view wide[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // substr stops at the end of s, so a sequence cut short there compares unequal instead of
    // being read past the end.
    for (auto w : wide)
        if (s.substr(i, w.size()) == w) return w.size();
    return 0;
}

// The fields are views into s, so its bytes must outlive the result. Runs of white space, also at
// either end, yield no empty fields.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        if (size_t w = white_space_at(s, i)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += w;
        } else {
            if (start == std::string_view::npos) start = i;
            // One byte at a time is enough: a continuation byte equals no first byte of a white
            // space sequence, so nothing matches in the middle of a character.
            ++i;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// An optional sign ("-" only for signed fields), then at least one digit and nothing else.
template <typename T>
std::optional<T> decimal(std::string_view f) {
    std::string_view digits = f;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        if (digits.front() == '-' && !std::is_signed_v<T>) return std::nullopt;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // The sign is already off, so a second one fails here: "+-5" is refused.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // std::from_chars takes a leading "-" for signed types but no "+", so the plus must go first.
    if (f.front() == '+') f.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // A number outside T's range gives none rather than a clamped value, for instance 4294967296
    // for uint32_t.
    if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
    return v;
}

}  // namespace

PageMessage classify_page_message(std::string_view text) {
    using K = PageMessage::Kind;
    if (text == "M") return {K::Minimise, {}};
    if (text.substr(0, 2) == "P ") return {K::Relay, std::string(text.substr(2))};
    if (text == "G") return {K::Move, {}};
    if (text.substr(0, 2) == "Z ")
        for (auto e : kEdges)
            if (text.substr(2) == e) return {K::Resize, std::string(e)};
    // Also reached by "Z " with an unlisted edge; the default kind is Ignore.
    return {};
}

bool ends_call(std::string_view text) {
    // With exceptions off, broken JSON gives a discarded value, which is no object and so does not
    // end the call.
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object()) return false;
    auto api = m.find("api");
    if (api == m.end() || *api != "fromWidget" || m.contains("response")) return false;
    auto action = m.find("action");
    return action != m.end() && (*action == "im.vector.hangup" || *action == "io.element.close");
}

std::string hang_up_request(uint32_t number, const std::string& widget) {
    ordered_json r;
    r["action"] = "im.vector.hangup";
    r["api"] = "toWidget";
    r["data"] = ordered_json::object();
    r["requestId"] = "drelt-" + std::to_string(number);
    r["widgetId"] = widget;
    // Invalid UTF-8 in widget is replaced; the default handler would throw. The ordered type
    // writes members as they were inserted, from "action" to "widgetId".
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> summarize_widget_message(uint32_t& counter, const std::string& room,
                                                    std::string_view direction, std::string_view text) {
    const json m = json::parse(text, nullptr, false);
    // Text that is not JSON leaves before the counter is touched and uses up none of the 60.
    if (m.is_discarded()) return std::nullopt;
    const std::string action = m.is_object() ? text_member(m, "action") : "";
    const bool answer = m.is_object() && m.contains("response");
    // Requests and answers of "send_to_device" both skip the limit. For the rest, the 60th message
    // is still summed up and the 61st gives none, with the counter staying at 60.
    if (action != "send_to_device") {
        if (counter >= 60) return std::nullopt;
        ++counter;
    }
    // Stands in for absent members; it is a named object because data and response may refer to it
    // until the function returns.
    const json none = json::object();
    const json& data = m.is_object() && m.contains("data") ? m["data"] : none;
    const json& response = answer ? m["response"] : none;
    auto member = [](const json& j, const char* name) -> const json* {
        if (!j.is_object()) return nullptr;
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    const json* encrypted = member(data, "encrypted");
    const bool encrypt = encrypted && encrypted->is_boolean() && encrypted->get<bool>();

    std::string tail;
    if (action == "send_to_device" && !answer) {
        const json* messages = member(data, "messages");
        if (messages && messages->is_object()) {
            size_t devices = 0;
            // Devices are the inner keys: {"@a": {"D1": {}, "D2": {}}, "@b": {"D3": {}}} gives 3
            // devices for 2 users. A user whose value is no object still counts as a user.
            for (auto& [user, of_user] : messages->items())
                if (of_user.is_object()) devices += of_user.size();
            tail = ": устройств " + std::to_string(devices) + " у участников " + std::to_string(messages->size());
            if (encrypt) tail += ", шифровать";
        } else {
            // Without a "messages" object the request is taken as an arrived message, and only its
            // "encrypted" flag is told.
            tail = std::string(": пришло") + (encrypt ? " шифрованное" : " без шифрования");
        }
    } else if (action == "send_to_device" && member(response, "failures") &&
               member(response, "failures")->is_object()) {
        size_t failed = 0;
        for (auto& [user, list] : member(response, "failures")->items())
            if (list.is_array()) failed += list.size();
        tail = ": не дошло до устройств " + std::to_string(failed);
    } else if (action == "update_state" && !answer) {
        // The map sorts the types, so the list does not depend on the order of the items.
        std::map<std::string, size_t> types;
        size_t other_room = 0;
        const json* state = member(data, "state");
        if (state && state->is_array())
            for (auto& item : *state) {
                // Items without a usable type are counted under the empty name; one without a
                // room_id counts as another room's unless room is empty too.
                ++types[item.is_object() ? text_member(item, "type") : ""];
                if ((item.is_object() ? text_member(item, "room_id") : "") != room) ++other_room;
            }
        std::string list;
        for (auto& [type, n] : types) list += (list.empty() ? "" : ", ") + type + "×" + std::to_string(n);
        tail = ": " + list + "; из другого чата " + std::to_string(other_room);
    }
    if (answer) {
        if (const json* error = member(response, "error")) {
            const json* message = member(*error, "message");
            // An error without a message text still leaves its mark in the line, followed by
            // nothing.
            tail += " — ошибка: " +
                    first_characters(message && message->is_string() ? message->get<std::string>() : "", 200);
        }
    }
    return std::string(direction) + " " + action + (answer ? " (ответ)" : "") + tail;
}

std::optional<DockRect> parse_dock(std::string_view text) {
    const auto f = fields(text);
    // The first two fields must be present but are not read; fields past the sixth are ignored.
    if (f.size() < 6) return std::nullopt;
    DockRect r;
    r.x = decimal<int32_t>(f[2]).value_or(0);
    r.y = decimal<int32_t>(f[3]).value_or(0);
    r.w = decimal<uint32_t>(f[4]).value_or(680);
    r.h = decimal<uint32_t>(f[5]).value_or(640);
    // A size of zero becomes 1, while an unreadable one has already taken its default: "a b 10 -5
    // 0 x" gives x 10, y -5, w 1, h 640.
    if (r.w == 0) r.w = 1;
    if (r.h == 0) r.h = 1;
    return r;
}

}  // namespace win
