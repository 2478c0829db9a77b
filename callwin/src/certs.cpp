// The chain is the one our own connection gets: chromium's certificate event names the request but carries
// no certificates. Nothing is pinned; the path check decides, against the authority's certificates only.
#include "certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace win {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

std::string der_of(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

Own<X509> from_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Own<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string pem_of(X509* x) {
    Own<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), x)) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Every certificate section of a PEM text, in order; other sections and broken ones are passed over.
std::vector<std::string> certificates_in(const std::string& pem) {
    std::vector<std::string> out;
    Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (!PEM_read_bio(bio.get(), &name, &header, &data, &length)) break;
        if (std::strcmp(name, "CERTIFICATE") == 0) {
            std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
            if (from_der(der)) out.push_back(std::move(der));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_ip(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_dns_name(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        const std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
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

void read_ca(ServiceCertCheck& check, const std::string& path, const std::vector<std::string>& hosts,
             const std::function<void(const std::string&)>& log) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    check.roots = certificates_in(text.str());
    if (check.roots.empty()) log("центр не прочитан — сертификаты служб не пройдут");
    check.hosts = hosts;
}

std::string certificate_host(const std::string& url) {
    std::string host = authority(url);
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return lower(host);
}

int certificate_port(const std::string& url) {
    const std::string scheme = lower(url.substr(0, url.find(':')));
    std::string host = authority(url);
    size_t colon;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        colon = close == std::string::npos ? std::string::npos : host.find(':', close);
    } else {
        colon = host.find(':');
    }
    if (colon != std::string::npos) {
        const int port = std::atoi(host.c_str() + colon + 1);
        if (port > 0 && port < 65536) return port;
    }
    return scheme == "http" || scheme == "ws" ? 80 : 443;
}

bool verify_chain(const ServiceCertCheck& check, const std::string& host, const std::vector<std::string>& chain) {
    bool listed = false;
    for (auto& h : check.hosts)
        if (lower(h) == host) listed = true;
    if (!listed) return false;

    std::vector<Own<X509>> presented;
    for (auto& pem : chain) {
        Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) presented.emplace_back(x);
        ERR_clear_error();
    }
    if (presented.empty()) return false;

    Own<X509_STORE> store(X509_STORE_new());
    for (auto& der : check.roots)
        if (auto root = from_der(der)) X509_STORE_add_cert(store.get(), root.get());
    Own<STACK_OF(X509)> intermediates(sk_X509_new_null());
    for (size_t i = 1; i < presented.size(); ++i) {
        const std::string der = der_of(presented[i].get());
        bool is_root = false;
        for (auto& r : check.roots) is_root = is_root || r == der;
        if (!is_root) sk_X509_push(intermediates.get(), X509_dup(presented[i].get()));
    }
    if (!is_ip(host) && !is_dns_name(host)) return false;

    Own<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!X509_STORE_CTX_init(ctx.get(), store.get(), presented[0].get(), intermediates.get())) return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Any certificate of the authority's file is an anchor, as a root store's would be.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (is_ip(host)) {
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) return false;
    } else if (!X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())) {
        return false;
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

win::Result<std::vector<std::string>> fetch_chain(const std::string& host, int port, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        return ms < 0 ? 0 : static_cast<int>(ms);
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return win::Error{std::string("адрес не найден: ") + gai_strerror(rc)};
    int fd = -1;
    std::string why = "соединения нет";
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = std::strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, left()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            why = err ? std::strerror(err) : "время вышло";
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return win::Error{why};

    Own<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    Own<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);  // only the chain is wanted; it is judged apart
    if (!is_ip(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set_fd(ssl.get(), fd);
    std::vector<std::string> chain;
    while (true) {
        const int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        const int e = SSL_get_error(ssl.get(), rc);
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || poll(&p, 1, left()) != 1) {
            ERR_clear_error();
            close(fd);
            return win::Error{"TLS не сложился"};
        }
    }
    if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl.get()))
        for (int i = 0; i < sk_X509_num(peer); ++i) chain.push_back(pem_of(sk_X509_value(peer, i)));
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    close(fd);
    return chain;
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
    std::string bare = name.rfind("net::", 0) == 0 ? name.substr(5) : name;
    for (auto& [n, code] : codes)
        if (bare == n) return code;
    return 0;
}

}  // namespace win
