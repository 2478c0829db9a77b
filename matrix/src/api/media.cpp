/*
 * Describes the media calls: the server's upload limit, uploads, downloads and thumbnails. An mxc
 * URI is split into server name and media id, which become separate path segments. Optional
 * settings turn into query parameters only when given.
 */
#include "drelt/matrix/api/media.hpp"

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::api {

namespace {
const char* const media_v1 = "/_matrix/client/v1/media";
}

void from_json(const json& j, MediaConfig& c) {
    // The dots belong to one flat key; this is no nested path. Unset means the server named no
    // limit, or none that is an integer.
    c.upload_size = opt_int(j, "m.upload.size");
}

void to_json(json& j, const MediaConfig& c) {
    j = json::object();
    if (c.upload_size) j["m.upload.size"] = *c.upload_size;
}

ApiRequest GetMediaConfig::request() const {
    return {.method = "GET", .path = path(media_v1, "/config")};
}

void from_json(const json& j, UploadResponse& r) {
    r.content_uri = required_string(j, "content_uri");
}

// Sets no body: the file's bytes and their content type have to be added by the caller.
ApiRequest upload_request(const std::optional<std::string>& filename) {
    ApiRequest r{.method = "POST", .path = "/_matrix/media/v3/upload"};
    if (filename) r.query.emplace_back("filename", *filename);
    return r;
}

ApiRequest download_request(const MxcUri& uri, std::optional<int64_t> timeout_ms) {
    ApiRequest r{.method = "GET",
                 .path = path(media_v1, "/download/", seg(uri.server_name()), "/", seg(uri.media_id()))};
    if (timeout_ms) r.query.emplace_back("timeout_ms", std::to_string(*timeout_ms));
    return r;
}

ApiRequest thumbnail_request(const MxcUri& uri, const ThumbnailSpec& spec) {
    ApiRequest r{.method = "GET",
                 .path = path(media_v1, "/thumbnail/", seg(uri.server_name()), "/", seg(uri.media_id()))};
    // Assigns the whole query, so anything optional has to be appended after it. Query values are
    // text: a width of 96 is sent as "96".
    r.query = {{"width", std::to_string(spec.width)},
               {"height", std::to_string(spec.height)},
               {"method", spec.method}};
    if (spec.animated) r.query.emplace_back("animated", "true");
    return r;
}

}  // namespace drelt::matrix::api
