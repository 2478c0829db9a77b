// Conversations with the owner's AI server: the gate, the one WebSocket of the core, the commands.
#include "drelt/core/ai/talk.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <tuple>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/base/async_mutex.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/matrix/http/url.hpp"
#include "drelt/platform/escape.hpp"
#include "base/text.hpp"

namespace drelt::core::talk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using nlohmann::json;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the coroutines below handle network failures with plain branches.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The TLS stream of the socket. Its WebSocket teardown only closes the TCP connection: a TLS shutdown
// would wait on a server that may still be sending, and its error would hide why the socket ended.
struct TlsSocket : ssl::stream<tcp::socket> {
    using ssl::stream<tcp::socket>::stream;
};

template <class TeardownHandler>
void async_teardown(beast::role_type, TlsSocket& socket, TeardownHandler&& handler) {
    // The close result is handed to the handler, so whoever waits for the teardown learns of it
    // through the usual error code.
    boost::system::error_code ec;
    socket.lowest_layer().close(ec);
    // Posted, not called: an asynchronous operation must not run its handler inside the call that
    // started it. append binds ec as the handler's argument.
    asio::post(socket.get_executor(), asio::append(std::forward<TeardownHandler>(handler), ec));
}

// The blocking counterpart of the overload above; Beast finds both by argument-dependent lookup on
// the stream type.
inline void teardown(beast::role_type, TlsSocket& socket, boost::system::error_code& ec) {
    socket.lowest_layer().close(ec);
}

// One connection to the server, held by shared_ptr: the core's slot, the reader and running
// operations each keep it alive, so taking it out of the slot never destroys it under a pending
// read or write.
struct Connection {
    using Strand = asio::strand<asio::any_io_executor>;
    // Members are initialised in declaration order, and the stream is built from both the strand
    // and the TLS context. Keep those two declared before it.
    Connection(asio::any_io_executor ex, ssl::context tls_context)
        : strand(asio::make_strand(ex)), tls(std::move(tls_context)), stream(strand, tls) {}

    // The TCP socket under the TLS and WebSocket layers. Closing it makes a pending read, write or
    // handshake complete with an error, which is how deadlines interrupt them.
    tcp::socket& socket() { return beast::get_lowest_layer(stream); }

    Strand strand;
    ssl::context tls;
    ws::stream<TlsSocket> stream;  // touched on the strand only
    // Beast allows one outstanding write per stream, and the strand alone does not ensure that,
    // because a coroutine gives it up while it waits. Take this lock before starting a write.
    AsyncMutex writer;                            // one frame at a time
    // Atomic because the reader sets it on the strand while open() looks at it from another
    // executor.
    std::atomic<bool> finished{false};            // the reader has ended
    std::atomic<bool> aborted{false};             // closed by us: the reader ends without a word
};

namespace {

// Read each time a Deadline is made, so a change made through timing() applies from the next wait
// on and leaves running timers as they are.
Timing the_timing;

std::string silence_text() {
    // The cast drops fractions: a silence limit of 1500 ms is reported as 1 second.
    return "мозг молчит " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(the_timing.silence).count()) +
           " с";
}

// Builds a fresh client context for each connection, so a change in the extra roots takes effect
// at the next open.
Result<ssl::context, std::string> tls_context() {
    auto roots = lib::extra_roots();
    if (!roots) return fail(roots.error());
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    // The system's certificate paths are loaded only when there are no extra roots. With even one
    // extra root, the server's chain must lead to one of the listed certificates.
    if (roots->empty()) {
        ctx.set_default_verify_paths(ec);
        if (ec) return fail(ec.message());
    }
    for (const auto& pem : *roots) {
        ctx.add_certificate_authority(asio::buffer(pem), ec);
        // One unreadable certificate fails the whole context rather than being skipped.
        if (ec) return fail("сертификат центра: " + ec.message());
    }
    return ctx;
}

// SNI and the name check: a host name by its DNS names, an address by its IP entries.
Status check_peer_as(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    // Parsed only for its error code: success means the host is an address literal, failure means
    // it is a name. The parsed value itself is not needed.
    asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        // No SNI is sent on this branch, since SNI carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail(std::string("адрес не проверить"));
        return {};
    }
    // Two separate jobs: the first call tells the server which name is wanted, so it can choose a
    // certificate; the second makes verification demand that name in it. Without the second, a
    // valid certificate for another host would pass.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
        return fail(std::string("имя сервера не проверить"));
    return {};
}

