// Built-in settings with their test-time overrides from the environment.
#include "drelt/core/base/config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config_defaults.hpp"

namespace drelt::core::config {

namespace {
// An empty variable counts as unset, so callers get either null or at least one character. The
// pointer refers to the environment's own storage, so callers copy or use it at once.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The variable's address, else the built-in one, without a trailing "/".
std::string base_address(const char* variable, const char* built_in) {
    const char* v = env(variable);
    // Every trailing slash goes, from the built-in value too: "host/a//" becomes "host/a", and a
    // lone "/" becomes empty.
    std::string base = v ? v : built_in;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}
}  // namespace

std::string homeserver() {
    // Unlike the base addresses below, this value is returned as given, with a trailing slash
    // kept.
    const char* v = env("DRELT_HOMESERVER");
    return v ? v : defaults::homeserver;
}

std::string service_base() {
    return base_address("DRELT_SERVICE_URL", defaults::service_base);
}

std::string channel_web() {
    const char* v = env("DRELT_CHANNEL_WEB");
    std::string base = v ? v : defaults::channel_web;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string group_link_base() {
    return defaults::group_link_base;
}

std::string news_api() {
    return base_address("DRELT_NEWS_URL", defaults::news_api);
}

std::string news_test_ca_file() {
    const char* v = env("DRELT_TEST_NEWS_CA");
    return v ? v : "";
}

Result<std::string, std::string> authorities_pem() {
    // The override replaces the built-in authorities rather than adding to them. The text goes
    // back unparsed; lib::parse_roots later splits and checks it.
    if (const char* file = env("DRELT_CA_FILE")) {
        std::ifstream in(file, std::ios::binary);
        // An unreadable override must not quietly mean "trust the system roots".
        if (!in) return fail(std::string("DRELT_CA_FILE cannot be read: ") + file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return std::string(defaults::authorities_pem);
}

const char* version() {
    return defaults::version;
}

}  // namespace drelt::core::config
