#pragma once
// A small HTTPS and WebSocket server on 127.0.0.1 for the certificate tests: every request gets "ok" (with
// a header that lets any page read it), a WebSocket upgrade gets one text message "hello".
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace callwin_test {

class TlsServer {
public:
    // chain and key are PEM files: the server's certificate first, then any it sends along.
    TlsServer(const std::string& chain, const std::string& key);
    // A man in the middle who tells clients apart by their handshake: one that offers HTTP/2 (a browser) is
    // shown h2_chain, any other (a look of one's own without ALPN) the chain of the real server.
    TlsServer(const std::string& chain, const std::string& key, const std::string& h2_chain,
              const std::string& h2_key);
    ~TlsServer();
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void serve();
    void answer(int fd);
    static int client_hello(void* ssl, int* alert, void* self);
    int listener_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::string h2_chain_, h2_key_;
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace callwin_test