// A deadline that, when it passes, closes the socket under whatever waits on it.
struct Deadline {
    // The timer runs on the connection's strand, so its close never overlaps another handler using
    // the stream. It holds a weak pointer, so a waiting timer does not keep the connection alive,
    // and it shares the flag, so the handler may run after the Deadline itself is gone.
    Deadline(const std::shared_ptr<Connection>& c, std::chrono::milliseconds after) : timer(c->strand, after) {
        timer.async_wait([weak = std::weak_ptr<Connection>(c), fired = passed](boost::system::error_code ec) {
            // Cancelling completes the wait with an error; only a deadline that really passed goes
            // on to close the socket.
            if (ec) return;
            *fired = true;
            if (auto conn = weak.lock()) {
                boost::system::error_code ignored;
                conn->socket().close(ignored);
            }
        });
    }
    ~Deadline() { timer.cancel(); }
    // The interrupted operation reports just a generic error, so callers ask here whether the
    // deadline was the cause.
    bool missed() const { return *passed; }

    std::shared_ptr<std::atomic<bool>> passed = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer;
};

// On the connection's strand. Only the status of the answer is judged here; Beast itself checks the
// accept key.
asio::awaitable<Status> handshake(std::shared_ptr<Connection> c, std::string host, std::uint16_t port,
                                  std::string token) {
    // Covers everything up to the WebSocket answer. The shorter deadline below runs inside it and
    // covers only name lookup, TCP and TLS.
    Deadline whole(c, the_timing.handshake);
    // Failures leave through here so that an expired overall deadline wins over the error it
    // provoked: the timer closes the socket, the operation reports an abort, and the caller gets
    // "время вышло".
    auto failed = [&](std::string cause) -> Status {
        return fail(whole.missed() ? std::string("время вышло") : std::move(cause));
    };
    {
        // Ends with this block, so its timer is cancelled before the WebSocket upgrade, which then
        // runs under the overall deadline alone.
        Deadline connecting(c, the_timing.connect);
        auto slow = [&] { return connecting.missed(); };
        tcp::resolver resolver(c->strand);
        auto [rerr, found] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
        if (rerr) co_return failed(rerr.message());
        // Tries the resolved addresses in turn until one accepts, so a host with several addresses
        // survives a dead one.
        auto [cerr, at] = co_await asio::async_connect(c->socket(), found, use_tuple);
        if (cerr) co_return failed(slow() ? "соединение не установилось" : cerr.message());
        // Must come before the TLS handshake, which sends the name and checks the certificate
        // against these settings.
        if (auto checked = check_peer_as(c->stream.next_layer().native_handle(), host); !checked)
            co_return failed(checked.error());
        auto [terr] = co_await c->stream.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        if (terr) co_return failed(slow() ? "соединение не установилось" : "TLS: " + terr.message());
    }
    // A longer message makes the read fail, and end_reason() turns that error into a text with the
    // limit.
    c->stream.read_message_max(max_message);
    // Each outgoing message goes as a single frame instead of being split by the write buffer's
    // size.
    c->stream.auto_fragment(false);
    // Runs when Beast builds the upgrade request. The token is captured by value because the
    // stream keeps the decorator.
    c->stream.set_option(ws::stream_base::decorator([token](ws::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
        req.set(beast::http::field::user_agent, "drelt");
    }));
    // Passed in so that a refusal can be reported by its HTTP status and not only as a failed
    // upgrade.
    ws::response_type answer;
    auto [herr] = co_await c->stream.async_handshake(answer, host + ":" + std::to_string(port), "/ws", use_tuple);
    if (herr) {
        int status = answer.result_int();
        // A refusal with 401 gives "мозг ответил 401". A 101 that Beast still rejects, say for a
        // wrong accept key, falls through to Beast's own error text.
        if (status != 0 && status != 101) co_return failed("мозг ответил " + std::to_string(status));
        co_return failed(herr.message());
    }
    co_return Status{};
}

