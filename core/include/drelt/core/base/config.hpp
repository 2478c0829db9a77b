#pragma once
// Built-in settings, fixed at build time (CMake cache variables). Test runs may point them elsewhere
// through the environment: DRELT_HOMESERVER, DRELT_SERVICE_URL, DRELT_NEWS_URL, DRELT_CHANNEL_WEB and
// DRELT_CA_FILE (a PEM file); DRELT_TEST_NEWS_CA adds a test authority to the news service's system roots.
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::core::config {

std::string homeserver();    // the homeserver's base address, HTTPS on port 8448
std::string service_base();  // the helper service's base address, HTTPS on port 8795, no trailing "/"
std::string group_link_base();  // the web address of group join links, ending in "/g/"
// The astrology news service's API ("/api/kosmos"), asked directly when the helper service gives no answer.
std::string news_api();
// A PEM file of authorities trusted besides the system roots by the direct news client; tests only.
std::string news_test_ca_file();
// The outside messenger's public web host, whose channel pages carry the channels' pictures; no trailing
// "/".
std::string channel_web();
// The PEM text of the makers' certificate authorities (empty: the system roots are trusted); fails
// only when DRELT_CA_FILE names a file that cannot be read.
Result<std::string, std::string> authorities_pem();
const char* version();

}  // namespace drelt::core::config
