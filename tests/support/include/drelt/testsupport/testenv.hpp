#pragma once
// The test environment started by scripts/test: addresses of the services and accounts on the homeserver.
#include <nlohmann/json.hpp>
#include <string>

namespace drelt::testsupport {

// A variable of the test environment; throws with a clear message when the suite runs without it.
std::string env(const char* name);

// Paths and addresses (see tests/env/README.md for each variable).
inline std::string homeserver() { return env("DRELT_TEST_HS"); }          // http://127.0.0.1:PORT
inline std::string homeserver_tls() { return env("DRELT_TEST_HS_TLS"); }  // https://127.0.0.1:PORT
inline std::string test_ca() { return env("DRELT_TEST_CA"); }             // PEM of the test CA
inline std::string state_dir() { return env("DRELT_TEST_STATE"); }        // scratch folder of this run
inline std::string server_name() { return env("DRELT_TEST_SERVER_NAME"); }  // localhost
inline std::string fake_service() { return env("DRELT_TEST_FAKE"); }     // https://127.0.0.1:PORT
inline std::string fake_ai() { return env("DRELT_TEST_FAKE_AI"); }        // the AI server, https://127.0.0.1:PORT
// The fake helper service behind a certificate of a second CA, and that CA's PEM file.
inline std::string fake_other_ca() { return env("DRELT_TEST_FAKE_OTHER_CA"); }
inline std::string other_ca() { return env("DRELT_TEST_OTHER_CA"); }
// The fake astrology news service, https://127.0.0.1:PORT (paths under "/t/SCOPE/" keep tests apart).
inline std::string fake_news() { return env("DRELT_TEST_FAKE_NEWS"); }

// A test homeserver: the main one of the run, or the rate-limited one.
struct Homeserver {
    std::string url;      // plain HTTP
    std::string tls_url;  // HTTPS, certificate of the test CA
    std::string secret;   // registration shared secret
};
Homeserver main_homeserver();

// Starts (once per run) and returns the second homeserver, whose message and login rate limits are low
// enough that a short burst answers M_LIMIT_EXCEEDED.
Homeserver limited_homeserver();

// Stops or starts the run's homeserver ("stop", "start", "restart"); its database survives.
// With limited set, acts on the rate-limited one.
void control_homeserver(const std::string& action, bool limited = false);

// A name that no other test of this run uses: prefix, pid and a counter.
std::string unique_name(const std::string& prefix);

struct Account {
    std::string localpart;
    std::string password;
    std::string user_id;
    std::string access_token;
    std::string device_id;
};

// A client-server request as this account on the main test homeserver: the answer's JSON, or
// {"failed": status, "body": text} when it did not answer 200.
nlohmann::json client_call(const Account& who, const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object());

// Registers a fresh user on the test homeserver through the shared-secret admin API.
Account register_user(const std::string& prefix = "u", bool admin = false);
Account register_user_at(const Homeserver& server, const std::string& prefix = "u", bool admin = false);

}  // namespace drelt::testsupport
