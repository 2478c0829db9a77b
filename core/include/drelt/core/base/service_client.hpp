#pragma once
// The one client for the maker's services: the helper service and the owner's AI server. Every request
// to them goes through a client made here, and the homeserver's media downloads ride the same request
// shape on the Matrix client's own connection. All of it runs on the Matrix layer's HTTP client.
//
// Use: make a client for one operation with the time-out it needs, send, drop it; nothing is pooled or
// cached between operations, so any number run at once.
//   auto client = lib::service_client(std::chrono::seconds(15));
//   if (!client) ...;  // the built-in authorities did not read
//   auto reply = co_await (*client)->send({.url = config::service_base() + "/me",
//                                          .headers = {lib::bearer_header(token)}});
//
// What every client made by service_client holds to:
// - HTTPS only; a redirect is never followed (a 3xx is the answer), so the request and its token reach
//   only the address it was made for.
// - Trusted roots: exactly the built-in authorities (lib::extra_roots); the system roots only when that
//   setting is empty (service_trust). The homeserver connection trusts the same.
// - The time-out covers the whole request, from connecting to the last byte of the answer.
// - Request headers are never written anywhere: no error text, journal line or file holds a token.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "drelt/matrix/http/http_client.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::lib {

// What an answer may weigh unless its request says otherwise: every answer of these services is JSON of a
// few kilobytes, and nothing a server sends may take the process's memory.
inline constexpr std::uint64_t default_max_body = 4u << 20;

struct ServiceRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; a line break in one refuses the request
    std::string body;
    // Called as the answer's body arrives: (bytes so far, announced length or 0). Keep it short.
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    std::uint64_t max_body = default_max_body;  // an answer body larger than this fails the transfer
    // When set, a 2xx answer's body is streamed into this file (created 0600 or truncated, never through a
    // link) instead of memory; another status leaves its body in memory and no file behind.
    std::filesystem::path into;
};

struct ServiceReply {
    long status = 0;
    std::string body;
    std::uint64_t announced_length = 0;  // the answer's Content-Length, 0 when it gave none
    std::vector<matrix::http::Header> headers;  // names in lower case

    // The last header of that name (case-insensitive), if present.
    std::optional<std::string_view> header(std::string_view name) const;
};

class ServiceClient {
public:
    virtual ~ServiceClient() = default;
    // Any HTTP status is an answer; only a transfer that did not complete is an error (its cause, one
    // line, never a header's value).
    virtual boost::asio::awaitable<Result<ServiceReply, std::string>> send(ServiceRequest request) = 0;
};

// "Authorization: Bearer " and the token.
std::string bearer_header(const std::string& token);

// What connections to the maker's servers trust: exactly the built-in authorities, or the system roots
// when that setting is empty. Fails with the text of lib::extra_roots.
Result<matrix::http::TlsTrust, std::string> service_trust();

// A client with the whole-request time-out and the rules above. Fails when the authorities do not read;
// the caller journals it.
Result<std::shared_ptr<ServiceClient>, std::string> service_client(std::chrono::seconds timeout);

// Requests carried by an HTTP client that already exists, with its trust and its connections, each with
// this whole-request time-out.
std::shared_ptr<ServiceClient> client_over(std::shared_ptr<matrix::http::HttpClient> http,
                                           std::chrono::seconds timeout);

}  // namespace drelt::core::lib
