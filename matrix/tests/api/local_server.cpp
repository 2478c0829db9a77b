/*
 * Answers HTTP/1.1 requests on a loopback socket with whatever a handler function returns. The
 * constructor starts an acceptor thread, which gives each connection a thread of its own; that
 * thread reads a request, records it, calls the handler and writes the reply, then waits for the
 * next request on the same connection. The record of requests and the list of sockets are shared
 * under one mutex. The handler is called outside that mutex and possibly from several threads at
 * once, so it must guard its own state.
 */
#include "local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace drelt::matrix::testing {

LocalServer::LocalServer(std::function<Reply(const SeenRequest&)> handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and servers running side by side do not
    // collide. getsockname() below reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the new thread uses listen_fd_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Once the acceptor is joined, threads_ and open_fds_ no longer grow and can be
// walked. shutdown() then wakes threads blocked in recv(), and the descriptors are closed after
// the joins, so that no thread is left using a number the system may hand out again. A reply still
// in its delay holds up the join until the delay is over.
LocalServer::~LocalServer() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : open_fds_) ::close(fd);
    ::close(listen_fd_);
}

std::vector<SeenRequest> LocalServer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void LocalServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stopping_ even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

namespace {

// Gives false both when the peer has closed and on an error. New bytes are appended, so whatever
// an earlier read left in the buffer stays in front.
bool read_more(int fd, std::string& buffer) {
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        default:
            return "Status";
    }
}

}  // namespace

void LocalServer::serve(int fd) {
    std::string buffer;
    while (!stopping_) {
        size_t end;
        // Searches before reading, since the buffer may already hold the next request from the
        // previous read.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(fd, buffer)) return;
        SeenRequest request;
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        request.method = first.substr(0, first.find(' '));
        // Takes what lies between the first and the last space. In "GET /a HTTP/1.1" these are at
        // 3 and 6, so substr(4, 2) gives "/a".
        request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Lower case makes the content-length lookup below work however the client spells
                // it. If a name comes twice, the later value wins.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                // For a value that is empty or all spaces the search gives npos, and erase() then
                // clears the whole string.
                value.erase(0, value.find_first_not_of(' '));
                request.headers[name] = value;
            }
            pos = next + 2;
        }
        size_t length =
            request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        while (buffer.size() < length)
            if (!read_more(fd, buffer)) return;
        request.body = buffer.substr(0, length);
        // Bytes after the body belong to the next request and stay in the buffer.
        buffer.erase(0, length);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test can also see requests that never get an
            // answer.
            seen_.push_back(request);
        }
        Reply reply = handler_(request);
        if (reply.hang) {
            // Reads and ignores input until the client hangs up or the destructor shuts the socket
            // down.
            while (!stopping_ && read_more(fd, buffer)) {
            }
            return;
        }
        if (reply.delay.count()) std::this_thread::sleep_for(reply.delay);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        out += "Content-Length: " + std::to_string(request.method == "HEAD" ? 0 : reply.body.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        if (request.method != "HEAD") out += reply.body;
        // MSG_NOSIGNAL turns writing to a closed connection into an error here instead of a
        // SIGPIPE that would end the test process.
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
}

Reply matrix_error(int status, const std::string& errcode, const std::string& error,
                   const std::string& extra_json) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    // The texts go in unescaped, so they must not contain quotes or backslashes. extra_json is a
    // list of members without braces: "n":1 ends up as ,"n":1 before the closing brace.
    r.body = "{\"errcode\":\"" + errcode + "\",\"error\":\"" + error + "\"" +
             (extra_json.empty() ? "" : "," + extra_json) + "}";
    return r;
}

}  // namespace drelt::matrix::testing
