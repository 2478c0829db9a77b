#pragma once
// Received media to plain bytes: downloaded (in parts with progress when asked, else through the Matrix
// library's own download), decrypted, and let through only when the antivirus check does not refuse it.
// An error text that begins with "danger:" is the check's refusal; the rest is the threat's name.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/base/service_client.hpp"
#include "drelt/core/media/media.hpp"
#include "drelt/core/media/scan.hpp"

namespace drelt::core::lib {

// A received file is held whole in memory only up to this size; streamed to disk up to the second.
inline constexpr std::uint64_t max_media_bytes = 268'435'456;   // 256 MiB
inline constexpr std::uint64_t max_file_bytes = 4'294'967'296;  // 4 GiB
inline constexpr std::chrono::seconds parts_timeout{3600};

// What the fetch needs of the Matrix client library; the Matrix layer's client is adapted to it.
class MediaLibrary {
public:
    virtual ~MediaLibrary() = default;
    // The whole plain file from the library's local media cache (what download stored); none when absent.
    virtual Result<std::optional<std::string>, std::string> cached(const MediaSource& source) = 0;
    // The whole plain file through the library's own download (its cache in use; placeholders of the
    // send queue from its local store); decrypts encrypted sources itself.
    virtual boost::asio::awaitable<Result<std::string, std::string>> download(const MediaSource& source) = 0;
    // The same, streamed into the file.
    virtual boost::asio::awaitable<Status> download_to_file(const MediaSource& source,
                                                            const std::filesystem::path& into) = 0;
    // A 96 x 96 cropped, still thumbnail of a content address, its media cache in use.
    virtual boost::asio::awaitable<Result<std::string, std::string>> thumbnail(const ContentUri& uri) = 0;
    virtual std::string homeserver() const = 0;
    virtual std::optional<std::string> access_token() const = 0;
    // What carries the download address in parts: the Matrix client's own HTTP client, so the homeserver
    // is trusted exactly as the client trusts it. Null when the library has none.
    virtual std::shared_ptr<ServiceClient> parts_client() = 0;
};

using FetchProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct FetchContext {
    MediaLibrary* library = nullptr;       // null: nobody is signed in
    scan::Checker* checker = nullptr;      // null: the process's checker
    std::shared_ptr<ServiceClient> parts;  // null: the library's parts_client
};

boost::asio::awaitable<Result<std::string, std::string>> fetch_media(FetchContext ctx, MediaSource source,
                                                                     MediaOrigin origin, std::string label,
                                                                     FetchProgressFn progress = {});

// The same fetch for files to open or save: the plain file is streamed into `into` (0600), never held
// whole; on any failure, a refusal included, nothing is left at `into`.
boost::asio::awaitable<Status> fetch_media_to_file(FetchContext ctx, MediaSource source, MediaOrigin origin,
                                                   std::string label, std::filesystem::path into,
                                                   FetchProgressFn progress = {});
boost::asio::awaitable<Status> download_file_to(FetchContext ctx, nlohmann::json src, MediaOrigin origin,
                                                std::filesystem::path into, FetchProgressFn progress);
// Attachment decryption from file to file, the digest checked before anything is written (the Matrix
// layer's decryptor).
Status decrypt_attachment_file(const EncryptedFile& file, const std::filesystem::path& encrypted,
                               const std::filesystem::path& plain);

// The thin variants of the commands: the source as JSON, their own texts.
boost::asio::awaitable<Result<std::string, std::string>> download_file(FetchContext ctx, nlohmann::json src,
                                                                       MediaOrigin origin,
                                                                       FetchProgressFn progress);
boost::asio::awaitable<Result<std::string, std::string>> fetch_file(FetchContext ctx, nlohmann::json src,
                                                                    MediaOrigin origin);
boost::asio::awaitable<Result<std::string, std::string>> fetch_voice(FetchContext ctx, nlohmann::json src,
                                                                     MediaOrigin origin);

// A small avatar as an image data URL, without the antivirus check (it is only ever shown as a picture).
boost::asio::awaitable<Result<std::string, std::string>> avatar_data_url(MediaLibrary* library,
                                                                         std::string mxc);

// Matrix attachment encryption through the Matrix layer's decryptor: the SHA-256 of the encrypted bytes
// checked, then AES-256-CTR.
Result<std::string, std::string> decrypt_attachment(const EncryptedFile& file, std::string_view encrypted);

}  // namespace drelt::core::lib
