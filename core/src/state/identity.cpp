// Who the signed-in account is at the helper service, and the computer's name.
#include "drelt/core/state/identity.hpp"

#include <unicode/ustring.h>
#include <unistd.h>

#include <climits>

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/core.hpp"
#include "base/text.hpp"

namespace drelt::core::brain {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

// Finds out from the helper service who the account is, and works out a name to show for this
// computer. who_am_i with a token makes the request and passes the body to read_me, which turns
// loosely typed JSON into a Me; the overload with a Core and who go through core.identity()
// instead, and who_json shapes the result. A field that is missing or of the wrong type leaves its
// default rather than failing the reply. The computer name follows a separate path, from the
// system's host name through validation and trimming.
Me read_me(const json& reply) {
    Me me;
    if (!reply.is_object()) return me;
    if (auto it = reply.find("owner"); it != reply.end()) me.owner = it->is_boolean() && it->get<bool>();
    if (auto it = reply.find("tier"); it != reply.end() && it->is_string()) me.tier = it->get<std::string>();
    if (auto it = reply.find("brain"); it != reply.end() && it->is_object()) {
        auto port = it->find("port");
        if (port != it->end() && port->is_number_integer()) {
            // Read as signed and unsigned apart: a negative port is no port, a large one does not wrap.
            bool fits = port->is_number_unsigned() ? port->get<std::uint64_t>() <= 65535
                                                   : port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535;
            // 65535 is kept, while 65536 and -1 leave the port unset. The narrowing loses nothing
            // after the range check.
            if (fits) me.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
        }
    }
    if (auto it = reply.find("features"); it != reply.end()) me.features = lib::json_strings(*it);
    return me;
}

ordered_json who_json(const Me& me) {
    ordered_json who;
    who["owner"] = me.owner;
    who["tier"] = me.tier;
    // An unset port is written as null, so the key is present either way.
    who["port"] = me.port ? ordered_json(*me.port) : ordered_json(nullptr);
    who["features"] = me.features;
    return who;
}

// Failures journal the precise cause, while the caller gets one fixed text. The reply body is
// limited to 64 << 10, that is 65536 bytes.
asio::awaitable<Result<Me, std::string>> who_am_i(std::string token) {
    auto failed = [](const std::string& cause) {
        journal::write(true, "служба Дрелта не сказала, кто я: " + cause);
        return fail(std::string(no_answer_text));
    };
    auto client = lib::service_client(me_timeout);
    if (!client) co_return failed(client.error());
    // Who the account is: a few fields.
    lib::ServiceRequest request{.url = config::service_base() + "/me", .max_body = 64u << 10};
    bearer(request, token);
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return failed(reply.error());
    if (reply->status >= 400 && reply->status <= 599) co_return failed("статус " + std::to_string(reply->status));
    // Exceptions are turned off, so malformed text gives a discarded value, tested next. Valid
    // JSON that is not an object passes and yields a default Me.
    json body = json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) co_return failed("ответ не JSON");
    Me me = read_me(body);
    journal::write(false, std::string("служба Дрелта: хозяин ") + (me.owner ? "true" : "false") + ", мозг " +
                              (me.port ? "есть" : "нет"));
    co_return me;
}

asio::awaitable<Result<Me, std::string>> who_am_i(Core& core) {
    co_return co_await core.identity();
}

asio::awaitable<Result<ordered_json, std::string>> who(Core& core) {
    auto me = co_await core.identity();
    if (!me) co_return fail(me.error());
    co_return who_json(*me);
}

void bearer(lib::ServiceRequest& request, const std::string& token) {
    request.headers.push_back(lib::bearer_header(token));
}

}  // namespace drelt::core::brain

namespace drelt::core::devices {

namespace {

// Measures the conversion without writing: with no room for output, valid text such as "abc"
// reports an overflow, and empty text a missing terminator. Both mean the input was well formed; a
// bad byte sequence gives another error.
bool valid_utf8(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

}  // namespace

// Validity is checked before any cutting by characters. With 59 letters, a blank and more text,
// the cut at 60 keeps the blank and the second trim leaves 59.
std::string computer_name_from(std::optional<std::string_view> host) {
    if (!host || !valid_utf8(*host)) return unnamed_computer;
    // Trimmed again after the cut, so a blank that lands at the end does not stay there.
    std::string name = chat::text::trim(chat::text::first_chars(chat::text::trim(*host), 60));
    return name.empty() ? std::string(unnamed_computer) : name;
}

std::string computer_name() {
    // Zero-filled and passed one byte short, so the last byte stays zero even if a truncated name
    // comes back unterminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return computer_name_from(std::nullopt);
    return computer_name_from(std::string_view(host));
}

}  // namespace drelt::core::devices
