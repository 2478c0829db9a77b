#pragma once
// Authenticated media: the config, and the addresses of upload, download and thumbnails. The bodies
// are bytes, not JSON, so the client sends these itself (Client::upload, download, thumbnail).
#include <optional>
#include <string>

#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/ids.hpp"

namespace drelt::matrix::api {

struct MediaConfig {
    std::optional<int64_t> upload_size;  // "m.upload.size"
};
void from_json(const json& j, MediaConfig& c);
void to_json(json& j, const MediaConfig& c);

struct GetMediaConfig {
    using Response = MediaConfig;
    ApiRequest request() const;
};

struct UploadResponse {
    std::string content_uri;
};
void from_json(const json& j, UploadResponse& r);

// Uploads stay on the media API; the authenticated client/v1 family has no upload of its own.
ApiRequest upload_request(const std::optional<std::string>& filename);
ApiRequest download_request(const MxcUri& uri, std::optional<int64_t> timeout_ms = {});

struct ThumbnailSpec {
    int64_t width = 96;
    int64_t height = 96;
    std::string method = "crop";  // "crop" or "scale"
    bool animated = false;
};
ApiRequest thumbnail_request(const MxcUri& uri, const ThumbnailSpec& spec);

}  // namespace drelt::matrix::api
