/*
 * Gives the tests their environment: settings come from environment variables, accounts are made
 * through the homeserver's admin registration endpoint, and later client requests carry the token
 * of such an account. Registration takes two requests, since the nonce from the first is signed
 * into the second. The limited homeserver is started on first use by running a control program,
 * and that start is shared by the whole process. Failures in setup throw, while a refused client
 * request comes back as JSON for the test to examine.
 */
#include "drelt/testsupport/testenv.hpp"

#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "drelt/testsupport/http.hpp"

extern char** environ;

namespace drelt::testsupport {

// An empty variable counts as unset, so both throw.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run the suite through scripts/test, which starts the test services");
    return v;
}

// The pid keeps test processes running side by side apart, the counter keeps calls within one
// apart: "wl" in process 4120 gives "wl-4120-1", then "wl-4120-2".
std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

namespace {

std::string hmac_sha1_hex(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        // Two digits per byte keep the leading zero, so 10 becomes "0a"; buf has room for these
        // and the terminator.
        std::snprintf(buf, sizeof buf, "%02x", out[i]);
        hex += buf;
    }
    return hex;
}

}  // namespace

Homeserver main_homeserver() {
    // Read without env() because this address is optional: unset gives an empty string, not an
    // exception.
    const char* tls = std::getenv("DRELT_TEST_HS_TLS");
    return {homeserver(), tls ? tls : "", env("DRELT_TEST_HS_SECRET")};
}

void control_homeserver(const std::string& action, bool limited) {
    std::vector<std::string> args = {env("DRELT_TEST_SYNAPSE")};
    if (limited) args.push_back("--limited");
    args.push_back(action);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // PATH is not searched, and the error is the return value, not errno.
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    // A signal may interrupt the wait; retrying keeps status from being read before the child has
    // ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("'" + args[0] + (limited ? " --limited " : " ") + action + "' failed (see its output above)");
}

Homeserver limited_homeserver() {
    static std::once_flag started;
    // If the start throws, the flag stays unset and the next call tries again.
    std::call_once(started, [] { control_homeserver("start", true); });
    return {env("DRELT_TEST_HS_LIMITED"), env("DRELT_TEST_HS_LIMITED_TLS"), env("DRELT_TEST_HS_LIMITED_SECRET")};
}

nlohmann::json client_call(const Account& who, const std::string& method, const std::string& path,
                           const nlohmann::json& body) {
    HttpOptions o;
    o.method = method;
    o.body = body.dump();
    o.token = who.access_token;
    const auto got = http(homeserver() + path, o);
    // Any status but 200 yields an object with "failed", which callers look for.
    return got.status == 200 ? got.json() : nlohmann::json{{"failed", got.status}, {"body", got.body}};
}

Account register_user(const std::string& prefix, bool admin) { return register_user_at(main_homeserver(), prefix, admin); }

Account register_user_at(const Homeserver& server, const std::string& prefix, bool admin) {
    const std::string url = server.url + "/_synapse/admin/v1/register";
    const std::string& secret = server.secret;
    auto nonce_answer = http(url);
    if (nonce_answer.status != 200) throw std::runtime_error("no registration nonce: " + nonce_answer.body + nonce_answer.error);
    const std::string nonce = nonce_answer.json().value("nonce", "");

    Account a;
    a.localpart = unique_name(prefix);
    a.password = "pw-" + a.localpart;
    std::string mac_input = nonce;
    // The NUL separators are appended as single characters, because a C string literal would end
    // at them. The order and the admin word must agree with the fields sent below, or the server's
    // own MAC will differ.
    mac_input += '\0';
    mac_input += a.localpart;
    mac_input += '\0';
    mac_input += a.password;
    mac_input += '\0';
    mac_input += admin ? "admin" : "notadmin";
    nlohmann::json body = {{"nonce", nonce},       {"username", a.localpart}, {"password", a.password},
                           {"admin", admin},       {"mac", hmac_sha1_hex(secret, mac_input)}};
    auto reg = http(url, {.method = "POST", .body = body.dump()});
    if (reg.status != 200) throw std::runtime_error("registration failed: " + reg.body + reg.error);
    auto j = reg.json();
    a.user_id = j.value("user_id", "");
    a.access_token = j.value("access_token", "");
    a.device_id = j.value("device_id", "");
    return a;
}

}  // namespace drelt::testsupport