std::string end_reason(const boost::system::error_code& ec, bool silent) {
    // Tested first: the silence deadline ends the read by closing the socket, so the error code
    // would describe our own close and not the cause.
    if (silent) return silence_text();
    if (ec == ws::error::closed) return "мозг закрыл соединение";
    // The WebSocket protocol forbids a server to mask its frames, so this error means a peer that
    // breaks the protocol.
    if (ec == ws::error::bad_masked_frame) return "кадр мозга с маской";
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
        return "сообщение мозга длиннее " + std::to_string(max_message) + " байт";
    if (ec == ws::error::bad_opcode || ec == ws::error::bad_reserved_bits) return "неизвестный кадр";
    return ec.message();
}

// The reader, on the connection's strand: every whole message raised as "ai" until the socket ends.
asio::awaitable<void> reader(std::shared_ptr<Connection> c, EventSink sink) {
    // However the reader ends, the next open sees it ended.
    struct Finished {
        Connection& c;
        // Runs on an exception as well, so a failed reader cannot leave a dead connection looking
        // live to open().
        ~Finished() { c.finished = true; }
    } finished{*c};
    std::string reason;
    for (;;) {
        // A new buffer for each message, so nothing of the previous one is left in front of the
        // next.
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        bool silent = false;
        {
            // The silence limit is measured anew for each read. Pings are answered inside the read
            // without completing it, so only a whole message starts the count again.
            Deadline wait(c, the_timing.silence);
            std::tie(ec, std::ignore) = co_await c->stream.async_read(buffer, use_tuple);
            silent = wait.missed();
        }
        // Checked before the error and before delivery: after our own close, neither a late
        // message nor the read error reaches the sink.
        if (c->aborted) break;
        if (ec) {
            reason = end_reason(ec, silent);
            break;
        }
        std::string text = chat::text::valid_utf8(beast::buffers_to_string(buffer.data()));
        // Parsed without exceptions: bad input gives a discarded value, which costs one message
        // and not the connection. The ordered type keeps the server's key order.
        auto value = nlohmann::ordered_json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            journal::write(true, "разговоры: мозг прислал не JSON");
            continue;
        }
        // One message the page or the shell cannot take does not end the conversation.
        if (sink) guard::run("разговоры: сообщение мозга не передалось", [&] { sink("ai", value); });
    }
    // Set before the "lost" event goes out, so that an open() made in response to it replaces this
    // connection instead of reusing it.
    c->finished = true;
    // A close we asked for is not a loss: no journal line about a break and no "lost" event.
    if (c->aborted) co_return;
    boost::system::error_code ignored;
    c->socket().close(ignored);
    journal::write(false, "разговоры: соединение оборвалось — " + reason);
    if (sink) sink("ai", nlohmann::ordered_json{{"t", "lost"}});
}

// Must run on the strand with the writer lock held. The text is taken by value so that it stays in
// the coroutine frame, and the buffer stays valid, until the write completes.
asio::awaitable<boost::system::error_code> write_text(std::shared_ptr<Connection> c, std::string text) {
    c->stream.text(true);
    auto [ec, n] = co_await c->stream.async_write(asio::buffer(text), use_tuple);
    co_return ec;
}

// Close 1000 goes out; the answer is not waited for: the socket is shut a little later in any case.
asio::awaitable<void> close_on(std::shared_ptr<Connection> c) {
    // With the reader gone the conversation has already ended, so no close frame is tried.
    if (c->finished) {
        boost::system::error_code ignored;
        c->socket().close(ignored);
        co_return;
    }
    // The connection is a parameter, not a capture: a parameter is copied into the coroutine
    // frame, while captures live in the lambda object, which is destroyed when close_on() returns.
    auto last = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        // async_close also waits for the server's close frame; this bounds that wait to two
        // seconds.
        Deadline shut(c, std::chrono::seconds(2));
        co_await c->stream.async_close(ws::close_code::normal, use_tuple);
        boost::system::error_code ignored;
        c->socket().close(ignored);
    };
    asio::co_spawn(c->strand, last(c), platform::report_escape);
    co_return;
}

