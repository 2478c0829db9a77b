#pragma once
// Service certificates: the maker's authorities go into the call window's own certificate database, where
// chromium finds them as roots of its own (authorities.h); chromium then judges every chain itself, on its
// own connection, and a certificate it rejects stays rejected.
#include <functional>
#include <string>
#include <vector>

namespace win {

// Every certificate of the PEM file (DER, in file order); none: the journal says so, and the maker's
// services will not pass.
std::vector<std::string> read_ca(const std::string& path, const std::function<void(const std::string&)>& log);

// The host of a request URL, lower-cased; an IPv6 literal without its brackets.
std::string certificate_host(const std::string& url);
// Chromium's net error number for its name ("net::ERR_CERT_DATE_INVALID" is -201); 0 when unknown.
int net_error_code(const std::string& name);

}  // namespace win
