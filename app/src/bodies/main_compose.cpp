// The composing command bodies: the decoded arguments handed to the core's open-chat commands.
#include "bodies/main_compose.hpp"

#include "drelt/core/compose/article_send.hpp"
#include "drelt/core/compose/chat_lists.hpp"
#include "drelt/core/compose/compose.hpp"
#include "drelt/core/compose/forward.hpp"

namespace drelt::app::main {

namespace asio = boost::asio;

namespace {

// Success carries no data for the commands below, so it becomes a null reply; the core's error
// text goes out unchanged as the failed answer.
Answer status_answer(const Status& s) {
    if (!s) return fail(s.error());
    return null_reply();
}

// The string is moved out of the call, so treat a key as used up after one read. A missing key
// gives nullopt, which stays distinct from a present but empty string.
std::optional<std::string> opt_text(Call& call, std::string_view key) {
    if (auto* v = call.maybe<std::string>(key)) return std::move(*v);
    return std::nullopt;
}

}  // namespace

asio::awaitable<Answer> send_cmd(Call& call) {
    // An asio awaitable does not start until it is awaited, while the temporaries of this
    // statement, such as the optional from `opt_text`, end at the semicolon. The core function
    // must therefore take such arguments by value. The other commands that call `opt_text` follow
    // the same pattern.
    auto sent = core::chat::send(call.ctx.core, std::move(call.arg<std::string>("text")), opt_text(call, "html"));
    co_return status_answer(co_await std::move(sent));
}

asio::awaitable<Answer> send_article_cmd(Call& call) {
    // The order in which these arguments are evaluated is unspecified, which does no harm as long
    // as each key is moved from just once in the call.
    auto sent = core::chat::send_article(call.ctx.core, std::move(call.arg<std::string>("body")), opt_text(call, "html"),
                                         std::move(call.arg<nlohmann::json>("doc")), opt_text(call, "room"));
    co_return status_answer(co_await std::move(sent));
}

asio::awaitable<Answer> reply_cmd(Call& call) {
    std::optional<std::uint64_t> at;
    // The position is passed as an optional, so a given 0 is still a position and differs from no
    // `at`.
    if (auto* v = call.maybe<std::uint64_t>("at")) at = *v;
    auto sent = core::chat::reply(call.ctx.core, std::move(call.arg<std::string>("id")),
                                  std::move(call.arg<std::string>("text")), opt_text(call, "html"),
                                  opt_text(call, "quote"), at);
    co_return status_answer(co_await std::move(sent));
}

asio::awaitable<Answer> edit_cmd(Call& call) {
    auto edited = core::chat::edit(call.ctx.core, std::move(call.arg<std::string>("id")),
                                   std::move(call.arg<std::string>("text")), opt_text(call, "html"));
    co_return status_answer(co_await std::move(edited));
}

asio::awaitable<Answer> react_cmd(Call& call) {
    auto toggled = core::chat::react(call.ctx.core, std::move(call.arg<std::string>("id")),
                                     std::move(call.arg<std::string>("key")));
    co_return status_answer(co_await std::move(toggled));
}

asio::awaitable<Answer> delete_cmd(Call& call) {
    auto removed = core::chat::remove(call.ctx.core, std::move(call.arg<std::string>("id")), opt_text(call, "event"),
                                      call.arg<bool>("all"));
    co_return status_answer(co_await std::move(removed));
}

asio::awaitable<Answer> pin_cmd(Call& call) {
    // One command serves both directions: `on` carries the wanted state, so there is no separate
    // unpin body.
    auto pinned = core::chat::pin(call.ctx.core, std::move(call.arg<std::string>("event")), call.arg<bool>("on"));
    co_return status_answer(co_await std::move(pinned));
}

asio::awaitable<Answer> todo_new_cmd(Call& call) {
    auto posted = core::chat::todo_new(call.ctx.core, std::move(call.arg<std::string>("title")),
                                       std::move(call.arg<std::vector<std::string>>("items")),
                                       std::move(call.arg<std::string>("note")));
    co_return status_answer(co_await std::move(posted));
}

asio::awaitable<Answer> todo_set_cmd(Call& call) {
    auto replaced = core::chat::todo_set(call.ctx.core, std::move(call.arg<std::string>("list")),
                                         std::move(call.arg<std::string>("title")),
                                         std::move(call.arg<std::vector<std::string>>("items")),
                                         std::move(call.arg<std::string>("note")));
    co_return status_answer(co_await std::move(replaced));
}

asio::awaitable<Answer> todo_check_cmd(Call& call) {
    auto checked = core::chat::todo_check(call.ctx.core, std::move(call.arg<std::string>("list")),
                                          std::move(call.arg<std::string>("item")), call.arg<bool>("on"));
    co_return status_answer(co_await std::move(checked));
}

asio::awaitable<Answer> forward_cmd(Call& call) {
    // Neither `id` nor `to` is checked here; a refusal comes back from the core as error text.
    auto copied = core::chat::forward(call.ctx.core, std::move(call.arg<std::string>("id")),
                                      std::move(call.arg<std::string>("to")));
    co_return status_answer(co_await std::move(copied));
}

}  // namespace drelt::app::main
