/*
 * Turns a request record into the path and query of a URL and makes ids that tell one send from
 * another; path segments must be encoded beforehand, because target() copies the path as it
 * stands.
 */
#include "drelt/matrix/api/request.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "drelt/matrix/http/http_client.hpp"

namespace drelt::matrix::api {

std::string encode_segment(std::string_view text) {
    // "." and ".." would be folded away by URL normalisation and change which endpoint is hit.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return http::url_encode(text);
}

std::string ApiRequest::target() const {
    std::string out = path;
    // The first pair follows '?' and later ones '&', so a=1 and b=2 give ?a=1&b=2.
    char sep = '?';
    for (const auto& [key, value] : query) {
        out += sep;
        out += http::url_encode(key);
        out += '=';
        out += http::url_encode(value);
        sep = '&';
    }
    return out;
}

std::string make_txn_id() {
    static const uint64_t run =
        std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32);
    // Ids made within the same millisecond still differ by this counter, and the atomic keeps that
    // true across threads.
    static std::atomic<uint64_t> counter{0};
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return "drelt" + std::to_string(now) + "." + std::to_string(run % 1000000007) + "." +
           std::to_string(++counter);
}

}  // namespace drelt::matrix::api
