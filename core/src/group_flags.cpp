// The group's own flags state event, read from the server.
#include "drelt/core/group_flags.hpp"

#include "drelt/core/journal.hpp"
#include "drelt/core/types.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/client.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The content of the state event with an empty key: none when the server has no such event.
asio::awaitable<Result<std::optional<json>, std::string>> read_state_raw(matrix::Client& client,
                                                                         std::string room, std::string type) {
    matrix::api::ApiRequest r;
    r.method = "GET";
    r.path = matrix::api::path("/_matrix/client/v3/rooms/", matrix::api::seg(room), "/state/",
                               matrix::api::seg(type), "/");
    auto answer = co_await client.call(std::move(r));
    if (!answer) {
        if (answer.error().is("M_NOT_FOUND")) co_return std::optional<json>{};
        co_return fail(answer.error().describe());
    }
    json body = std::move(*answer);
    // Some servers send the whole event instead of its content.
    if (body.is_object() && body.contains("type") && body["type"].is_string() && body.contains("content") &&
        body["content"].is_object()) {
        json content = body["content"];
        co_return std::optional<json>(std::move(content));
    }
    co_return std::optional<json>(std::move(body));
}

}  // namespace

asio::awaitable<std::optional<json>> read_group_flags(std::shared_ptr<matrix::Client> client,
                                                      std::string room) {
    auto own = co_await read_state_raw(*client, room, flags_kind);
    if (own && !*own) {
        std::string phone = types::sister_kind(flags_kind);
        own = co_await read_state_raw(*client, room, std::move(phone));
    }
    if (!own) {
        journal::write(true, "настройки группы не прочитались: " + own.error());
        co_return std::nullopt;
    }
    if (*own && (*own)->is_object()) co_return **own;
    co_return json::object();
}

}  // namespace drelt::core::group
