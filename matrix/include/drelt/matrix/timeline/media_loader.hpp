#pragma once
// Whole media files by their source ({"url": mxc} or {"file": EncryptedFile}; "file" wins), through
// the media cache, which is kept under a size bound; encrypted files are decrypted with their hash
// checked. Placeholders of queued attachments are served only for the own local echo that holds them.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "drelt/matrix/client.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/timeline/hooks.hpp"

namespace drelt::matrix::timeline {

struct MediaSettings {
    std::int64_t max_cache_bytes =
        512ll * 1024 * 1024;               // ordinary entries; pinned ones do not count against it
    std::function<std::int64_t()> now_ms;  // the cache's clock; wall time when empty
};

struct FetchOptions {
    http::ProgressFn progress;  // bytes received; none for a cached file
    bool own_echo = false;      // the source comes from an own local echo
};

class MediaLoader {
public:
    MediaLoader(std::shared_ptr<Client> client, store::Store& store,
                std::shared_ptr<AttachmentDecryptor> decryptor, MediaSettings settings = {});

    boost::asio::awaitable<MxResult<std::string>> fetch(nlohmann::json source, FetchOptions options = {});
    // A 96 x 96 cropped, not animated thumbnail.
    boost::asio::awaitable<MxResult<std::string>> thumbnail(std::string mxc);

private:
    std::int64_t now() const;
    void keep(const std::string& key, const std::string& bytes);

    std::shared_ptr<Client> client_;
    store::Store& store_;
    std::shared_ptr<AttachmentDecryptor> decryptor_;
    MediaSettings settings_;
};

}  // namespace drelt::matrix::timeline
