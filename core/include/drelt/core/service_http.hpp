#pragma once
// HTTPS to the maker's helper service. A small interface so the callers do not depend on how requests
// are carried (libcurl here, until the Matrix layer's client is shared).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::core::lib {

struct ServiceRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    // Called as the answer's body arrives: (bytes so far, announced length or 0). Keep it short.
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    std::uint64_t max_body = 0;  // an answer body larger than this fails the transfer (0: no limit)
    // When set, the answer's body is streamed into this file (created 0600 or truncated) instead of memory.
    std::filesystem::path into;
};

struct ServiceReply {
    long status = 0;
    std::string body;
    std::uint64_t announced_length = 0;  // the answer's Content-Length, 0 when it gave none
};

class ServiceClient {
public:
    virtual ~ServiceClient() = default;
    // Any HTTP status is an answer; only a transfer that did not complete is an error (its cause).
    virtual boost::asio::awaitable<Result<ServiceReply, std::string>> send(ServiceRequest request) = 0;
};

// A client with the whole-request time-out and the built-in authorities added to the system roots.
// Fails when the authorities do not read; the caller journals it.
Result<std::shared_ptr<ServiceClient>, std::string> service_client(std::chrono::seconds timeout);

}  // namespace drelt::core::lib
