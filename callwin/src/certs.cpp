// The authority file as drelt writes it, and the parts of a request URL the certificate journal names.
#include "certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace win {
namespace {

// Extracts certificates from a PEM file as DER strings, and reduces request URLs to hosts and
// error names to numbers. read_ca loads the file whole, certificates_in walks its sections, and
// from_der keeps out those that do not parse as X.509. certificate_host cuts out the authority
// part first, then strips the port or brackets and lower-cases the rest. OpenSSL objects are held
// in owning pointers that pick the matching free call by type.
struct Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(BIO* b) const { BIO_free(b); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

// d2i_X509 moves the pointer it is given, so it gets a local one. The result is null when the
// bytes do not parse.
Own<X509> from_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Own<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Every certificate section of a PEM text, in order; other sections and broken ones are passed over.
std::vector<std::string> certificates_in(const std::string& pem) {
    std::vector<std::string> out;
    // The BIO reads pem in place without copying, so pem has to outlive it.
    Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (!PEM_read_bio(bio.get(), &name, &header, &data, &length)) break;
        if (std::strcmp(name, "CERTIFICATE") == 0) {
            std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
            // Parsed only as a test: the DER bytes are what is kept, and the X509 is freed at
            // once.
            if (from_der(der)) out.push_back(std::move(der));
        }
        // PEM_read_bio allocates all three anew for each section, so they are freed for skipped
        // sections too; der already has its own copy.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue. Left there,
    // it could be taken for the failure of a later, unrelated call.
    ERR_clear_error();
    return out;
}

// Only ASCII letters change, whatever the locale; other bytes pass through.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The authority part of a URL: after "://", before the path, query or fragment, after any user part.
std::string authority(const std::string& url) {
    const auto scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    return rest;
}

}  // namespace

std::vector<std::string> read_ca(const std::string& path,
                                 const std::function<void(const std::string&)>& log) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that does not open leaves the text empty, so it ends in the same log line as a file
    // without certificates.
    if (in) text << in.rdbuf();
    auto roots = certificates_in(text.str());
    if (roots.empty()) log("центр не прочитан — сертификаты служб не пройдут");
    return roots;
}

std::string certificate_host(const std::string& url) {
    std::string host = authority(url);
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // For "[::1]:8443" the bracket closes at 4, so three characters from 1 give "::1". Without
        // a closing bracket everything after the opening one is taken.
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return lower(host);
}

int net_error_code(const std::string& name) {
    static const std::pair<const char*, int> codes[] = {
        {"ERR_CERT_COMMON_NAME_INVALID", -200},
        {"ERR_CERT_DATE_INVALID", -201},
        {"ERR_CERT_AUTHORITY_INVALID", -202},
        {"ERR_CERT_CONTAINS_ERRORS", -203},
        {"ERR_CERT_NO_REVOCATION_MECHANISM", -204},
        {"ERR_CERT_UNABLE_TO_CHECK_REVOCATION", -205},
        {"ERR_CERT_REVOKED", -206},
        {"ERR_CERT_INVALID", -207},
        {"ERR_CERT_WEAK_SIGNATURE_ALGORITHM", -208},
        {"ERR_CERT_NON_UNIQUE_NAME", -210},
        {"ERR_CERT_WEAK_KEY", -211},
        {"ERR_CERT_NAME_CONSTRAINT_VIOLATION", -212},
        {"ERR_CERT_VALIDITY_TOO_LONG", -213},
        {"ERR_CERTIFICATE_TRANSPARENCY_REQUIRED", -214},
        {"ERR_CERT_SYMANTEC_LEGACY", -215},
        {"ERR_CERT_KNOWN_INTERCEPTION_BLOCKED", -217},
        {"ERR_SSL_OBSOLETE_VERSION_OR_CIPHER", -218},
        {"ERR_CERT_SELF_SIGNED_LOCAL_NETWORK", -219},
    };
    // The prefix is optional: "net::ERR_CERT_REVOKED" and "ERR_CERT_REVOKED" both give -206.
    std::string bare = name.rfind("net::", 0) == 0 ? name.substr(5) : name;
    for (auto& [n, code] : codes)
        if (bare == n) return code;
    return 0;
}

}  // namespace win
