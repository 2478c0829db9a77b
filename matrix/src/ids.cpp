/*
 * Checks Matrix identifiers and wraps accepted text in typed values. Each parse either fails with
 * the start of the input quoted in the error or keeps the accepted text; MxcUri stores its server
 * and media halves apart. User ids, aliases and room ids with a colon go through split_sigil_id,
 * which hands the server half to is_valid_server_name. The accessors of user ids and aliases cut
 * at the first colon without checking, relying on parse having found one.
 */
#include "drelt/matrix/ids.hpp"

#include <algorithm>
#include <cctype>

namespace drelt::matrix {
namespace {

// Counts the bytes of the whole id, sigil and server included.
constexpr size_t max_id_length = 255;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// ASCII only, whatever the process's locale.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Opaque parts and localparts: no blanks, no control characters, no colon. Non-ASCII bytes are let
// through because historical ids and aliases carry them.
bool is_opaque_char(char c) {
    // Made unsigned first: where char is signed, a non-ASCII byte would be negative and fail the
    // first comparison.
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != ':';
}

// Emptiness is tested separately because all_of is true for an empty range.
bool all_opaque(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_opaque_char);
}

bool valid_port(std::string_view port) {
    return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

bool valid_dns_name(std::string_view host) {
    return !host.empty() && host.size() <= 255 &&
           std::all_of(host.begin(), host.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.'; });
}

bool valid_ipv6_literal(std::string_view inner) {
    return inner.size() >= 2 && inner.size() <= 45 &&
           std::all_of(inner.begin(), inner.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

// Splits "sigil localpart : server" and checks both halves.
bool split_sigil_id(std::string_view text, char sigil, std::string_view& local, std::string_view& server) {
    if (text.size() < 2 || text.size() > max_id_length || text[0] != sigil) return false;
    // The first colon ends the localpart, so a port stays with the server: "@ann:example.org:8448"
    // splits into "ann" and "example.org:8448".
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    local = text.substr(1, colon - 1);
    server = text.substr(colon + 1);
    return all_opaque(local) && is_valid_server_name(server);
}

std::string quoted(std::string_view text) {
    // At most 80 bytes of the input go into the error; a longer input is cut there and marked with
    // an ellipsis.
    constexpr size_t limit = 80;
    std::string out = "\"" + std::string(text.substr(0, limit));
    if (text.size() > limit) out += "…";
    return out + "\"";
}

}  // namespace

bool is_valid_server_name(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    // The bracketed form is handled first because the colons inside an IPv6 literal would be taken
    // for the port separator below. "[::1]:8448" gives the literal "::1" and the rest ":8448".
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || !valid_ipv6_literal(text.substr(1, close - 1))) return false;
        auto rest = text.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1)));
    }
    // Without brackets the first colon must start the port, so a second colon fails valid_port as
    // a non-digit.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return valid_dns_name(text);
    return valid_dns_name(text.substr(0, colon)) && valid_port(text.substr(colon + 1));
}

MxResult<UserId> UserId::parse(std::string_view text) {
    std::string_view local, server;
    if (!split_sigil_id(text, '@', local, server))
        return fail(Error::invalid("not a Matrix user id: " + quoted(text)));
    return UserId(std::string(text));
}

std::string_view UserId::localpart() const {
    // In "@ann:example.org" the colon is at index 4, so the 3 characters from index 1 are
    // returned. The view points into text_ and must not outlive this id.
    std::string_view t = text_;
    return t.substr(1, t.find(':') - 1);
}

std::string_view UserId::server_name() const {
    std::string_view t = text_;
    return t.substr(t.find(':') + 1);
}

MxResult<RoomId> RoomId::parse(std::string_view text) {
    auto bad = [&] { return fail(Error::invalid("not a Matrix room id: " + quoted(text))); };
    // split_sigil_id repeats these tests, but an id without a colon never reaches it.
    if (text.size() < 2 || text.size() > max_id_length || text[0] != '!') return bad();
    auto colon = text.find(':');
    // A room id may have no server half; then everything after the '!' has to be opaque.
    if (colon == std::string_view::npos) {
        if (!all_opaque(text.substr(1))) return bad();
    } else {
        std::string_view local, server;
        if (!split_sigil_id(text, '!', local, server)) return bad();
    }
    return RoomId(std::string(text));
}

std::string_view RoomId::server_name() const {
    std::string_view t = text_;
    auto colon = t.find(':');
    // An id without a colon has no server to name, so callers must expect an empty view.
    return colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
}

MxResult<RoomAlias> RoomAlias::parse(std::string_view text) {
    std::string_view local, server;
    if (!split_sigil_id(text, '#', local, server))
        return fail(Error::invalid("not a Matrix room alias: " + quoted(text)));
    return RoomAlias(std::string(text));
}

std::string_view RoomAlias::localpart() const {
    std::string_view t = text_;
    return t.substr(1, t.find(':') - 1);
}

std::string_view RoomAlias::server_name() const {
    std::string_view t = text_;
    return t.substr(t.find(':') + 1);
}

// Colons are accepted anywhere after the '$' and no server name is checked, so one test covers
// both forms.
MxResult<EventId> EventId::parse(std::string_view text) {
    // Early room versions put a server after a colon; later ones are opaque hashes.
    bool ok = text.size() >= 2 && text.size() <= max_id_length && text[0] == '$' &&
              std::all_of(text.begin() + 1, text.end(), [](char c) { return is_opaque_char(c) || c == ':'; });
    if (!ok) return fail(Error::invalid("not a Matrix event id: " + quoted(text)));
    return EventId(std::string(text));
}

MxResult<MxcUri> MxcUri::parse(std::string_view text) {
    auto bad = [&] { return fail(Error::invalid("not a Matrix media address: " + quoted(text))); };
    constexpr std::string_view scheme = "mxc://";
    if (!text.starts_with(scheme)) return bad();
    auto rest = text.substr(scheme.size());
    // The server ends at the first slash. A later slash falls into the media part, where it is
    // refused.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return bad();
    auto server = rest.substr(0, slash);
    auto media = rest.substr(slash + 1);
    bool media_ok =
        !media.empty() && media.size() <= 255 &&
        std::all_of(media.begin(), media.end(), [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
    if (!is_valid_server_name(server) || !media_ok) return bad();
    return MxcUri(std::string(server), std::string(media));
}

}  // namespace drelt::matrix
