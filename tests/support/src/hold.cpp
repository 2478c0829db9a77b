/*
 * Drives the holding proxy through its /_hold/ control paths, each call being one blocking HTTP
 * request made by control(). A Hold registers a rule under a unique id in its constructor, uses
 * that id to ask how many requests matched, and releases the rule at the latest in its destructor.
 * The passed_ functions stand apart from rules: a test takes a mark, lets the client act, then
 * asks for the requests after that mark. Setting up a rule and reading the passed requests throw
 * on failure, while the counting and releasing calls do not check for it that way.
 */
#include "drelt/testsupport/hold.hpp"

#include <nlohmann/json.hpp>
#include <climits>
#include <stdexcept>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::testsupport {

using nlohmann::json;

std::string held_homeserver() {
    return env("DRELT_TEST_HS_HOLD");
}

namespace {

HttpAnswer control(const std::string& method, const std::string& what, const json& body, long timeout_ms = 30000) {
    HttpOptions o;
    o.method = method;
    // A null body means none is sent; dumping it would send the text "null".
    if (!body.is_null()) o.body = body.dump();
    o.ca_file = test_ca();
    o.timeout_ms = timeout_ms;
    return http(held_homeserver() + "/_hold/" + what, o);
}

}  // namespace

long passed_mark() {
    // No request can be numbered beyond LONG_MAX, so this asks for the current counter without
    // wanting any requests listed.
    auto got = control("GET", "passed?from=" + std::to_string(LONG_MAX) + "&has=", nullptr);
    if (got.status != 200) throw std::runtime_error("the holding proxy did not answer: " + got.body + got.error);
    return got.json().value("seq", 0L);
}

std::vector<PassedRequest> passed_since(long mark, const std::vector<std::string>& pieces) {
    std::string query = "passed?from=" + std::to_string(mark);
    // Each piece becomes its own "has" parameter, escaped so that an & or = inside it cannot split
    // the query.
    for (const auto& p : pieces) query += "&has=" + url_escape(p);
    auto got = control("GET", query, nullptr);
    if (got.status != 200) throw std::runtime_error("the holding proxy did not answer: " + got.body + got.error);
    const json answer = got.json();
    std::vector<PassedRequest> out;
    for (const auto& r : answer["requests"]) out.push_back({r.value("method", ""), r.value("path", "")});
    return out;
}

Hold::Hold(HoldMatch match, std::optional<HoldFailure> failure) : id_(unique_name("hold")) {
    json rule = {{"id", id_}};
    if (!match.method.empty()) rule["method"] = match.method;
    if (!match.path.empty()) rule["path"] = match.path;
    if (!match.body.empty()) rule["body"] = match.body;
    if (failure) {
        rule["fail"] = {{"status", failure->status}, {"errcode", failure->errcode}, {"error", failure->error}};
        // The optional keeps an explicit false apart from a member that is left out.
        if (failure->soft_logout) rule["fail"]["soft_logout"] = *failure->soft_logout;
    }
    auto got = control("POST", "rule", rule);
    // When this throws, the destructor does not run, so no release is sent for the refused rule.
    if (got.status != 200) throw std::runtime_error("the holding proxy refused a rule: " + got.body + got.error);
}

Hold::~Hold() {
    release();
}

bool Hold::wait_caught(int n, long timeout_ms) {
    // The proxy does the waiting. The HTTP time-out is 5 s longer (30000 gives 35000) so that its
    // own verdict arrives before the transport gives up.
    auto got = control("GET", "caught?id=" + url_escape(id_) + "&n=" + std::to_string(n) +
                                  "&timeout_ms=" + std::to_string(timeout_ms),
                       nullptr, timeout_ms + 5000);
    return got.status == 200;
}

int Hold::caught() {
    // Asking for zero matches with no time-out returns the present count at once.
    auto got = control("GET", "caught?id=" + url_escape(id_) + "&n=0&timeout_ms=0", nullptr);
    return got.status == 200 ? got.json().value("caught", 0) : 0;
}

void Hold::release() {
    if (released_) return;
    // Set before the request, so the destructor does not send a second release after an explicit
    // one.
    released_ = true;
    (void)control("POST", "release", json{{"id", id_}});
}

}  // namespace drelt::testsupport
