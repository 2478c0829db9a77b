#pragma once
// The certificates a client trusts, read once, and how they are put into each new TLS context.
#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "drelt/matrix/error.hpp"
#include "drelt/matrix/http/http_client.hpp"

namespace drelt::matrix::http {

class TrustStore {
public:
    static MxResult<std::shared_ptr<TrustStore>> load(const TlsTrust& trust);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    bool system_roots() const { return roots_ == TlsTrust::Roots::SystemAndGiven; }
    // Called by curl for every new TLS context (curl itself loads no authorities).
    void apply(SSL_CTX* ctx) const;

private:
    TrustStore() = default;
    TlsTrust::Roots roots_ = TlsTrust::Roots::SystemAndGiven;
    std::vector<X509*> certificates_;
};

}  // namespace drelt::matrix::http
