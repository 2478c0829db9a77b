// The group's own flags state event, read from the server.
#include "drelt/core/groups/group_flags.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/types.hpp"
#include "drelt/matrix/client.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

// Returns nullopt only when a read failed. A missing event or one that is not an object gives an
// empty object, so callers can start from it.
asio::awaitable<std::optional<json>> read_group_flags(std::shared_ptr<matrix::Client> client,
                                                      std::string room) {
    auto own = co_await read_state_raw(*client, room, flags_kind);
    // An inner empty value means no such event; only then is the sister kind tried. A failed first
    // read does not fall back.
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
