#pragma once
// The Matrix layer's client as the media fetch's library: whole files streamed to disk under a size limit
// (encrypted ones decrypted only after their digest checked), kept in the store's size-bounded media cache,
// and the user's own queued attachments read from the local store.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "drelt/core/media/media_fetch.hpp"

namespace drelt::core {
class Core;
class MatrixAccount;
}  // namespace drelt::core

namespace drelt::core::lib {

struct MediaLibrarySettings {
    std::uint64_t keep_up_to = 33'554'432;         // larger files are not kept in the media cache (32 MiB)
    std::int64_t cache_bytes = 536'870'912;        // the media cache as a whole (512 MiB)
    std::filesystem::path scratch;                 // downloads land here first; empty: cache/media of the data folder
};

class MatrixMediaLibrary final : public MediaLibrary {
public:
    explicit MatrixMediaLibrary(std::shared_ptr<MatrixAccount> account, MediaLibrarySettings settings = {});

    Result<std::optional<std::string>, std::string> cached(const MediaSource& source) override;
    boost::asio::awaitable<Result<std::string, std::string>> download(const MediaSource& source) override;
    boost::asio::awaitable<Status> download_to_file(const MediaSource& source,
                                                    const std::filesystem::path& into) override;
    boost::asio::awaitable<Result<std::string, std::string>> thumbnail(const ContentUri& uri) override;
    std::string homeserver() const override;
    std::optional<std::string> access_token() const override;
    std::shared_ptr<ServiceClient> parts_client() override;

private:
    // The plain file into `into` (0600), from the cache or the server; nothing is left there on failure.
    boost::asio::awaitable<Status> fetch_into(const MediaSource& source, const std::filesystem::path& into,
                                              std::uint64_t limit);
    std::filesystem::path scratch_file() const;
    void keep(const MediaSource& source, const std::filesystem::path& plain);

    std::shared_ptr<MatrixAccount> account_;
    MediaLibrarySettings settings_;
};

// A fetch context over the signed-in client; its library is null when nobody is signed in.
struct MediaUse {
    std::shared_ptr<MediaLibrary> library;
    FetchContext ctx;
};
boost::asio::awaitable<MediaUse> media_use(std::shared_ptr<Core> core);

// A member's photo of the open chat as an image data URL, from the member record the local store holds;
// none for a member without a photo or someone not in the chat; "Чат не открыт." without an open chat.
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> face(std::shared_ptr<Core> core,
                                                                             std::string user);

// A send-queue placeholder counts as the user's own only while an own local echo of the open chat holds
// it; every other source is received media.
boost::asio::awaitable<MediaOrigin> media_origin(std::shared_ptr<Core> core, const nlohmann::json& src);

}  // namespace drelt::core::lib
