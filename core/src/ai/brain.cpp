// The access layer of the owner's AI server.
#include "drelt/core/ai/brain.hpp"

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/http/url.hpp"

namespace drelt::core::brain {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The closing slash is part of each prefix, so cutting the prefix off leaves the bare id, and
// "/chats" without it has to be matched on its own in on_list.
constexpr std::string_view chats = "/chats/";
constexpr std::string_view thumb = "/thumb/";
constexpr std::string_view callrec = "/callrec/";

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// A job id is exactly 18 hex digits in either case; 17 or 19 of them, or an empty string, fail.
bool is_job(std::string_view job) {
    if (job.size() != 18) return false;
    for (char c : job)
        if (!hex_digit(c)) return false;
    return true;
}

// "/callrec/" + job, + "/go", + "/" and one or two digits.
bool callrec_path(std::string_view rest) {
    auto slash = rest.find('/');
    if (!is_job(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    std::string_view second = rest.substr(slash + 1);
    if (second == "go") return true;
    // One or two digits may follow the slash: "/7" and "/42" pass, while a lone closing slash,
    // "/100" and "/7/" do not.
    if (second.empty() || second.size() > 2) return false;
    for (char c : second)
        if (!digit(c)) return false;
    return true;
}

bool chats_path(std::string_view id) {
    for (std::string_view ending : {std::string_view("/delete"), std::string_view("/restore")})
        if (id.ends_with(ending)) {
            id.remove_suffix(ending.size());
            // At most one ending is cut. Without the break "a1/restore/delete" would lose both and
            // pass as the id "a1"; with it "a1/restore" is left, and safe_id refuses the slash.
            break;
        }
    return safe_id(id);
}

bool on_list(std::string_view p) {
    // The tail after "/feed/" is not looked at here; its characters are limited by plain_path and
    // by url's comparison with the parsed path.
    if (p == "/feed" || p.starts_with("/feed/")) return true;
    if (p == "/chats" || p == "/memory" || p == "/memory/on" || p == "/memory/remove" || p == "/upload" ||
        p == "/stt" || p == "/callrec")
        return true;
    if (p.starts_with(chats)) return chats_path(p.substr(chats.size()));
    if (p.starts_with(thumb)) return safe_id(p.substr(thumb.size()));
    if (p.starts_with(callrec)) return callrec_path(p.substr(callrec.size()));
    return false;
}

// Bytes that a URL parser or the server may read otherwise than they stand: "%2e" decoded to ".", "\"
// read as "/", tabs and line breaks dropped, "?" and "#" ending the path, and what a standard parser
// percent-encodes in a path (non-ASCII, blanks, quotes, angle and curly brackets, the back tick).
bool read_otherwise(unsigned char c) {
    if (c < 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '%': case '\\': case '?': case '#': case ' ': case '"': case '<': case '>': case '`': case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

bool plain_path(std::string_view p) {
    if (p.find("..") != std::string_view::npos) return false;
    for (unsigned char c : p)
        if (read_otherwise(c)) return false;
    return true;
}

// application/x-www-form-urlencoded as the WHATWG URL standard writes it.
void form_encode(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The loop variable is unsigned so that c >> 4 stays within 0 to 15 as an index into hex. "a
    // b&c" becomes "a+b%26c", and a letter stored as the bytes C3 A9 becomes "%C3%A9".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

Result<std::string, std::string> service_host() {
    auto base = matrix::http::parse_url(config::service_base());
    if (!base) return fail(base.error().describe());
    return base->host;
}

std::string status_text(long status) {
    return "мозг ответил " + std::to_string(status);
}

}  // namespace

// --- the AI server ---------------------------------------------------------------------------------------

bool safe_id(std::string_view text) {
    // One to 79 ASCII letters, digits, "-" and "_": neither a slash nor a dot can occur, so an id
    // stays a single path segment.
    if (text.empty() || text.size() > 79) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::string, std::string> url(std::uint16_t port, std::string_view path, const Query& query) {
    if (!on_list(path) || !plain_path(path)) return fail(std::string(refused_text));
    auto host = service_host();
    if (!host) return fail(host.error());
    auto parsed = matrix::http::parse_url("https://" + *host + ":" + std::to_string(port) + std::string(path));
    if (!parsed) return fail(parsed.error().describe());
    // What the parser made of the path is what the server would be asked: it must be the path as given.
    if (parsed->path != path || parsed->has_query) return fail(std::string(refused_text));
    // The "?" is added even when the query is empty, so "/chats/x1" ends as "/chats/x1?". Pairs
    // follow as "q=a+b&n=2", with "&" before each one but the first.
    std::string address = parsed->text + "?";
    bool first = true;
    for (const auto& [key, value] : query) {
        if (!first) address += '&';
        first = false;
        form_encode(address, key);
        address += '=';
        form_encode(address, value);
    }
    return address;
}

// The arguments are taken by value because a suspended coroutine may outlive its caller's
// temporaries.
asio::awaitable<Result<std::string, ChainError>> get(std::uint16_t port, std::string path, Query query,
                                                     std::string token) {
    auto client = lib::service_client(get_timeout);
    if (!client) co_return fail(ChainError{client.error(), {}});
    auto address = url(port, path, query);
    if (!address) co_return fail(ChainError{address.error(), {}});
    lib::ServiceRequest request{.url = std::move(*address)};
    bearer(request, token);
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return fail(ChainError{reply.error(), {}});
    // The status alone decides: 404 gives "мозг ответил 404" and the body is dropped, while a
    // status outside 400 to 599 hands the body on as it came.
    if (reply->status >= 400 && reply->status <= 599) co_return fail(ChainError{status_text(reply->status), {}});
    co_return std::move(reply->body);
}

asio::awaitable<Result<Answer, ChainError>> post(std::uint16_t port, std::string path, std::string token,
                                                 std::optional<Body> body, std::chrono::seconds timeout) {
    auto address = url(port, path);
    if (!address) co_return fail(ChainError{address.error(), {}});
    auto client = lib::service_client(timeout);
    if (!client) co_return fail(ChainError{client.error(), {}});
    // The presence of a body picks the method, so a caller that wants a POST with nothing to say
    // must still pass a body such as "{}".
    lib::ServiceRequest request{.method = body ? "POST" : "GET", .url = std::move(*address)};
    bearer(request, token);
    if (body) {
        request.headers.push_back("Content-Type: " + body->type);
        request.body = std::move(body->bytes);
    }
    auto reply = co_await (*client)->send(std::move(request));
    // Failure here means that no usable reply came, and the client's words go along as the cause.
    // A reply with 404 or 500 is no failure: its status is left for the caller to judge.
    if (!reply) co_return fail(ChainError{silent_text, reply.error()});
    // With exceptions switched off, parse marks unreadable text as discarded; that becomes null,
    // so the status still reaches the caller with a valid value.
    json parsed = json::parse(reply->body, nullptr, false);
    co_return Answer{reply->status, parsed.is_discarded() ? json(nullptr) : std::move(parsed)};
}

}  // namespace drelt::core::brain
