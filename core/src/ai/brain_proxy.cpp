// The page's way to the owner's AI server: the guarded JSON proxy `brain`, and speech to text.
#include <zlib.h>

#include <boost/asio/post.hpp>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media_commands.hpp"
#include "drelt/core/media/media_library.hpp"
#include "drelt/core/state/core.hpp"
#include "base/text.hpp"

namespace drelt::core::brain {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The whole value must be "gzip" in any letter case: "GZIP" matches, a list such as "gzip, br"
// fails on its length. tolower is undefined for negative values, hence the cast to unsigned char.
bool gzip_marked(const lib::ServiceReply& reply) {
    auto encoding = reply.header("content-encoding");
    if (!encoding || encoding->size() != 4) return false;
    std::string lower;
    for (char c : *encoding) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "gzip";
}

// Text passes only if valid_utf8 hands it back unchanged.
bool strict_utf8(std::string_view s) {
    return chat::text::valid_utf8(s) == s;
}

// What the server said on a failed status: its `error` text, else the status.
std::string refusal(const json& body, long status) {
    if (auto error = lib::json_text(body, "error")) return *error;
    return "мозг ответил " + std::to_string(status);
}

// Steps after the address is known; every outcome here is journalled by the caller.
asio::awaitable<Result<json, ChainError>> exchange(std::uint16_t port, const std::string& path, const Query& query,
                                                   std::optional<json> body, const std::string& token) {
    auto address = url(port, path, query);
    if (!address) co_return fail(ChainError{refused_text, {}});
    auto client = lib::service_client(proxy_timeout);
    if (!client) co_return fail(ChainError{client.error(), {}});
    lib::ServiceRequest request{.method = body ? "POST" : "GET", .url = std::move(*address)};
    // This limits the reply itself; gunzip applies a limit of its own to what the reply unpacks
    // to.
    request.max_body = proxy_max_body;
    bearer(request, token);
    request.headers.push_back("Accept-Encoding: gzip");
    if (body) {
        request.headers.push_back("Content-Type: application/json");
        request.body = body->dump();
    }
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return fail(ChainError{silent_text, reply.error()});
    std::string text;
    if (gzip_marked(*reply)) {
        auto unpacked = gunzip(reply->body);
        if (!unpacked) co_return fail(ChainError{unpack_text, unpacked.error()});
        // Broken UTF-8 in an unpacked body fails the exchange, whereas a body sent without gzip is
        // used in whatever form valid_utf8 returns it.
        if (!strict_utf8(*unpacked)) co_return fail(ChainError{unpack_text, "не UTF-8"});
        text = std::move(*unpacked);
    } else {
        text = chat::text::valid_utf8(reply->body);
    }
    json value = json::parse(text, nullptr, false);
    // Text that is not JSON counts as null from here on, so with a 2xx status the page gets null
    // as a successful answer.
    if (value.is_discarded()) value = nullptr;
    // Stricter than brain::get: a 3xx status fails here too.
    if (reply->status < 200 || reply->status > 299) co_return fail(ChainError{refusal(value, reply->status), {}});
    co_return value;
}

std::string size_kib(std::size_t bytes) {
    return std::to_string(bytes / 1024);
}

}  // namespace

Result<std::string, std::string> gunzip(std::string_view packed, std::size_t limit) {
    z_stream s{};
    // 16 + MAX_WBITS makes inflate accept the gzip format only; a zlib or raw deflate stream is an
    // error.
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return fail(std::string("zlib не запустился"));
    std::string out;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    s.avail_in = static_cast<uInt>(packed.size());
    char chunk[65536];
    int rc = Z_OK;
    // inflate answers Z_OK while the stream goes on, and each turn offers a fresh 64 KiB of room:
    // 150000 bytes come out as 65536, 65536 and 18928. Empty input ends at once with Z_BUF_ERROR
    // and is a failure.
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(chunk);
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        // Stopped before it is kept: a small answer may unpack to gigabytes.
        if (out.size() + (sizeof chunk - s.avail_out) > limit) {
            // zlib's own state is freed only by inflateEnd, so this early exit has to call it as
            // well.
            inflateEnd(&s);
            return fail("распакованный ответ больше " + std::to_string(limit >> 20) + " МБ");
        }
        out.append(chunk, sizeof chunk - s.avail_out);
        // Input used up before the stream's end: a cut stream.
        if (rc == Z_OK && s.avail_in == 0 && s.avail_out != 0) rc = Z_BUF_ERROR;
    }
    // The reason is copied before the stream is closed. zlib leaves msg null when the input is
    // merely cut short, hence the spare text.
    std::string reason = s.msg ? s.msg : "поток gzip оборван";
    inflateEnd(&s);
    if (rc != Z_STREAM_END) return fail(reason);
    return out;
}

