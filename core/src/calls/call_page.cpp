// The call page's widget id, the options its address carries beyond the widget settings, and the words
// that describe a call in the journal.
#include <cstdio>

#include "drelt/core/calls/call.hpp"
#include "drelt/platform/random.hpp"

namespace drelt::core::call {

// Makes the random widget id, rewrites the options in the call page's address, and picks the words
// for a call's intent and its journal line. random_id draws 16 bytes and formats them here as a
// version 4 UUID. set_widget_options works on an already composed address and touches only what
// follows the '#'. The intent from call_intent reaches it inside that address, where a group
// call's intent is turned into its voice form.
std::string uuid_text(const std::uint8_t (&raw)[16]) {
    std::uint8_t b[16];
    std::copy(std::begin(raw), std::end(raw), b);
    // Six bits are fixed and the other 122 stay random: 0xAB in byte 6 becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0x0F];
    }
    return out;
}

Result<std::string, std::string> random_id() {
    auto bytes = platform::random_bytes(16);
    if (!bytes) return fail(std::move(bytes.error()));
    std::uint8_t raw[16];
    std::copy_n(bytes->begin(), 16, raw);
    return uuid_text(raw);
}

namespace {

struct Pair {
    std::string key, value;
};

// Overwrites the first pair with this key in place, so the order of options holds; a new key goes
// to the end. Later duplicates of the key are left alone.
void set_pair(std::vector<Pair>& pairs, std::string_view key, std::string value) {
    for (auto& p : pairs)
        if (p.key == key) {
            p.value = std::move(value);
            return;
        }
    pairs.push_back({std::string(key), std::move(value)});
}

}  // namespace

void set_widget_options(std::string& address, bool dm) {
    const auto hash = address.find('#');
    std::string_view fragment = hash == std::string::npos ? std::string_view() : std::string_view(address).substr(hash + 1);
    while (!fragment.empty() && fragment.front() == '?') fragment.remove_prefix(1);

    // These views point into address, so address may not change until the new fragment is built.
    // The pairs own copies.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at <= fragment.size();) {
        const auto amp = fragment.find('&', at);
        const auto end = amp == std::string_view::npos ? fragment.size() : amp;
        // Empty pieces are dropped: "a&&b" gives a and b.
        if (end > at) pieces.push_back(fragment.substr(at, end - at));
        at = end + 1;
    }
    std::vector<Pair> pairs;
    for (auto piece : pieces) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.push_back({std::string(piece), ""});
        else
            pairs.push_back({std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    }

    if (dm) {
        set_pair(pairs, "header", "none");
        set_pair(pairs, "sendNotificationType", "ring");
    } else {
        // Only the first intent option counts, and a value other than these two passes unchanged.
        for (auto piece : pieces) {
            if (!piece.starts_with("intent=")) continue;
            const auto value = piece.substr(7);
            if (value == "start_call") set_pair(pairs, "intent", "start_call_voice");
            if (value == "join_existing") set_pair(pairs, "intent", "join_existing_voice");
            break;
        }
        set_pair(pairs, "header", "none");
        set_pair(pairs, "sendNotificationType", "notification");
    }

    std::string out = "?";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        out += pairs[i].key;
        // An empty value is written as the bare key, so "a=" comes out as "a".
        if (!pairs[i].value.empty()) out += "=" + pairs[i].value;
    }
    // For a group, "page#?intent=start_call&x=1" becomes
    // "page#?intent=start_call_voice&x=1&header=none&sendNotificationType=notification".
    address = (hash == std::string::npos ? address : address.substr(0, hash)) + "#" + out;
}

std::string describe_call(bool dm, bool joining, bool video) {
    std::string out = joining ? "вход" : "начало";
    out += dm ? " личный" : " группа";
    if (dm) out += video ? ", видео" : ", голос";
    return out;
}

// Video matters only in a direct chat; a group gets the plain intent, which set_widget_options
// later makes a voice one.
std::string call_intent(bool dm, bool running, bool video) {
    if (!dm) return running ? "join_existing" : "start_call";
    if (running) return video ? "join_existing_dm" : "join_existing_dm_voice";
    return video ? "start_call_dm" : "start_call_dm_voice";
}

}  // namespace drelt::core::call
