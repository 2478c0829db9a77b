#pragma once
// The test environment started by scripts/test: addresses of the services and accounts on the homeserver.
#include <string>

namespace drelt::testsupport {

// A variable of the test environment; throws with a clear message when the suite runs without it.
std::string env(const char* name);

// Paths and addresses (see tests/env/README.md for each variable).
inline std::string homeserver() { return env("DRELT_TEST_HS"); }          // http://127.0.0.1:PORT
inline std::string homeserver_tls() { return env("DRELT_TEST_HS_TLS"); }  // https://127.0.0.1:PORT
inline std::string test_ca() { return env("DRELT_TEST_CA"); }             // PEM of the test CA
inline std::string state_dir() { return env("DRELT_TEST_STATE"); }        // scratch folder of this run

// A name that no other test of this run uses: prefix, pid and a counter.
std::string unique_name(const std::string& prefix);

struct Account {
    std::string localpart;
    std::string password;
    std::string user_id;
    std::string access_token;
    std::string device_id;
};

// Registers a fresh user on the test homeserver through the shared-secret admin API.
Account register_user(const std::string& prefix = "u", bool admin = false);

}  // namespace drelt::testsupport
