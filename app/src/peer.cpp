// The group commands, forwarded to the core.
#include "peer.hpp"

#include "drelt/core/core.hpp"
#include "drelt/core/group_cmds.hpp"
#include "drelt/core/group_sheet.hpp"

namespace drelt::app::peer {

namespace group = core::group;

boost::asio::awaitable<Answer> group_info(Call& call) {
    // The `wrote` list is moved out of the decoded arguments, so it must not be read from the call
    // again after this.
    auto sheet = co_await group::build_group_sheet(call.core(), call.arg<std::string>("room"),
                                                   std::move(call.arg<std::vector<std::string>>("wrote")));
    if (!sheet) co_return fail(std::move(sheet.error()));
    // Reached only with a value: the line above has already answered the failure, so the
    // dereference holds.
    co_return reply(group::to_json(*sheet));
}

boost::asio::awaitable<Answer> knocks(Call& call) {
    auto count = co_await group::knocks(call.core(), call.arg<std::string>("room"));
    // Tests the result, not the number inside it: a count of 0 still goes out as the JSON number
    // 0.
    if (!count) co_return fail(std::move(count.error()));
    co_return reply(nlohmann::json(*count));
}

boost::asio::awaitable<Answer> chat_owner(Call& call) {
    auto owner = co_await group::chat_owner(call.core(), call.arg<std::string>("room"));
    if (!owner) co_return fail(std::move(owner.error()));
    co_return reply(nlohmann::json(*owner));
}

boost::asio::awaitable<Answer> group_new(Call& call) {
    // `users` is given up to the core as `wrote` is in group_info.
    auto room = co_await group::group_new(call.core(), call.arg<std::string>("name"), call.arg<std::string>("topic"),
                                          std::move(call.arg<std::vector<std::string>>("users")));
    if (!room) co_return fail(std::move(room.error()));
    co_return reply(nlohmann::json(*room));
}

boost::asio::awaitable<Answer> group_invite(Call& call) {
    // Success carries nothing the page needs, so it becomes null below; only the error has
    // content.
    auto sent = co_await group::group_invite(call.core(), call.arg<std::string>("room"), call.arg<std::string>("user"));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return null_reply();
}

}  // namespace drelt::app::peer
