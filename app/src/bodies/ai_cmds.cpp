// The AI server's commands: each decodes its arguments and hands them to the core.
#include "bodies/ai_cmds.hpp"

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/callproto.hpp"
#include "drelt/core/ai/feed_img.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "files/main_media.hpp"
#include "files/media_win.hpp"

namespace drelt::app::ai {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Null on success, the error text on failure; used where the core has nothing to return.
Answer status_answer(const Status& s) {
    if (!s) return fail(s.error());
    return null_reply();
}

// Wraps the text in a JSON value, so the page gets a JSON string and not the raw characters.
Answer text_answer(Result<std::string, std::string> r) {
    if (!r) return fail(r.error());
    return reply(json(std::move(*r)));
}

}  // namespace

// Passes one request to the core's proxy. "query" and "body" are optional, "path" is required.
asio::awaitable<Answer> brain(Call& call) {
    core::brain::Query query;
    // The query object becomes a list of pairs. A value that string_of cannot give as text is left
    // out without an error, and the other pairs still go.
    if (auto* pairs = call.maybe<json>("query"))
        for (auto& [key, value] : pairs->items())
            if (auto text = matrix::api::string_of(value)) query.emplace_back(key, std::move(*text));
    // Stays nullopt when no body was given, so a request without a body differs from one whose
    // body is an empty object.
    std::optional<json> body;
    if (auto* given = call.maybe<json>("body")) body = std::move(*given);
    // The proxy also gets the picture pool's executor, so it has a place other than this
    // coroutine's own threads for heavy work.
    auto proxied = core::brain::proxy(call.core(), std::move(call.arg<std::string>("path")), std::move(query),
                                      std::move(body), main::picture_pool().get_executor());
    auto answer = co_await std::move(proxied);
    if (!answer) co_return fail(answer.error());
    co_return reply(std::move(*answer));
}

asio::awaitable<Answer> feed_img(Call& call) {
    auto picture = core::feed::picture(call.core(), std::move(call.arg<std::string>("name")));
    co_return text_answer(co_await std::move(picture));
}

// Has three outcomes: an error, no avatar, or a URL.
asio::awaitable<Answer> feed_avatar(Call& call) {
    auto fetching = core::feed::avatar(std::move(call.arg<std::string>("user")));
    auto url = co_await std::move(fetching);
    if (!url) co_return fail(url.error());
    // The outer result succeeded but the optional inside is empty: the user has no avatar to show,
    // which is answered with null and not as a failure.
    if (!*url) co_return null_reply();
    co_return reply(json(std::move(**url)));
}

// The source is passed on as raw JSON; this command does not look into it.
asio::awaitable<Answer> voice_stt(Call& call) {
    auto recognising = core::brain::stt(call.ctx.core, std::move(call.arg<json>("src")));
    co_return text_answer(co_await std::move(recognising));
}

asio::awaitable<Answer> ai_open(Call& call) {
    co_return status_answer(co_await core::talk::open(call.core()));
}

// Closing reports no outcome, so the answer is null whatever the state of the conversation was.
asio::awaitable<Answer> ai_close(Call& call) {
    co_await core::talk::close(call.core());
    co_return null_reply();
}

// The id is a 64-bit unsigned number chosen by the caller, unlike the text ids of ai_pic and
// ai_thumb.
asio::awaitable<Answer> ai_ask(Call& call) {
    auto asked = core::talk::ask(call.core(), call.arg<std::uint64_t>("id"), std::move(call.arg<std::string>("chat")),
                                 std::move(call.arg<std::string>("text")), call.arg<bool>("base"));
    co_return status_answer(co_await std::move(asked));
}

asio::awaitable<Answer> ai_stop(Call& call) {
    auto stopping = core::talk::stop(call.core(), std::move(call.arg<std::string>("chat")));
    co_return status_answer(co_await std::move(stopping));
}

asio::awaitable<Answer> ai_pic(Call& call) {
    // The core gets the picture reduction as a callback together with the pool to use, so it needs
    // no image code of the shell.
    core::lib::ReducePicture reduce = [](std::span<const std::uint8_t> bytes) { return media_win::picture_webp(bytes); };
    auto url = core::talk::picture(call.core(), std::move(call.arg<std::string>("id")), std::move(reduce),
                                   main::picture_pool().get_executor());
    co_return text_answer(co_await std::move(url));
}

asio::awaitable<Answer> ai_thumb(Call& call) {
    auto fetching = core::talk::thumb(call.core(), std::move(call.arg<std::string>("id")));
    co_return text_answer(co_await std::move(fetching));
}

// Builds the minutes of a recording and reports progress on the way as "proto" events, each
// carrying the event id so that the page can match it to its recording.
asio::awaitable<Answer> call_proto(Call& call) {
    // Copied, not moved out: the progress callback keeps one copy and the builder is given the
    // text as well.
    std::string event = call.arg<std::string>("event");
    std::string mime;
    if (auto* given = call.maybe<std::string>("mime")) mime = *given;
    // The callback holds the core weakly, so a step kept somewhere does not prolong the core's
    // life. Once the core is gone, lock gives null and the progress is dropped.
    std::weak_ptr<core::Core> weak = call.ctx.core;
    core::callproto::Step step = [weak, event](const std::string& text) {
        nlohmann::ordered_json payload;
        payload["event"] = event;
        payload["step"] = text;
        if (auto c = weak.lock()) c->emit("proto", payload);
    };
    auto building = core::callproto::build_call_minutes(call.ctx.core, event, std::move(call.arg<json>("rec")),
                                                        std::move(call.arg<json>("src")), std::move(mime), std::move(step));
    auto minutes = co_await std::move(building);
    if (!minutes) {
        // The journal gets the whole chain of causes, the page only the short text.
        core::journal::write(true, "протокол записи: " + minutes.error().chain());
        co_return fail(minutes.error().text);
    }
    co_return reply(std::move(*minutes));
}

// Reads the saved state directly and awaits nothing, hence a plain function and not a coroutine.
Answer proto_saved(Call& call) {
    return reply(core::callproto::saved_state(call.arg<std::string>("event")));
}

}  // namespace drelt::app::ai
