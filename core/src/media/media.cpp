// Media sources, content addresses and data URLs.
#include "drelt/core/media/media.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/attachment.hpp"
#include "drelt/matrix/ids.hpp"

namespace drelt::core::lib {

using nlohmann::json;

namespace {

// Views the text's own storage without copying, so the span is good only as long as that text
// lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The size test comes first, so a buffer too short for the signature gives false instead of
// letting memcmp read past its end. Looking for "WEBP" at offset 8 needs at least 12 bytes.
bool at(std::span<const std::uint8_t> b, std::size_t offset, std::string_view sig) {
    return b.size() >= offset + sig.size() && std::memcmp(b.data() + offset, sig.data(), sig.size()) == 0;
}

std::string data_url(const std::string& type, std::span<const std::uint8_t> bytes) {
    return "data:" + type + ";base64," + base64(bytes);
}

constexpr auto& string_member = matrix::api::opt_string;

}  // namespace

// --- data URLs -----------------------------------------------------------------------------------------

std::string base64(std::span<const std::uint8_t> bytes) {
    // Base64 writes four characters for each started group of three bytes: 4 input bytes give 4 *
    // ((4 + 2) / 3) = 8 characters. The encoder also writes a closing NUL, which lands on the
    // string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // Empty input has nothing to encode and ends as an empty string, so the data URL then stops
    // right after "base64,".
    if (bytes.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    // The count returned by the encoder leaves out the closing NUL, so the string ends at the last
    // base64 character.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Decides by the leading bytes alone. Input that is too short or unknown is called JPEG, so
// callers get a usable type for any bytes and no error to handle.
std::string image_type(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return "image/jpeg";
    if (at(b, 0, "\x89PNG")) return "image/png";
    if (at(b, 0, "GIF8")) return "image/gif";
    // In a RIFF container the form name stands at offset 8, after the "RIFF" tag and a four-byte
    // length. A 12-byte buffer holds the name but nothing after it, and falls through to JPEG.
    if (b.size() >= 13 && at(b, 8, "WEBP")) return "image/webp";
    return "image/jpeg";
}

std::string audio_type(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return "audio/mp4";
    // In MP4 files a four-byte box length comes before "ftyp", hence offset 4.
    if (b.size() >= 9 && at(b, 4, "ftyp")) return "audio/mp4";
    if (at(b, 0, "OggS")) return "audio/ogg";
    if (at(b, 0, "RIFF")) return "audio/wav";
    if (at(b, 0, "fLaC")) return "audio/flac";
    if (at(b, 0, "ID3")) return "audio/mpeg";
    // An MPEG frame without an ID3 tag starts with eleven set bits: all of the first byte and the
    // top three of the second. FF FB passes, while FF D8 does not, as D8 is below E0. Reading b[1]
    // relies on the size test at the top.
    if (b[0] == 0xFF && b[1] >= 0xE0) return "audio/mpeg";
    return "audio/mp4";
}

// The four bytes are the EBML header that WebM files open with. Everything else, empty input
// included, is called MP4.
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

std::optional<ContentUri> parse_content_uri(std::string_view text) {
    auto uri = matrix::MxcUri::parse(text);
    if (!uri) return std::nullopt;
    return ContentUri{uri->server_name(), uri->media_id()};
}

// Trailing slashes of the homeserver are dropped so the path does not begin with a double one. The
// server and media id go in as they are, with no escaping, so the uri should come from
// parse_content_uri.
std::string download_address(std::string_view homeserver, const ContentUri& uri) {
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
    return std::string(homeserver) + "/_matrix/client/v1/media/download/" + uri.server + "/" + uri.media_id;
}

bool is_send_queue_placeholder(std::string_view uri) {
    // substr cuts its count to what is there, so an address shorter than the prefix simply
    // compares unequal.
    return uri.substr(0, send_queue_prefix.size()) == send_queue_prefix;
}

// --- media sources -------------------------------------------------------------------------------------

std::optional<EncryptedFile> parse_encrypted_file(const json& file) {
    if (!file.is_object()) return std::nullopt;
    auto url = string_member(file, "url");
    auto iv = string_member(file, "iv");
    auto key = file.find("key");
    auto hashes = file.find("hashes");
    // The end() tests stand before the is_object() calls because an iterator at the end must not
    // be dereferenced.
    if (!url || !iv || key == file.end() || !key->is_object() || hashes == file.end() || !hashes->is_object())
        return std::nullopt;
    auto k = string_member(*key, "k");
    auto sha = string_member(*hashes, "sha256");
    if (!k || !sha) return std::nullopt;
    // The whole JSON object is kept beside the four fields: decryption and verdict_key both work
    // from raw, not from the fields.
    return EncryptedFile{*url, *k, *iv, *sha, file};
}

// Verdicts on encrypted files are filed under a name made from the file's JSON, and verdicts on
// plain ones under the address. The lookup and the check in verdict_step must use the same key, or
// a stored verdict would not be found again.
std::string MediaSource::verdict_key() const {
    return encrypted ? matrix::crypto::encrypted_file_name(encrypted->raw) : url;
}

std::optional<MediaSource> parse_media_source(const json& src) {
    if (!src.is_object()) return std::nullopt;
    // The presence of "file" settles the matter: if it is malformed the source is refused, even
    // when a "url" stands next to it. Otherwise an encrypted file could be fetched as a plain one.
    if (auto file = src.find("file"); file != src.end()) {
        auto encrypted = parse_encrypted_file(*file);
        if (!encrypted) return std::nullopt;
        // Braced initialisers are evaluated left to right, so the address is copied before the
        // object that holds it is moved from.
        MediaSource source{encrypted->url, std::move(encrypted)};
        return source;
    }
    auto url = string_member(src, "url");
    if (!url) return std::nullopt;
    return MediaSource{*url, std::nullopt};
}

// Chooses where the bytes may come from, before any request is made. Placeholder addresses lead to
// the local store for the own echo and to an error for any other origin; the rest must parse as
// content addresses to reach the server.
Result<FetchRoad, std::string> fetch_road(const MediaSource& source, MediaOrigin origin) {
    if (is_send_queue_placeholder(source.url)) {
        // Anyone can put such an address into a message; only the own echo's bytes are local and own.
        if (origin != MediaOrigin::own_echo)
            return fail(std::string("адрес очереди отправки в чужом сообщении"));
        return FetchRoad::local_store;
    }
    if (!parse_content_uri(source.url)) return fail(std::string("адрес медиа не по грамматике Matrix"));
    return FetchRoad::server;
}

}  // namespace drelt::core::lib
