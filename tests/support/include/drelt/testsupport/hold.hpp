#pragma once
// A rule of the holding proxy in front of the test homeserver (tests/env/hold/proxy.mjs): requests that
// match it are held until released, or answered at once with an error. The rule lives as long as the
// object; whatever it still holds is released when it goes.
#include <optional>
#include <string>
#include <vector>

namespace drelt::testsupport {

// https://127.0.0.1:PORT of the proxy: point a client here instead of homeserver_tls().
std::string held_homeserver();

struct HoldMatch {
    std::string method;  // empty: any
    std::string path;    // a piece of the decoded path; empty: any
    std::string body;    // a piece of the request body; empty: any
};

struct HoldFailure {
    long status = 403;
    std::string errcode = "M_FORBIDDEN";
    std::string error = "held back by the test";
    std::optional<bool> soft_logout;  // the member of a refused token's error, when given
};

// What reached the proxy: the requests a client sent through it, in arrival order.
struct PassedRequest {
    std::string method;
    std::string path;  // decoded, without the query
    bool operator==(const PassedRequest&) const = default;
};
// The number of requests the proxy has seen so far: the mark for a later passed_since.
long passed_mark();
// The requests after the mark whose path holds one of the pieces.
std::vector<PassedRequest> passed_since(long mark, const std::vector<std::string>& pieces);

class Hold {
public:
    // Throws when the proxy does not take the rule.
    explicit Hold(HoldMatch match, std::optional<HoldFailure> failure = std::nullopt);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Waits until `n` requests matched; false when they did not within the time.
    bool wait_caught(int n = 1, long timeout_ms = 30000);
    int caught();
    // Passes what is held on, in arrival order, and ends the rule.
    void release();

private:
    std::string id_;
    bool released_ = false;
};

}  // namespace drelt::testsupport
