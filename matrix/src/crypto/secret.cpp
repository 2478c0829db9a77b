// Wiping of key material, through OpenSSL so the compiler cannot drop the stores.
#include "drelt/matrix/crypto/secret.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

namespace drelt::matrix::crypto {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) {
    // Wipe the whole capacity: earlier, longer contents may still sit past size().
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

void wipe(nlohmann::json& j) {
    if (j.is_string()) {
        wipe(j.get_ref<std::string&>());
    } else if (j.is_structured()) {
        for (auto& v : j) wipe(v);
    }
}

}  // namespace drelt::matrix::crypto
