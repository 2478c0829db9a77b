// Media sources, content addresses and data URLs.
#include "drelt/core/media.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace drelt::core::lib {

using nlohmann::json;

namespace {

// Recognises media types from leading bytes, builds base64 data URLs, and decides where the bytes
// behind a message's media source are to be fetched from. Sources come in through
// parse_media_source, which accepts plain and encrypted forms without checking the address itself;
// fetch_road does that check and picks the local store or the server. The functions share no
// state, and bad input gives nullopt, false, a default type or an error result.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The size test comes first so that memcmp cannot read past a short buffer.
bool at(std::span<const std::uint8_t> b, std::size_t offset, std::string_view sig) {
    return b.size() >= offset + sig.size() && std::memcmp(b.data() + offset, sig.data(), sig.size()) == 0;
}

std::string data_url(const std::string& type, std::span<const std::uint8_t> bytes) {
    return "data:" + type + ";base64," + base64(bytes);
}

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks form only, one to five decimal digits, so 99999 passes as well as 8448.
bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes the text without its brackets and checks length and characters, not the grouping.
bool valid_ipv6_literal(std::string_view inner) {
    if (inner.size() < 2 || inner.size() > 45) return false;
    for (char c : inner)
        if (!hex_digit(c) && c != ':' && c != '.') return false;
    return true;
}

bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != '-' && c != '.') return false;
    return true;
}

std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// --- data URLs -----------------------------------------------------------------------------------------

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string image_type(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return "image/jpeg";
    if (at(b, 0, "\x89PNG")) return "image/png";
    if (at(b, 0, "GIF8")) return "image/gif";
    // The tag ends at byte 12, but at least 13 bytes are asked for, so a bare header falls through
    // to the JPEG default.
    if (b.size() >= 13 && at(b, 8, "WEBP")) return "image/webp";
    return "image/jpeg";
}

std::string audio_type(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return "audio/mp4";
    if (b.size() >= 9 && at(b, 4, "ftyp")) return "audio/mp4";
    if (at(b, 0, "OggS")) return "audio/ogg";
    if (at(b, 0, "RIFF")) return "audio/wav";
    if (at(b, 0, "fLaC")) return "audio/flac";
    if (at(b, 0, "ID3")) return "audio/mpeg";
    // An MPEG audio frame without an ID3 tag starts with eleven set bits: 0xFF, then a byte from
    // 0xE0 up, such as 0xFB. The size test at the top makes both reads valid.
    if (b[0] == 0xFF && b[1] >= 0xE0) return "audio/mpeg";
    return "audio/mp4";
}

std::string video_type(std::span<const std::uint8_t> b) {
    return at(b, 0, "\x1A\x45\xDF\xA3") ? "video/webm" : "video/mp4";
}

std::string image_data_url(std::span<const std::uint8_t> bytes) {
    return data_url(image_type(bytes), bytes);
}
std::string audio_data_url(std::span<const std::uint8_t> bytes) {
    return data_url(audio_type(bytes), bytes);
}
std::string video_data_url(std::span<const std::uint8_t> bytes) {
    return data_url(video_type(bytes), bytes);
}
std::string image_data_url(std::string_view bytes) {
    return image_data_url(as_bytes(bytes));
}
std::string audio_data_url(std::string_view bytes) {
    return audio_data_url(as_bytes(bytes));
}
std::string video_data_url(std::string_view bytes) {
    return video_data_url(as_bytes(bytes));
}

// --- content addresses ---------------------------------------------------------------------------------

bool valid_server_name(std::string_view name) {
    std::string_view host = name;
    std::string_view port;
    // Bracketed names are handled first because their colons would be taken for the port
    // separator. "[::1]:8448" splits into host "[::1]" and port "8448", and "::1" goes to the
    // literal check.
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        host = name.substr(0, close + 1);
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (!valid_port(port)) return false;
        }
        return valid_ipv6_literal(host.substr(1, host.size() - 2));
    }
    // Splits at the first colon, so a second one lands in the port and fails the digit check. A
    // colon with nothing after it fails too.
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        host = name.substr(0, colon);
        port = name.substr(colon + 1);
        if (!valid_port(port)) return false;
    }
    return valid_dns_name(host);
}

// This alphabet has no slash, dot or percent sign, so download_address can append a checked id to
// the path unescaped.
bool valid_media_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!ascii_alnum(c) && c != '_' && c != '-') return false;
    return true;
}

std::optional<ContentUri> parse_content_uri(std::string_view text) {
    constexpr std::string_view scheme = "mxc://";
    if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = text.substr(scheme.size());
    // The first slash ends the server name; a further one stays in the media id and is rejected
    // there.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view server = rest.substr(0, slash);
    std::string_view media = rest.substr(slash + 1);
    if (!valid_server_name(server) || !valid_media_id(media)) return std::nullopt;
    return ContentUri{std::string(server), std::string(media)};
}

// Joins the parts without checking them, so uri should come from parse_content_uri. Trailing
// slashes are cut to avoid a double slash before the path.
std::string download_address(std::string_view homeserver, const ContentUri& uri) {
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
    return std::string(homeserver) + "/_matrix/client/v1/media/download/" + uri.server + "/" + uri.media_id;
}

bool is_send_queue_placeholder(std::string_view uri) {
    return uri.substr(0, send_queue_prefix.size()) == send_queue_prefix;
}

// --- media sources -------------------------------------------------------------------------------------

std::optional<EncryptedFile> parse_encrypted_file(const json& file) {
    if (!file.is_object()) return std::nullopt;
    auto url = string_member(file, "url");
    auto iv = string_member(file, "iv");
    auto key = file.find("key");
    auto hashes = file.find("hashes");
    if (!url || !iv || key == file.end() || !key->is_object() || hashes == file.end() || !hashes->is_object())
        return std::nullopt;
    auto k = string_member(*key, "k");
    auto sha = string_member(*hashes, "sha256");
    if (!k || !sha) return std::nullopt;
    // The whole object is kept beside the four extracted strings, so its other members are not
    // lost.
    return EncryptedFile{*url, *k, *iv, *sha, file};
}

std::optional<MediaSource> parse_media_source(const json& src) {
    if (!src.is_object()) return std::nullopt;
    // The presence of "file" decides the form. If it is malformed the source is refused, with no
    // fall back to a plain "url" beside it.
    if (auto file = src.find("file"); file != src.end()) {
        auto encrypted = parse_encrypted_file(*file);
        if (!encrypted) return std::nullopt;
        // Braced initialisers run left to right, so url is copied before encrypted is moved from.
        MediaSource source{encrypted->url, std::move(encrypted)};
        return source;
    }
    auto url = string_member(src, "url");
    if (!url) return std::nullopt;
    return MediaSource{*url, std::nullopt};
}

Result<FetchRoad, std::string> fetch_road(const MediaSource& source, MediaOrigin origin) {
    // source.url also holds the address of an encrypted file, so both forms pass through these
    // checks.
    if (is_send_queue_placeholder(source.url)) {
        // Anyone can put such an address into a message; only the own echo's bytes are local and own.
        if (origin != MediaOrigin::own_echo)
            return fail(std::string("адрес очереди отправки в чужом сообщении"));
        return FetchRoad::local_store;
    }
    // The parsed parts are dropped here; parsing serves only as the grammar check.
    if (!parse_content_uri(source.url)) return fail(std::string("адрес медиа не по грамматике Matrix"));
    return FetchRoad::server;
}

}  // namespace drelt::core::lib
