#pragma once
// Small blocking HTTP for tests (the product's own client lives in matrix/).
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace drelt::testsupport {

struct HttpAnswer {
    long status = 0;        // 0 when no answer came
    std::string body;
    std::string error;      // transport error text when status is 0
    std::map<std::string, std::string> headers;  // lower-case names
    nlohmann::json json() const;
};

struct HttpOptions {
    std::string method = "GET";
    std::string body;
    std::string token;         // bearer token, if any
    std::string ca_file;       // trust exactly this CA file
    bool system_roots = true;  // with no ca_file: the system roots
    long timeout_ms = 30000;
    std::string content_type = "application/json";
};

HttpAnswer http(const std::string& url, const HttpOptions& options = {});

// Percent-encodes one path segment or query value (room ids, event ids, user ids).
std::string url_escape(const std::string& text);

}  // namespace drelt::testsupport