// Only the host is taken from the service address; the port comes from available().
Result<std::string, std::string> service_host() {
    auto base = matrix::http::parse_url(config::service_base());
    if (!base) return fail(base.error().describe());
    return base->host;
}

}  // namespace

Timing& timing() {
    return the_timing;
}

// The gate for both the WebSocket and the pictures. The missing port is tested before ownership,
// so a non-owner of a service without a brain is told there is none.
asio::awaitable<Result<std::uint16_t, std::string>> available(Core& core) {
    auto me = co_await brain::who_am_i(core);
    if (!me) co_return fail(me.error());
    if (!me->port) co_return fail(std::string(no_brain_text));
    if (!me->owner) co_return fail(std::string(not_owner_text));
    co_return *me->port;
}

asio::awaitable<Status> open(Core& core) {
    // Held until the new connection is stored. Two simultaneous calls therefore make one
    // connection: the second waits, finds a live entry and returns at once.
    auto slot = co_await core.talk_lock().lock();
    auto& entry = core.talk_slot();
    if (entry && !entry->finished) co_return Status{};
    auto port = co_await available(core);
    if (!port) co_return fail(port.error());
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    // The exact cause goes to the journal while the caller gets one general text. Errors of the
    // gate and of the token are returned as they are.
    auto not_open = [](const std::string& cause) {
        journal::write(true, "разговоры: соединение не открылось: " + cause);
        return fail(std::string(no_link_text));
    };
    auto host = service_host();
    if (!host) co_return not_open(host.error());
    auto tls = tls_context();
    if (!tls) co_return not_open(tls.error());
    auto c = std::make_shared<Connection>(co_await asio::this_coro::executor, std::move(*tls));
    auto shaking = handshake(c, *host, *port, std::move(*token));
    // The handshake runs on the connection's strand because it touches the stream; this coroutine
    // waits on its own executor.
    auto shaken = co_await asio::co_spawn(c->strand, std::move(shaking), asio::use_awaitable);
    if (!shaken) {
        // The close is posted because the socket may be touched only on its strand; the captured
        // pointer keeps it alive until then.
        asio::post(c->strand, [c] {
            boost::system::error_code e;
            c->socket().close(e);
        });
        co_return not_open(shaken.error());
    }
    guard::spawn(c->strand, "разговоры: чтение", reader(c, core.event_sink()));
    if (entry) {
        // A dead entry: its reader has already ended; its socket goes with it.
        entry->aborted = true;
        // Captures a copy of the pointer, since the slot is overwritten just below.
        asio::post(entry->strand, [old = entry] {
            boost::system::error_code e;
            old->socket().close(e);
        });
    }
    // Replaced only after a successful handshake. After a failed one a finished entry stays in the
    // slot, and the next open() tries again.
    entry = std::move(c);
    journal::write(false, "разговоры: соединение с мозгом открыто");
    co_return Status{};
}

asio::awaitable<Status> send(Core& core, const json& value) {
    if (auto opened = co_await open(core); !opened) co_return opened;
    std::shared_ptr<Connection> c;
    {
        // Held only to copy the pointer, so a slow write does not block open() or close().
        auto slot = co_await core.talk_lock().lock();
        c = core.talk_slot();
    }
    // close() can empty the slot between the return of open() and this lock.
    if (!c) co_return fail(std::string(no_link_text));
    // Held to the end of the function, which keeps parallel sends from overlapping on the stream.
    auto writing = co_await c->writer.lock();
    auto writing_text = write_text(c, value.dump());
    auto ec = co_await asio::co_spawn(c->strand, std::move(writing_text), asio::use_awaitable);
    if (ec) {
        journal::write(true, "разговоры: не отправилось: " + ec.message());
        co_return fail(std::string(no_link_text));
    }
    co_return Status{};
}

asio::awaitable<void> close(Core& core) {
    std::shared_ptr<Connection> c;
    {
        auto slot = co_await core.talk_lock().lock();
        // The slot is emptied first, so an open() from here on builds a new connection instead of
        // picking up the one being closed.
        c = std::move(core.talk_slot());
        core.talk_slot().reset();
    }
    if (!c) co_return;
    {
        // Lets a frame already being written finish before the close frame is sent.
        auto writing = co_await c->writer.lock();
        // Set before closing, or the reader would announce the end as a lost connection.
        c->aborted = true;
        co_await asio::co_spawn(c->strand, close_on(c), asio::use_awaitable);
    }
    journal::write(false, "разговоры: соединение закрыто");
}

