#pragma once
// Service certificates: chromium does not trust the maker's own authority, so each certificate it rejects
// is judged here, on the chain that our own TLS connection to the same host and port is given.
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "result.h"

namespace win {

struct ServiceCertCheck {
    std::vector<std::string> roots;  // DER, in file order
    std::vector<std::string> hosts;
    std::mutex lock;  // guards announced
    std::set<std::string> announced;
};

// Reads every certificate of the PEM file; none: the journal says so and every rejected certificate stays
// rejected.
void read_ca(ServiceCertCheck& check, const std::string& path, const std::vector<std::string>& hosts,
             const std::function<void(const std::string&)>& log);

// The host of a request URL, lower-cased; an IPv6 literal without its brackets.
std::string certificate_host(const std::string& url);
// Its port: the one written, else 443 (http and ws 80).
int certificate_port(const std::string& url);

// Whether the chain (PEM texts, the server's own first) is acceptable for the host.
bool verify_chain(const ServiceCertCheck& check, const std::string& host, const std::vector<std::string>& chain);

// The chain a TLS server presents (PEM texts, the server's own first).
win::Result<std::vector<std::string>> fetch_chain(const std::string& host, int port,
                                                  std::chrono::milliseconds wait);

// Chromium's net error number for its name ("net::ERR_CERT_DATE_INVALID" is -201); 0 when unknown.
int net_error_code(const std::string& name);

}  // namespace win
