/*
 * Runs a TLS server on the loopback address for a test to point a client at. The constructor
 * binds, listens and starts serve() on a thread, which hands each accepted connection to a worker
 * running answer(). With the four-argument constructor, client_hello() picks the certificate chain
 * during the handshake. The workers share the SSL_CTX and serve() polls the listener, so the
 * destructor joins the threads before it releases either.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace callwin_test {
namespace {

std::string websocket_accept(const std::string& key) {
    // The accept value of RFC 6455: the key with the protocol's fixed GUID appended, hashed with
    // SHA-1 and written in base64. The 20 bytes of the digest become 28 characters and a
    // terminator, which fit in out.
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Whether a ClientHello's ALPN list names "h2".
bool offers_h2(SSL* ssl) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) ||
        len < 2)
        return false;
    // Two bytes of list length come first, then each name after its own length byte. With
    // "http/1.1" before "h2", at goes from 2 to 2 + 1 + 8 = 11, where the length 2 and both
    // letters match. A name running past the end gives false.
    for (size_t at = 2; at < len;) {
        const size_t n = ext[at];
        if (at + 1 + n > len) return false;
        if (n == 2 && ext[at + 1] == 'h' && ext[at + 2] == '2') return true;
        at += 1 + n;
    }
    return false;
}

std::string header(const std::string& request, const std::string& name) {
    auto at = request.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    at += name.size() + 3;
    while (at < request.size() && request[at] == ' ') ++at;
    return request.substr(at, request.find("\r\n", at) - at);
}

}  // namespace

TlsServer::TlsServer(const std::string& chain, const std::string& key) {
    // A client that went away must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the test server's certificate does not load: " + chain);
    ctx_ = ctx;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left 0, so the system chooses a free one and getsockname reads it back.
    // Listening comes before the thread starts, so a client may connect as soon as the constructor
    // returns.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("the test server cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TlsServer::TlsServer(const std::string& chain, const std::string& key, const std::string& h2_chain,
                     const std::string& h2_key)
    : TlsServer(chain, key) {
    h2_chain_ = h2_chain;
    h2_key_ = h2_key;
    SSL_CTX_set_client_hello_cb(
        static_cast<SSL_CTX*>(ctx_),
        [](SSL* ssl, int* alert, void* self) { return client_hello(ssl, alert, self); }, this);
}

int TlsServer::client_hello(void* ssl_, int*, void* self_) {
    auto* ssl = static_cast<SSL*>(ssl_);
    auto* self = static_cast<TlsServer*>(self_);
    // The second chain is set on this connection's SSL alone; the shared context keeps the first
    // one for clients that do not offer h2. An error here ends the handshake.
    if (offers_h2(ssl) && (SSL_use_certificate_chain_file(ssl, self->h2_chain_.c_str()) != 1 ||
                           SSL_use_PrivateKey_file(ssl, self->h2_key_.c_str(), SSL_FILETYPE_PEM) != 1))
        return SSL_CLIENT_HELLO_ERROR;
    return SSL_CLIENT_HELLO_SUCCESS;
}

TlsServer::~TlsServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The poll gives up after 100 ms so that stop_ is noticed even when nobody connects.
        if (poll(&p, 1, 100) != 1) continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // One thread a connection: chromium holds its own open while it waits for the certificate decision,
        // and our own look at the certificate comes on another.
        workers_.emplace_back([this, fd] { answer(fd); });
    }
    for (auto& w : workers_) w.join();
}

void TlsServer::answer(int fd) {
    {
        // Each wait for data ends after five seconds, so a silent client cannot block the worker,
        // and the destructor waiting for it, forever.
        timeval t{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string answer;
            if (!header(request, "Sec-WebSocket-Key").empty()) {
                answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + websocket_accept(header(request, "Sec-WebSocket-Key")) +
                         "\r\n\r\n";
                // One whole text frame by RFC 6455: 0x81 marks a final fragment with the text
                // opcode, 0x05 is the length of "hello" without a mask bit, as a server sends it.
                answer += std::string("\x81\x05", 2) + "hello";
            } else if (!request.empty()) {
                answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                         "Access-Control-Allow-Private-Network: true\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            }
            if (!answer.empty()) SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            // Let the WebSocket message be read before the connection goes.
            if (answer.rfind("HTTP/1.1 101", 0) == 0) SSL_read(ssl, buf, sizeof buf);
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it, so close
        // follows.
        SSL_free(ssl);
        close(fd);
    }
}

}  // namespace callwin_test