bool chat_id_ok(std::string_view chat) {
    // 79 characters pass, 80 do not. Letters are compared by ASCII range, so the result does not
    // depend on the locale, and an underscore or a non-ASCII byte is refused.
    if (chat.empty() || chat.size() > 79) return false;
    for (char ch : chat) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return false;
    }
    return true;
}

json ask_message(std::uint64_t id, const std::string& chat, const std::string& text, bool base) {
    json m = {{"chat", chat}, {"files", json::array()}, {"id", id}, {"t", "ask"}, {"text", text}};
    // The key is left out, not sent as false, when the question is not about the base.
    if (base) m["base"] = true;
    return m;
}

asio::awaitable<Status> ask(Core& core, std::uint64_t id, std::string chat, std::string text, bool base) {
    // Both checks come before send(), so a bad question does not open a connection.
    if (!chat_id_ok(chat)) co_return fail(std::string("неверная беседа"));
    if (chat::text::blank(text)) co_return fail(std::string("пустой вопрос"));
    json message = ask_message(id, chat, text, base);
    if (auto sent = co_await send(core, message); !sent) co_return sent;
    // Success means the question was written. The answer arrives later through the reader as "ai"
    // events. Only the length is logged, not the text.
    journal::write(false, "разговоры: вопрос ушёл, " + std::to_string(chat::text::count_chars(text)) + " знаков" +
                              (base ? ", по базе" : ""));
    co_return Status{};
}

asio::awaitable<Status> stop(Core& core, std::string chat) {
    json message = json::object();
    message["chat"] = std::move(chat);
    message["t"] = std::string("stop");
    // Goes through send(), so it opens a connection if none is live.
    if (auto sent = co_await send(core, message); !sent) co_return sent;
    journal::write(false, "разговоры: ответ остановлен");
    co_return Status{};
}

namespace {

// Fetches over a request of its own, not the WebSocket, so pictures work without an open
// conversation. It passes the same gate each time.
asio::awaitable<Result<std::string, std::string>> picture_bytes(Core& core, std::string path, brain::Query query) {
    auto port = co_await available(core);
    if (!port) co_return fail(port.error());
    auto token = co_await core.access_token();
    if (!token) co_return fail(token.error());
    auto bytes = co_await brain::get(*port, std::move(path), std::move(query), std::move(*token));
    if (!bytes) {
        journal::write(true, "разговоры: картинка не пришла: " + bytes.error().chain());
        co_return fail(std::string("Картинка не пришла"));
    }
    co_return std::move(*bytes);
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> picture(Core& core, std::string id, lib::ReducePicture reduce,
                                                          asio::any_io_executor blocking) {
    brain::Query query;
    query.emplace_back(std::string("id"), std::move(id));
    auto bytes = co_await picture_bytes(core, std::string("/upload"), std::move(query));
    if (!bytes) co_return fail(bytes.error());
    // Captures by reference, which holds because this coroutine waits for the work and keeps its
    // frame until then.
    auto work = [&]() -> asio::awaitable<std::optional<std::string>> {
        co_return reduce(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                       bytes->size()));
    };
    // The reduction runs on the blocking executor, so it does not hold up the executor that serves
    // the conversation.
    std::optional<std::string> webp = co_await asio::co_spawn(blocking, work(), asio::use_awaitable);
    if (!webp) co_return fail(std::string("не картинка"));
    co_return lib::image_data_url(std::string_view(*webp));
}

asio::awaitable<Result<std::string, std::string>> thumb(Core& core, std::string id) {
    // Unlike picture(), the bytes are not reduced; they are encoded just as the server sent them.
    std::string path = "/thumb/" + id;
    auto bytes = co_await picture_bytes(core, std::move(path), brain::Query{});
    if (!bytes) co_return fail(bytes.error());
    co_return lib::image_data_url(std::string_view(*bytes));
}

}  // namespace drelt::core::talk
