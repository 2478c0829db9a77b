#include "tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace drelt::matrix::http {

MxResult<std::shared_ptr<TrustStore>> TrustStore::load(const TlsTrust& trust) {
    std::shared_ptr<TrustStore> store(new TrustStore());
    store->roots_ = trust.roots;
    for (size_t i = 0; i < trust.pem.size(); ++i) {
        const std::string& pem = trust.pem[i];
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) return fail(Error::invalid("out of memory reading a trusted certificate"));
        size_t before = store->certificates_.size();
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            store->certificates_.push_back(cert);
        BIO_free(bio);
        ERR_clear_error();  // the read loop ends on an "no start line" error
        if (store->certificates_.size() == before)
            return fail(
                Error::invalid("trusted certificate " + std::to_string(i + 1) + " is not a PEM certificate"));
    }
    return store;
}

TrustStore::~TrustStore() {
    for (X509* cert : certificates_) X509_free(cert);
}

void TrustStore::apply(SSL_CTX* ctx) const {
    // A fresh store drops whatever locations were loaded before: only what is named here counts.
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(ctx, store);
    if (system_roots()) SSL_CTX_set_default_verify_paths(ctx);
    for (X509* cert : certificates_) X509_STORE_add_cert(store, cert);
    ERR_clear_error();  // a certificate already present is not an error here
}

}  // namespace drelt::matrix::http
