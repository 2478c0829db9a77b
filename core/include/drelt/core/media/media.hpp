#pragma once
// Received media as the front end hands it back: media sources, their content addresses checked against
// the Matrix grammar, the verdict key, and the data URLs that carry bytes to the page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drelt/platform/result.hpp"

namespace drelt::core::lib {

// --- data URLs ---------------------------------------------------------------------------------------
// "data:" + a type sniffed from the leading bytes + ";base64," + standard Base64 with padding.
std::string image_data_url(std::span<const std::uint8_t> bytes);
std::string audio_data_url(std::span<const std::uint8_t> bytes);
std::string video_data_url(std::span<const std::uint8_t> bytes);
std::string image_data_url(std::string_view bytes);
std::string audio_data_url(std::string_view bytes);
std::string video_data_url(std::string_view bytes);

std::string image_type(std::span<const std::uint8_t> bytes);
std::string audio_type(std::span<const std::uint8_t> bytes);
std::string video_type(std::span<const std::uint8_t> bytes);
std::string base64(std::span<const std::uint8_t> bytes);

// --- content addresses ---------------------------------------------------------------------------------
// "mxc://" server-name "/" media-id, by the Matrix layer's grammar (matrix::MxcUri): nothing else may shape
// a request.
struct ContentUri {
    std::string server;
    std::string media_id;
};
std::optional<ContentUri> parse_content_uri(std::string_view text);

// The authenticated download address of a checked content address; the homeserver's trailing "/" goes.
std::string download_address(std::string_view homeserver, const ContentUri& uri);

inline constexpr std::string_view send_queue_prefix = "mxc://send-queue.localhost/";
bool is_send_queue_placeholder(std::string_view uri);

// --- media sources -------------------------------------------------------------------------------------
// The keys of an encrypted file that the attachment decryptor needs.
struct EncryptedFile {
    std::string url;
    std::string key;     // the JWK's "k": unpadded URL-safe Base64 of 32 bytes
    std::string iv;      // unpadded Base64 of 16 bytes
    std::string sha256;  // unpadded Base64 of the encrypted data's digest
    nlohmann::json raw;  // the object as it came
};

struct MediaSource {
    std::string url;                         // the content address of plain media, or of the file
    std::optional<EncryptedFile> encrypted;  // "file" wins over "url"
    // What names the bytes the user gets, for their verdict and their cache entry: the plain address, or for
    // an encrypted file its address with a digest of its key, IV and hash (the same upload named with another
    // key is another file). Verdicts and cache entries kept under an encrypted file's bare address are
    // never found again, so such a file counts as not yet checked.
    std::string verdict_key() const;
};

// A JSON object with "url" (plain) or "file" (encrypted; it wins when both are there). Anything else,
// an encrypted file without its key, iv or digest included, is no media source.
std::optional<MediaSource> parse_media_source(const nlohmann::json& src);
// An encrypted-file object on its own (article pictures).
std::optional<EncryptedFile> parse_encrypted_file(const nlohmann::json& file);

// Where a fetch's source came from. Only the user's own local echo may name a send-queue placeholder:
// its bytes come from the local store and are the user's own, so they skip the check.
enum class MediaOrigin { own_echo, received };

// What a fetch may do with a source before any request: fails with the journal cause when the address
// is not one the fetch may use (a placeholder from a received message, or outside the grammar).
enum class FetchRoad { local_store, server };
Result<FetchRoad, std::string> fetch_road(const MediaSource& source, MediaOrigin origin);

}  // namespace drelt::core::lib
