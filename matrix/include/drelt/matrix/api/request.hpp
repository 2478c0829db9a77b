#pragma once
// What an endpoint call sends, before any I/O: method, path, query and JSON body. Endpoint records
// build one of these and read their answer with from_json, so both sides are testable without a server.
#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelt/matrix/error.hpp"

namespace drelt::matrix::api {

using json = nlohmann::json;

struct ApiRequest {
    std::string method = "GET";
    std::string path;                                        // already encoded, starting with "/_matrix/"
    std::vector<std::pair<std::string, std::string>> query;  // raw values, encoded when sent
    std::optional<json> body;
    bool authenticated = true;
    std::optional<std::chrono::milliseconds> timeout;  // e.g. long polls
    bool secret = false;  // the body carries a password: every copy of it is wiped once the call is done

    // path plus "?k=v&..." with every value encoded.
    std::string target() const;
};

// Joins literal pieces and encoded values into a path: path({"/_matrix/client/v3/rooms/", room, "/join"})
// encodes only the values given as Segment.
struct Segment {
    std::string_view text;
};
std::string encode_segment(std::string_view text);

template <typename... Parts>
std::string path(Parts&&... parts) {
    std::string out;
    auto add = [&out](const auto& part) {
        if constexpr (std::is_same_v<std::decay_t<decltype(part)>, Segment>)
            out += encode_segment(part.text);
        else
            out += part;
    };
    (add(parts), ...);
    return out;
}

inline Segment seg(std::string_view text) {
    return Segment{text};
}

// Reads a 2xx answer into a record; a missing or mistyped field becomes an ErrorKind::Decode error.
template <typename T>
MxResult<T> read_answer(const json& body) {
    try {
        return body.get<T>();
    } catch (const json::exception& e) {
        return fail(Error::transport(ErrorKind::Decode, e.what()));
    }
}

// Endpoints that answer an empty object.
struct Empty {};
inline void from_json(const json&, Empty&) {}

// Transaction ids for sends: unique per client run.
std::string make_txn_id();

}  // namespace drelt::matrix::api
