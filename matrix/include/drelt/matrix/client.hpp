#pragma once
// The Matrix client: one homeserver, one HTTP client (its TLS trust and time-outs), the session, and
// the broadcast of session changes that every request feeds. Endpoint records (api/) go out through
// send(); the calls whose bodies are not JSON, or that change the session, are methods of their own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drelt/matrix/api/auth.hpp"
#include "drelt/matrix/api/media.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/error.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/session.hpp"

namespace drelt::matrix {

// Waiting out M_LIMIT_EXCEEDED: off unless asked for.
struct RetryPolicy {
    int max_retries = 0;
    http::Millis default_wait{2'000};  // when the server names no time
    http::Millis max_wait{60'000};     // a longer wait is not waited for: the error is answered
};

struct ClientConfig {
    std::string homeserver;  // "https://host:port"
    http::HttpSettings http;
    RetryPolicy rate_limit;
};

struct CallOptions {
    std::optional<RetryPolicy> rate_limit;  // overrides the client's
};

struct MediaBytes {
    std::string bytes;
    std::string content_type;
};

struct DeleteDevicesOutcome {
    bool password_asked = false;  // false when the server deleted without asking
};
// Which of the two requests failed: the first (no challenge with a session came back, or no answer) or
// the one that carried the password.
struct DeleteDevicesFailure {
    Error error;
    bool password_sent = false;
};

// With GCC 12, never brace-initialise an aggregate (an endpoint record, an HttpRequest) inside a
// co_await expression: the compiler destroys such temporaries twice. Name the record first:
//     api::GetState get{room, "m.room.name", ""};
//     auto name = co_await client->send(get);
class Client : public std::enable_shared_from_this<Client> {
public:
    static MxResult<std::shared_ptr<Client>> create(asio::any_io_executor executor, ClientConfig config);
    // A client that holds a stored session; nothing is sent.
    static MxResult<std::shared_ptr<Client>> restore(asio::any_io_executor executor, ClientConfig config,
                                                     Session session);
    ~Client();

    const std::string& homeserver() const { return config_.homeserver; }
    std::shared_ptr<http::HttpClient> http() const { return http_; }

    std::optional<Session> session() const;
    void set_session(Session session);
    std::optional<UserId> user_id() const;
    // The server part of the own user id; empty before sign-in.
    std::string server_name() const;

    // Subscribe before the first request whose changes matter (e.g. before sync starts).
    SessionChanges::Receiver subscribe_session_changes() { return changes_.subscribe(); }
    // Ends the broadcast (receivers get Closed). Also done when the client is destroyed.
    void close();

    // Every call holds the client from the moment it is made until it ends, also when the caller
    // drops its own reference before the call has started.

    // Any endpoint record of api/: its request goes out with the access token, its answer is read.
    template <typename Endpoint>
    asio::awaitable<MxResult<typename Endpoint::Response>> send(Endpoint endpoint, CallOptions options = {}) {
        return keep(shared_from_this(), send_impl(std::move(endpoint), options));
    }

    // A raw JSON request against the homeserver; a 2xx answer's JSON (an empty body reads as {}).
    asio::awaitable<MxResult<api::json>> call(api::ApiRequest request, CallOptions options = {}) {
        return keep(shared_from_this(), call_impl(std::move(request), options));
    }

    // Signing in stores the new session in the client.
    asio::awaitable<MxResult<api::LoginResponse>> login_password(std::string user, std::string password,
                                                                 std::string device_display_name,
                                                                 bool refresh_token = false) {
        return keep(shared_from_this(), login_password_impl(std::move(user), std::move(password),
                                                            std::move(device_display_name), refresh_token));
    }
    asio::awaitable<MxResult<api::LoginResponse>> login_token(std::string token,
                                                              std::string device_display_name) {
        return keep(shared_from_this(), login_token_impl(std::move(token), std::move(device_display_name)));
    }
    // Ends the session on the server; the client holds none afterwards, also when the token was already dead.
    asio::awaitable<MxStatus> logout() { return keep(shared_from_this(), logout_impl()); }
    // Asks once without auth to learn the session, then answers with the password stage.
    asio::awaitable<Result<DeleteDevicesOutcome, DeleteDevicesFailure>> delete_devices(
        std::vector<std::string> devices, std::string password) {
        return keep(shared_from_this(), delete_devices_impl(std::move(devices), std::move(password)));
    }

    asio::awaitable<MxResult<std::string>> upload(std::string bytes, std::string content_type,
                                                  std::optional<std::string> filename = {},
                                                  http::ProgressFn progress = {}) {
        return keep(shared_from_this(), upload_impl(std::move(bytes), std::move(content_type),
                                                    std::move(filename), std::move(progress)));
    }
    asio::awaitable<MxResult<std::string>> upload_file(std::filesystem::path file, std::string content_type,
                                                       std::optional<std::string> filename = {},
                                                       http::ProgressFn progress = {}) {
        return keep(shared_from_this(), upload_file_impl(std::move(file), std::move(content_type),
                                                         std::move(filename), std::move(progress)));
    }
    asio::awaitable<MxResult<MediaBytes>> download(MxcUri uri, http::ProgressFn progress = {}) {
        return keep(shared_from_this(), download_impl(std::move(uri), std::move(progress)));
    }
    asio::awaitable<MxStatus> download_to_file(MxcUri uri, std::filesystem::path file,
                                               http::ProgressFn progress = {}) {
        return keep(shared_from_this(),
                    download_to_file_impl(std::move(uri), std::move(file), std::move(progress)));
    }
    asio::awaitable<MxResult<MediaBytes>> thumbnail(MxcUri uri, api::ThumbnailSpec spec = {}) {
        return keep(shared_from_this(), thumbnail_impl(std::move(uri), std::move(spec)));
    }

    // HEAD of /_matrix/client/versions without a token: the headers of any status, for the server's Date.
    asio::awaitable<MxResult<http::HttpResponse>> head_versions(http::Millis timeout = http::Millis(3'000)) {
        return keep(shared_from_this(), head_versions_impl(timeout));
    }

private:
    // The wrapped call starts only when awaited; the wrapper's frame holds the client from creation on.
    template <typename T>
    static asio::awaitable<T> keep([[maybe_unused]] std::shared_ptr<Client> self, asio::awaitable<T> call) {
        co_return co_await std::move(call);
    }

    template <typename Endpoint>
    asio::awaitable<MxResult<typename Endpoint::Response>> send_impl(Endpoint endpoint, CallOptions options) {
        auto body = co_await call_impl(endpoint.request(), options);
        if (!body) co_return fail(std::move(body.error()));
        co_return api::read_answer<typename Endpoint::Response>(*body);
    }
    asio::awaitable<MxResult<api::json>> call_impl(api::ApiRequest request, CallOptions options);
    asio::awaitable<MxResult<api::LoginResponse>> login_password_impl(std::string user, std::string password,
                                                                      std::string device_display_name,
                                                                      bool refresh_token);
    asio::awaitable<MxResult<api::LoginResponse>> login_token_impl(std::string token,
                                                                   std::string device_display_name);
    asio::awaitable<MxStatus> logout_impl();
    asio::awaitable<Result<DeleteDevicesOutcome, DeleteDevicesFailure>> delete_devices_impl(std::vector<std::string> devices,
                                                                        std::string password);
    asio::awaitable<MxResult<std::string>> upload_impl(std::string bytes, std::string content_type,
                                                       std::optional<std::string> filename,
                                                       http::ProgressFn progress);
    asio::awaitable<MxResult<std::string>> upload_file_impl(std::filesystem::path file,
                                                            std::string content_type,
                                                            std::optional<std::string> filename,
                                                            http::ProgressFn progress);
    asio::awaitable<MxResult<MediaBytes>> download_impl(MxcUri uri, http::ProgressFn progress);
    asio::awaitable<MxStatus> download_to_file_impl(MxcUri uri, std::filesystem::path file,
                                                    http::ProgressFn progress);
    asio::awaitable<MxResult<MediaBytes>> thumbnail_impl(MxcUri uri, api::ThumbnailSpec spec);
    asio::awaitable<MxResult<http::HttpResponse>> head_versions_impl(http::Millis timeout);

    Client(ClientConfig config, std::shared_ptr<http::HttpClient> http);

    // Sends with the token, feeds the session broadcast, waits out rate limits; a 2xx answer or the error.
    asio::awaitable<MxResult<http::HttpResponse>> exchange(const api::ApiRequest& request,
                                                           http::HttpRequest base, CallOptions options);
    asio::awaitable<bool> refresh_tokens(const std::string& refused_token);
    std::optional<std::string> access_token() const;

    ClientConfig config_;
    std::shared_ptr<http::HttpClient> http_;
    mutable std::mutex mutex_;
    std::optional<Session> session_;
    SessionChanges changes_;
};

}  // namespace drelt::matrix
