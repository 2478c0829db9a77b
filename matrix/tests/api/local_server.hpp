#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each request goes to a handler that scripts the
// answer (status, headers, body, a delay, or no answer at all). Keep-alive is honoured.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drelt::matrix::testing {

struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;  // never answer (until the server stops)
};

class LocalServer {
public:
    explicit LocalServer(std::function<Reply(const SeenRequest&)> handler);
    ~LocalServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::vector<SeenRequest> seen() const;

private:
    void accept_loop();
    void serve(int fd);

    std::function<Reply(const SeenRequest&)> handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A Matrix error answer.
Reply matrix_error(int status, const std::string& errcode, const std::string& error,
                   const std::string& extra_json = "");

}  // namespace drelt::matrix::testing
