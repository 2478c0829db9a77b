#include "drelt/core/base/config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "drelt/core/base/lib.hpp"
#include "support.hpp"

namespace {

using namespace drelt::core;
using namespace drelt::core::test;

// A self-signed EC P-256 authority made for the test, as PEM.
std::string make_authority(const char* name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

TEST(Config, EnvironmentPointsTheSettingsElsewhere) {
    {
        ScopedEnv hs("DRELT_HOMESERVER", std::string("https://127.0.0.1:8448"));
        ScopedEnv svc("DRELT_SERVICE_URL", std::string("https://127.0.0.1:8795//"));
        EXPECT_EQ(config::homeserver(), "https://127.0.0.1:8448");
        EXPECT_EQ(config::service_base(), "https://127.0.0.1:8795") << "no trailing slash";
    }
    ScopedEnv hs("DRELT_HOMESERVER", std::nullopt);
    ScopedEnv svc("DRELT_SERVICE_URL", std::string(""));
    EXPECT_TRUE(config::homeserver().starts_with("https://"));
    EXPECT_TRUE(config::service_base().starts_with("https://")) << "an empty variable is not a setting";
    EXPECT_STREQ(config::version(), "0.1.11");
}

TEST(Config, ExtraRootsParseEveryAuthorityInOrder) {
    TempDir tmp;
    const std::string first = make_authority("Drelt Test CA 1");
    const std::string second = make_authority("Drelt Test CA 2");
    write_file(tmp.path() / "ca.pem", first + second);
    ScopedEnv ca("DRELT_CA_FILE", (tmp.path() / "ca.pem").string());
    auto roots = lib::extra_roots();
    ASSERT_TRUE(roots.ok()) << roots.error();
    ASSERT_EQ(roots->size(), 2u);
    EXPECT_EQ((*roots)[0], first);
    EXPECT_EQ((*roots)[1], second);
}

TEST(Config, BrokenAuthorityFailsWithItsContext) {
    struct Case {
        const char* name;
        std::string pem;
    } cases[] = {
        {"garbage body", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"},
        {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"a key instead", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& c : cases) {
        auto roots = lib::parse_roots(c.pem);
        ASSERT_FALSE(roots.ok()) << c.name;
        EXPECT_TRUE(roots.error().starts_with("сертификат центра: ")) << roots.error();
    }
    auto none = lib::parse_roots("");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << "no authorities set: the system roots alone are trusted";
}

TEST(Config, UnreadableAuthorityFileIsAnError) {
    ScopedEnv ca("DRELT_CA_FILE", std::string("/nonexistent/drelt-ca.pem"));
    auto roots = lib::extra_roots();
    ASSERT_FALSE(roots.ok()) << "an override that cannot be read must not mean trust the system roots";
    EXPECT_TRUE(roots.error().starts_with("сертификат центра: ")) << roots.error();
}

}  // namespace
