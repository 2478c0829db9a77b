/*
 * Builds Error values from local failures, server answers and C++ exceptions, and words them for
 * people. Local failures carry a kind and a message. error_from_answer starts from the HTTP status
 * and refines the result with what the JSON body offers, falling back to an excerpt of the body.
 * describe then picks its wording by kind, so a kind must be set together with the fields its case
 * reads.
 */
#include "drelt/matrix/error.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <system_error>

namespace drelt::matrix {

Error Error::transport(ErrorKind kind, std::string message) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

Error Error::invalid(std::string message) {
    return transport(ErrorKind::Invalid, std::move(message));
}

// Cancelled, Invalid and File errors do not count here, although Error::transport can build them
// too.
bool Error::is_transport() const {
    return kind == ErrorKind::Transport || kind == ErrorKind::Tls || kind == ErrorKind::Timeout;
}

std::string Error::describe() const {
    switch (kind) {
        case ErrorKind::Transport:
            return "no connection to the server: " + message;
        case ErrorKind::Tls:
            return "secure connection refused: " + message;
        case ErrorKind::Timeout:
            return "the server did not answer in time: " + message;
        case ErrorKind::Cancelled:
            return "request cancelled";
        case ErrorKind::Http:
            return "server answered HTTP " + std::to_string(status) + (message.empty() ? "" : ": " + message);
        case ErrorKind::Matrix: {
            std::string text = errcode + " (HTTP " + std::to_string(status) + ")";
            if (!message.empty()) text += ": " + message;
            if (retry_after_ms) text += ", retry after " + std::to_string(*retry_after_ms) + " ms";
            return text;
        }
        case ErrorKind::Decode:
            return "unreadable server answer: " + message;
        case ErrorKind::Invalid:
            return message;
        case ErrorKind::File:
            return "file error: " + message;
    }
    return message;
}

namespace {

// Retry-After in its delta-seconds form; the HTTP-date form is not used by homeservers.
std::optional<int64_t> retry_after_from_header(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    int64_t seconds = 0;
    // from_chars takes no leading space or plus sign, and end must reach the last character, so
    // "120" gives 120000 ms while "", "+5" and "1.5" give nothing.
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (ec != std::errc() || end != value->data() + value->size() || seconds < 0) return std::nullopt;
    // Checked before multiplying, since signed overflow is undefined behaviour.
    if (seconds > INT64_MAX / 1000) return std::nullopt;
    return seconds * 1000;
}

std::string short_text(std::string_view body) {
    constexpr size_t limit = 200;
    std::string text(body.substr(0, limit));
    // Line breaks, tabs and other control bytes become spaces, which keeps the excerpt on one
    // line. The cast keeps UTF-8 bytes, which may be negative as char, from being taken for
    // control bytes.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (body.size() > limit) text += "…";
    return text;
}

}  // namespace

Error error_from_answer(long status, std::string_view body,
                        std::optional<std::string_view> retry_after_header) {
    Error e;
    e.status = status;
    e.kind = ErrorKind::Http;
    e.retry_after_ms = retry_after_from_header(retry_after_header);
    // With exceptions turned off, a body that does not parse yields a discarded value. That is not
    // an object, so it takes the same path as a JSON array or a bare string.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) {
        e.message = short_text(body);
        return e;
    }
    e.body = json;
    if (auto it = json.find("error"); it != json.end() && it->is_string()) e.message = it->get<std::string>();
    // A string errcode is what turns a plain HTTP error into a Matrix one. Without it the kind
    // stays Http, even if an error text was found.
    if (auto it = json.find("errcode"); it != json.end() && it->is_string()) {
        e.kind = ErrorKind::Matrix;
        e.errcode = it->get<std::string>();
    }
    if (auto it = json.find("soft_logout"); it != json.end() && it->is_boolean())
        e.soft_logout = it->get<bool>();
    // The body's value is the older, still common form; it wins over the header.
    if (auto it = json.find("retry_after_ms"); it != json.end()) {
        // Values above INT64_MAX are capped to it. A negative, fractional or non-numeric value
        // changes nothing, so a delay taken from the header stays.
        if (it->is_number_unsigned())
            e.retry_after_ms = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            e.retry_after_ms = it->get<int64_t>();
    }
    return e;
}

// Names the cause by type and code without using what(), whose text could quote the data being
// handled. The JSON id selects the family by its hundreds: 302 gives "json.type_error.302".
std::string fault_cause(const std::exception& e) {
    if (const auto* j = dynamic_cast<const nlohmann::json::exception*>(&e)) {
        const char* kind = j->id < 200   ? "parse_error"
                           : j->id < 300 ? "invalid_iterator"
                           : j->id < 400 ? "type_error"
                           : j->id < 500 ? "out_of_range"
                                         : "other_error";
        return std::string("json.") + kind + "." + std::to_string(j->id);
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
    if (const auto* s = dynamic_cast<const std::system_error*>(&e))
        return "system error " + std::to_string(s->code().value());
    if (dynamic_cast<const std::out_of_range*>(&e)) return "out of range";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid argument";
    if (dynamic_cast<const std::length_error*>(&e)) return "length error";
    return "exception";
}

}  // namespace drelt::matrix