asio::awaitable<Result<json, std::string>> proxy(Core& core, std::string path, Query query,
                                                 std::optional<json> body, asio::any_io_executor blocking) {
    // Identity, port and token must be there before anything is sent. A failure among them goes
    // back without a journal line, while the outcome of exchange gets one either way.
    auto me = co_await core.identity();
    if (!me) co_return fail(me.error());
    if (!me->port) co_return fail(std::string(talk::no_brain_text));
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    auto answer = co_await exchange(*me->port, path, query, std::move(body), *token);
    if (!answer) {
        // The journal keeps the whole chain of causes; the page gets the first text alone.
        journal::write(true, "мозг " + path + ": " + answer.error().chain());
        co_return fail(std::move(answer.error().text));
    }
    journal::write(false, "мозг " + path + ": ответ пришёл");
    // Only a successful answer for exactly "/feed" starts the cleaning; a path below it does not.
    // The work is posted to `blocking`, and this coroutine does not wait for it.
    if (path == "/feed") asio::post(blocking, [] { lib::clean_feed_cache(); });
    co_return std::move(*answer);
}

AudioKind audio_kind(std::string_view b) {
    auto starts = [&](std::string_view head) { return b.substr(0, head.size()) == head; };
    if (b.size() >= 4 && starts("OggS")) return {"audio/ogg", "ogg"};
    if (b.size() >= 4 && starts("RIFF")) return {"audio/wav", "wav"};
    // Either an ID3 tag or the eleven set bits that open an MPEG frame: FF FB passes because FB is
    // at least E0, FF D8 does not.
    if ((b.size() >= 3 && starts("ID3")) ||
        (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0))
        return {"audio/mpeg", "mp3"};
    if (b.size() >= 4 && starts("\x1A\x45\xDF\xA3")) return {"audio/webm", "webm"};
    // Whatever was not recognised above, empty input included, goes out as MP4 audio.
    return {"audio/mp4", "m4a"};
}

asio::awaitable<Result<std::string, ChainError>> recognise(std::uint16_t port, std::string token,
                                                           std::string audio) {
    AudioKind kind = audio_kind(audio);
    auto client = lib::service_client(stt_timeout);
    if (!client) co_return fail(ChainError{client.error(), {}});
    auto address = url(port, "/stt");
    if (!address) co_return fail(ChainError{address.error(), {}});
    // The format and the size are taken first because the bytes are moved into the request below.
    const std::size_t size = audio.size();
    lib::ServiceRequest request{.method = "POST", .url = std::move(*address)};
    request.max_body = stt_max_body;
    bearer(request, token);
    request.headers.push_back("Content-Type: " + kind.type);
    request.headers.push_back("x-name: voice." + kind.ending);
    request.body = std::move(audio);
    auto reply = co_await (*client)->send(std::move(request));
    if (!reply) co_return fail(ChainError{silent_text, reply.error()});
    json body = json::parse(reply->body, nullptr, false);
    if (reply->status < 200 || reply->status > 299) {
        auto error = lib::json_text(body, "error");
        co_return fail(ChainError{"Мозг не распознал: " + (error ? *error : "ответ " + std::to_string(reply->status)), {}});
    }
    // A successful answer without "text" becomes an empty string, so the caller gets a success
    // with no words, not a failure.
    std::string text = chat::text::trim(lib::json_text(body, "text").value_or(""));
    journal::write(false, "расшифровка голосового: " + kind.ending + ", " + size_kib(size) + " КБ, " +
                              std::to_string(chat::text::count_chars(text)) + " знаков");
    co_return text;
}

asio::awaitable<Result<std::string, std::string>> stt(std::shared_ptr<Core> core, json src) {
    auto failed = [](ChainError e) {
        // A text that begins with "danger:" still goes to the caller but is left out of the
        // journal.
        if (!e.text.starts_with("danger:")) journal::write(true, "расшифровка голосового: " + e.chain());
        return fail(std::move(e.text));
    };
    auto me = co_await core->identity();
    if (!me) co_return failed({me.error(), {}});
    if (!me->port) co_return failed({talk::no_brain_text, {}});
    lib::MediaUse use = co_await lib::media_use(core);
    // The origin must be worked out before fetch_voice, because `src` is moved away there.
    lib::MediaOrigin origin = co_await lib::media_origin(core, src);
    auto audio = co_await lib::fetch_voice(use.ctx, std::move(src), origin);
    if (!audio) co_return failed({audio.error(), {}});
    auto token = co_await core->access_token();
    if (!token) co_return failed({token.error(), {}});
    auto text = co_await recognise(*me->port, std::move(*token), std::move(*audio));
    if (!text) co_return failed(std::move(text.error()));
    co_return std::move(*text);
}

}  // namespace drelt::core::brain
