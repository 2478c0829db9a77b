// Media calls: bytes in and out of the authenticated media endpoints, and the server-clock HEAD.
#include "drelt/matrix/client.hpp"

namespace drelt::matrix {

namespace {

MxResult<std::string> content_uri_of(const http::HttpResponse& answer) {
    // Broken JSON gives a discarded value here and does not throw; read_answer then judges it, and
    // its error is passed on.
    auto body = api::json::parse(answer.body, nullptr, false);
    auto uri = api::read_answer<api::UploadResponse>(body);
    if (!uri) return fail(uri.error());
    return uri->content_uri;
}

// Takes the answer by value so that the body can be moved out without copying the media. A missing
// Content-Type header gives an empty type, which leaves the guess to the caller.
MediaBytes media_of(http::HttpResponse answer) {
    auto type = answer.header("content-type");
    return {std::move(answer.body), type ? std::string(*type) : std::string()};
}

// Holds what both upload forms share; the caller adds either bytes or a file path. The content
// type is set here, before exchange() adds the token, and an empty one falls back to the generic
// binary type.
http::HttpRequest upload_base(std::string content_type, http::ProgressFn progress) {
    http::HttpRequest base;
    base.headers.push_back(
        {"Content-Type", content_type.empty() ? "application/octet-stream" : content_type});
    base.upload_progress = std::move(progress);
    base.timeout = http::Millis(0);  // large files: only the connect time-out and cancellation apply
    return base;
}

}  // namespace

asio::awaitable<MxResult<std::string>> Client::upload_impl(std::string bytes, std::string content_type,
                                                           std::optional<std::string> filename,
                                                           http::ProgressFn progress) {
    auto base = upload_base(std::move(content_type), std::move(progress));
    // The bytes stay in base for the whole call and are copied for each attempt, so a large upload
    // needs room for at least two copies.
    base.body = std::move(bytes);
    auto answer = co_await exchange(api::upload_request(filename), std::move(base), CallOptions());
    if (!answer) co_return fail(std::move(answer.error()));
    co_return content_uri_of(*answer);
}

asio::awaitable<MxResult<std::string>> Client::upload_file_impl(std::filesystem::path file,
                                                                std::string content_type,
                                                                std::optional<std::string> filename,
                                                                http::ProgressFn progress) {
    auto base = upload_base(std::move(content_type), std::move(progress));
    // Only the path is copied for each attempt, which makes this form the lighter one for large
    // files.
    base.upload_file = std::move(file);
    // The temporary request lives until the whole co_await expression ends, which satisfies
    // exchange(), since that keeps only a reference to it.
    auto answer = co_await exchange(api::upload_request(filename), std::move(base), CallOptions());
    if (!answer) co_return fail(std::move(answer.error()));
    co_return content_uri_of(*answer);
}

asio::awaitable<MxResult<MediaBytes>> Client::download_impl(MxcUri uri, http::ProgressFn progress) {
    http::HttpRequest base;
    base.download_progress = std::move(progress);
    // Zero lifts the whole-request limit here too, as a large download may take longer than any
    // fixed time.
    base.timeout = http::Millis(0);
    auto answer = co_await exchange(api::download_request(uri), std::move(base), CallOptions());
    if (!answer) co_return fail(std::move(answer.error()));
    co_return media_of(std::move(answer.value()));
}

asio::awaitable<MxStatus> Client::download_to_file_impl(MxcUri uri, std::filesystem::path file,
                                                        http::ProgressFn progress) {
    http::HttpRequest base;
    base.download_progress = std::move(progress);
    // With a path set, the content is meant for the file, so the answer's body is ignored and only
    // success or failure is reported.
    base.download_file = std::move(file);
    base.timeout = http::Millis(0);
    auto answer = co_await exchange(api::download_request(uri), std::move(base), CallOptions());
    if (!answer) co_return fail(std::move(answer.error()));
    co_return MxStatus{};
}

asio::awaitable<MxResult<MediaBytes>> Client::thumbnail_impl(MxcUri uri, api::ThumbnailSpec spec) {
    // Unlike the full downloads, this sets no zero time-out, so thumbnails do not get the
    // unlimited time given to large files.
    const http::HttpRequest base;
    const CallOptions options;
    auto answer = co_await exchange(api::thumbnail_request(uri, spec), base, options);
    if (!answer) co_return fail(std::move(answer.error()));
    co_return media_of(std::move(answer.value()));
}

// Goes straight to the HTTP client and past exchange(): it needs no session, sends no token and
// does not retry on rate limits. The response is handed over as it is, so the caller has to look
// at the status and headers itself.
asio::awaitable<MxResult<http::HttpResponse>> Client::head_versions_impl(http::Millis timeout) {
    co_return co_await http_->head(config_.homeserver + "/_matrix/client/versions", timeout);
}

}  // namespace drelt::matrix
