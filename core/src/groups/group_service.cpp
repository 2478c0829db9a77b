// The helper-service request of the group, account and contact commands.
#include "drelt/core/groups/group_service.hpp"

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/service_client.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Sends one request to the helper service and turns the reply into JSON or a sentence for the
// user. service_request has service_address join the base, path and query, the last encoded by
// form_encode and form_append, then adds the bearer token and at most one body. The address is
// checked before the token is asked for, so a bad path fails without touching the account. Names
// and values are escaped byte by byte, which keeps separators inside them from splitting the
// query.
void form_append(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The byte must be unsigned: as a negative char, anything above 0x7F would index hex out of
    // range. A two-byte letter becomes two escapes, so D0 94 gives %D0%94.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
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

}  // namespace

// Pairs keep their order and repeated names are kept. For (a, "x y") and (b, "1&2") the result is
// a=x+y&b=1%262. Even an empty pair writes "=", so the emptiness test puts a separator before all
// pairs but the first.
std::string form_encode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        form_append(out, name);
        out += '=';
        form_append(out, value);
    }
    return out;
}

std::optional<std::string> service_address(const std::string& base, const std::string& path, const QueryPairs& query) {
    // The path is glued straight onto the base, so without its slash it would run on into whatever
    // the base ends with. Spaces and control characters are refused because they would break the
    // request line.
    if (!path.starts_with('/')) return std::nullopt;
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    std::string url = base + path;
    if (query.empty()) return url;
    // A path may bring its own query. With x=1 to add, /a becomes /a?x=1, /a?k=2 becomes
    // /a?k=2&x=1, and /a? becomes /a?x=1 without a second separator.
    if (path.find('?') == std::string::npos)
        url += '?';
    else if (!url.ends_with('?') && !url.ends_with('&'))
        url += '&';
    return url + form_encode(query);
}

asio::awaitable<Result<json, std::string>> service_request(Core& core, std::string method, std::string path,
                                                          QueryPairs query, std::optional<json> json_body,
                                                          std::optional<std::string> jpeg_body) {
    auto url = service_address(config::service_base(), path, query);
    if (!url) co_return fail(std::string("Неверный адрес службы Дрелта."));
    auto client = lib::service_client(service_timeout);
    if (!client) co_return fail(std::move(client.error()));

    lib::ServiceRequest request;
    request.method = std::move(method);
    request.url = std::move(*url);
    auto token = co_await core.access_token();
    if (!token) co_return fail(std::move(token.error()));
    request.headers.push_back(lib::bearer_header(*token));
    // JSON wins when both bodies are given, and with neither the request has no content type. dump
    // throws on strings that are not valid UTF-8, which is turned into an ordinary failure here.
    if (json_body) {
        try {
            request.body = json_body->dump();
        } catch (const json::exception& e) {
            co_return fail(std::string(e.what()));
        }
        request.headers.emplace_back("Content-Type: application/json");
    } else if (jpeg_body) {
        request.body = std::move(*jpeg_body);
        request.headers.emplace_back("Content-Type: image/jpeg");
    }

    // A body cut short by the connection is no answer either, not an empty one.
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer) {
        // The user's sentence says only that there was no answer; why goes to the journal.
        journal::write(true, "служба Дрелта " + path + ": нет ответа: " + answer.error());
        co_return fail(std::string(service_unreachable));
    }
    // Parsing reports bad JSON as a discarded value instead of throwing. That becomes null, so a
    // 2xx reply with an empty or non-JSON body still counts as success and the caller has to
    // expect null.
    json value = json::parse(chat::text::valid_utf8(answer->body), nullptr, false);
    if (value.is_discarded()) value = nullptr;
    if (answer->status >= 200 && answer->status <= 299) co_return value;

    const std::string status = std::to_string(answer->status);
    journal::write(true, "служба Дрелта " + path + ": ответ " + status);
    // The service's own error sentence is handed on unchanged when there is one; otherwise the
    // user gets the bare status.
    if (value.is_object() && value.contains("error") && value["error"].is_string())
        co_return fail(value["error"].get<std::string>());
    co_return fail("Служба Дрелта ответила " + status + ".");
}

}  // namespace drelt::core::group
