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
    ~TlsServer();
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void serve();
    void answer(int fd);
    int listener_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace callwin_test
