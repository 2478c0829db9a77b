// Conversations with the owner's AI server: who may have them.
#include "drelt/core/talk.hpp"

#include "drelt/core/core.hpp"

namespace drelt::core::talk {

boost::asio::awaitable<Result<std::uint16_t, std::string>> available(Core& core) {
    auto me = co_await brain::who_am_i(core);
    if (!me) co_return fail(me.error());
    if (!me->port) co_return fail(std::string(no_brain_text));
    if (!me->owner) co_return fail(std::string(not_owner_text));
    co_return *me->port;
}

}  // namespace drelt::core::talk
