#pragma once
// HTTP(S) on libcurl's multi interface, driven by the Asio run time: each request is a coroutine to
// co_await. One HttpClient keeps one connection pool (HTTP/2 where the server offers it) and one TLS trust.
// Redirects are never followed: a 3xx is an answer like any other, so a request and its headers (a token)
// reach only the address it was made for.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/error.hpp"

namespace drelt::matrix::http {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

// Which certificate authorities a connection trusts. The system roots are OpenSSL's default locations
// (SSL_CERT_FILE and SSL_CERT_DIR when set, else the system bundle).
struct TlsTrust {
    enum class Roots { GivenOnly, SystemAndGiven };
    Roots roots = Roots::SystemAndGiven;
    std::vector<std::string> pem;  // PEM texts, each with one or more certificates

    static TlsTrust exactly(std::vector<std::string> pem) { return {Roots::GivenOnly, std::move(pem)}; }
    static TlsTrust system_and(std::vector<std::string> pem = {}) {
        return {Roots::SystemAndGiven, std::move(pem)};
    }
};

// The transport error of an answer whose body (announced or received) is over the request's max_body.
inline constexpr const char* too_large_text = "the answer is larger than allowed";

struct HttpSettings {
    TlsTrust trust;
    Millis connect_timeout{10'000};
    Millis request_timeout{60'000};    // the whole request; 0 means none
    std::string user_agent = "drelt";  // empty: no User-Agent header
    bool https_only = false;           // refuse plain HTTP
};

struct Header {
    std::string name;  // lower case in answers
    std::string value;
};

struct Progress {
    uint64_t done = 0;
    uint64_t total = 0;  // 0 while unknown
};
// Called on the HTTP client's own strand: keep it short and do not block.
using ProgressFn = std::function<void(Progress)>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    std::filesystem::path upload_file;    // when set, the body is streamed from this file instead
    std::filesystem::path download_file;  // when set, a 2xx body is streamed into this file (0600, never
                                          // through a symbolic link)
    std::optional<Millis> timeout;        // overrides the client's whole-request time-out
    std::optional<Millis> connect_timeout;
    ProgressFn upload_progress;
    ProgressFn download_progress;
    uint64_t max_body = 0;    // refuse answers larger than this (0: no limit)
    uint64_t keep_first = 0;  // read no more than this of the body and end there as if it were whole (0: all)
    bool decompress = false;  // offer gzip/deflate/br and decode the answer
    bool secret = false;      // the body carries a password: wiped when the transfer is done with it
};

struct HttpResponse {
    long status = 0;
    std::vector<Header> headers;
    std::string body;       // empty when streamed to a file
    long http_version = 0;  // 11 for HTTP/1.1, 2 for HTTP/2

    // The last header of that name (case-insensitive), if present.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpStats {
    uint64_t connections_opened = 0;
    uint64_t requests_completed = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Fails when a certificate of the trust does not read.
    static MxResult<std::shared_ptr<HttpClient>> create(asio::any_io_executor executor,
                                                        HttpSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any HTTP status is an answer; only a failed transfer is an error. Cancel it through the awaiting
    // coroutine's cancellation slot; it then ends with ErrorKind::Cancelled. The call holds the client
    // until the transfer ends.
    asio::awaitable<MxResult<HttpResponse>> perform(HttpRequest request);

    // A HEAD request; the headers of any status (a 404 too) are the answer.
    asio::awaitable<MxResult<HttpResponse>> head(std::string url, std::optional<Millis> timeout = {});

    const HttpSettings& settings() const { return settings_; }
    asio::any_io_executor executor() const;
    HttpStats stats() const;

    struct Impl;

private:
    HttpClient(HttpSettings settings, std::shared_ptr<Impl> impl);
    static asio::awaitable<MxResult<HttpResponse>> transfer(std::shared_ptr<HttpClient> self,
                                                            HttpRequest request);
    HttpSettings settings_;
    std::shared_ptr<Impl> impl_;
};

// Percent-encodes everything but RFC 3986's unreserved characters: safe for one path segment or a query
// value.
std::string url_encode(std::string_view text);

}  // namespace drelt::matrix::http
