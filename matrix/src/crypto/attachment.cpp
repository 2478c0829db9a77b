// Attachment encryption by OpenSSL's AES-256-CTR and SHA-256.
#include "drelt/matrix/crypto/attachment.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::matrix::crypto {
namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Pairs the AES-CTR stream with a running SHA-256. In this mode encrypting and decrypting are the
// same operation, so apply() serves both. It does not feed the hash: callers do that themselves,
// with the ciphertext in either direction.
struct Ctr {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher{EVP_CIPHER_CTX_new()};
    std::unique_ptr<EVP_MD_CTX, MdFree> hash{EVP_MD_CTX_new()};

    // Must run once before apply() or digest(). The key is passed as a bare pointer and OpenSSL
    // reads 32 bytes from it, so its length has to be right beforehand. A failure here aborts,
    // since going on could put out unencrypted data.
    void init(const SecretBytes& key, const std::array<std::uint8_t, 16>& iv) {
        if (!cipher || !hash ||
            EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
            EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
            std::abort();
    }
    // The key stream continues from call to call, so the way the data is split does not matter:
    // 65536 bytes and then 10 give the same result as 65546 at once. Pieces must therefore come in
    // order and without gaps.
    std::vector<std::uint8_t> apply(Bytes in) {
        std::vector<std::uint8_t> out(in.size());
        int n = 0;
        if (!in.empty() &&
            EVP_EncryptUpdate(cipher.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
            std::abort();
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    // Ends the hash, so it can be called only once per stream and after the last piece.
    std::array<std::uint8_t, 32> digest() {
        std::array<std::uint8_t, 32> d{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(hash.get(), d.data(), &len);
        return d;
    }
};

}  // namespace

struct AttachmentEncryptor::State {
    // A fresh key for each attachment: using a key and counter block twice would reveal how two
    // files differ.
    SecretBytes key = random_bytes(32);
    std::array<std::uint8_t, 16> iv{};
    Ctr ctr;
};

AttachmentEncryptor::AttachmentEncryptor() : s_(std::make_unique<State>()) {
    // The upper half of the counter block is random; the lower half counts from zero, so the counter
    // never wraps into the random half whatever the file's size.
    auto r = random_bytes(8);
    // Fills bytes 0 to 7 only; bytes 8 to 15 keep the zeros from the initialiser.
    std::copy(r.begin(), r.end(), s_->iv.begin());
    s_->ctr.init(s_->key, s_->iv);
}
AttachmentEncryptor::~AttachmentEncryptor() = default;

std::vector<std::uint8_t> AttachmentEncryptor::update(Bytes plain) {
    auto out = s_->ctr.apply(plain);
    // The hash covers the ciphertext, so a receiver can check a file before decrypting it.
    EVP_DigestUpdate(s_->ctr.hash.get(), out.data(), out.size());
    return out;
}

// Call once, after the last update(). The result lacks the url, which is known only after the
// upload and has to be added by the caller. The key is in URL-safe base64 as the JWK form demands,
// while the IV and hash use the ordinary alphabet.
nlohmann::json AttachmentEncryptor::finish() {
    auto digest = s_->ctr.digest();
    nlohmann::json file{{"v", "v2"},
                        {"key",
                         {{"kty", "oct"},
                          {"key_ops", {"encrypt", "decrypt"}},
                          {"alg", "A256CTR"},
                          {"k", base64url_encode(s_->key)},
                          {"ext", true}}},
                        {"iv", base64_encode(s_->iv)},
                        {"hashes", {{"sha256", base64_encode(digest)}}}};
    return file;
}

struct AttachmentDecryptor::State {
    SecretBytes key;
    std::array<std::uint8_t, 16> iv{};
    SecretBytes expected;
    Ctr ctr;
};

// Leaves the cipher without a key; parse() has to fill the state before update() is used.
AttachmentDecryptor::AttachmentDecryptor() : s_(std::make_unique<State>()) {}
AttachmentDecryptor::~AttachmentDecryptor() = default;

// Gives a name that changes with the key, IV or hash as well as the url, so the same url with
// other key material is a different file. The key itself does not appear in the name, only a
// digest of it. Without a url the name is empty.
std::string encrypted_file_name(const nlohmann::json& file) {
    const std::string url = api::text(file, "url");
    if (url.empty()) return {};
    // The newlines keep the fields apart; joined directly, "ab" and "c" would hash the same as "a"
    // and "bc".
    const std::string parts = api::text(api::object_at(file, "key"), "k") + "\n" + api::text(file, "iv") +
                              "\n" + api::text(api::object_at(file, "hashes"), "sha256");
    const auto digest = sha256(Bytes(reinterpret_cast<const std::uint8_t*>(parts.data()), parts.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = url + "#";
    for (std::uint8_t b : digest) {
        // High half first: the byte 0xAF gives "af".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

CryptoResult<std::unique_ptr<AttachmentDecryptor>> AttachmentDecryptor::create(const nlohmann::json& file) {
    try {
        // The file object comes from a message, so its fields may have unexpected types; the JSON
        // library's exceptions become a BadFormat result here.
        return parse(file);
    } catch (const nlohmann::json::exception&) {
        return error(ErrorCode::BadFormat, "the encrypted file object has fields of an unexpected form");
    }
}

CryptoResult<std::unique_ptr<AttachmentDecryptor>> AttachmentDecryptor::parse(const nlohmann::json& file) {
    if (api::text(file, "v") != "v2") return error(ErrorCode::BadFormat, "not a version 2 encrypted file");
    const auto& key = api::object_at(file, "key");
    if (api::text(key, "kty") != "oct" || api::text(key, "alg") != "A256CTR")
        return error(ErrorCode::BadFormat, "the file key is not an AES-256-CTR key");
    const auto& ops = api::array_at(key, "key_ops");
    if (std::find(ops.begin(), ops.end(), "decrypt") == ops.end())
        return error(ErrorCode::BadFormat, "the file key may not decrypt");
    auto k = base64_decode(api::text(key, "k"));
    auto iv = base64_decode(api::text(file, "iv"));
    auto h = base64_decode(api::text(api::object_at(file, "hashes"), "sha256"));
    // The lengths matter beyond form: the IV is copied into a 16-byte array below, and the cipher
    // reads 32 key bytes without knowing the vector's size.
    if (!k || k->size() != 32 || !iv || iv->size() != 16 || !h || h->size() != 32)
        return error(ErrorCode::BadFormat, "the file key, IV or hash is malformed");
    std::unique_ptr<AttachmentDecryptor> d(new AttachmentDecryptor());
    d->s_->key = std::move(*k);
    std::copy(iv->begin(), iv->end(), d->s_->iv.begin());
    d->s_->expected = std::move(*h);
    d->s_->ctr.init(d->s_->key, d->s_->iv);
    return d;
}

// Hashes the input before decrypting it. What it returns is not yet verified: until finish()
// succeeds, the caller must treat the plaintext as provisional.
std::vector<std::uint8_t> AttachmentDecryptor::update(Bytes cipher) {
    EVP_DigestUpdate(s_->ctr.hash.get(), cipher.data(), cipher.size());
    return s_->ctr.apply(cipher);
}

CryptoStatus AttachmentDecryptor::finish() {
    auto digest = s_->ctr.digest();
    if (!equal_constant_time(digest, s_->expected))
        return error(ErrorCode::BadSignature, "the file's hash does not match");
    return {};
}

EncryptedAttachment encrypt_attachment(Bytes plain) {
    AttachmentEncryptor e;
    auto cipher = e.update(plain);
    // Braced initialisers are evaluated from left to right, and finish() is in any case called
    // after the only update().
    return {std::move(cipher), e.finish()};
}

CryptoResult<std::vector<std::uint8_t>> decrypt_attachment(Bytes cipher, const nlohmann::json& file) {
    auto d = AttachmentDecryptor::create(file);
    if (!d) return fail(d.error());
    // Hash first, so a tampered file is refused before any of it is decrypted.
    if (!equal_constant_time(sha256(cipher), (*d)->s_->expected))
        return error(ErrorCode::BadSignature, "the file's hash does not match");
    auto plain = (*d)->update(cipher);
    if (auto s = (*d)->finish(); !s) return fail(s.error());
    return plain;
}

namespace {

constexpr std::size_t file_piece = 1 << 16;

// Writes all of `bytes`; false on an error.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    // A write may take only part of the data: if 4096 of 65536 bytes go out, the loop continues
    // with the remaining 61440. An interrupted call is repeated, and a result of zero counts as an
    // error so that the loop cannot spin.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

CryptoStatus decrypt_attachment_file(const nlohmann::json& file, const std::filesystem::path& encrypted,
                                     const std::filesystem::path& plain) {
    // Reads the encrypted file twice: the first pass only checks the hash, the second decrypts. No
    // plaintext reaches the disk unless the first pass succeeds, and the file is not held in
    // memory as a whole.
    auto d = AttachmentDecryptor::create(file);
    if (!d) return fail(d.error());
    std::vector<std::uint8_t> piece(file_piece);
    // The returned view points into the shared buffer and is valid only until the next call. A
    // file of 70000 bytes gives pieces of 65536 and 4464, then an empty one that ends the loop.
    auto read_piece = [&](std::ifstream& in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        return Bytes(piece.data(), static_cast<std::size_t>(in.gcount()));
    };
    {
        std::ifstream in(encrypted, std::ios::binary);
        if (!in) return error(ErrorCode::Io, "the encrypted file cannot be read");
        // A separate context, so that the decryptor's own hash and key stream are still at the
        // start for the second pass.
        Ctr check;
        check.init((*d)->s_->key, (*d)->s_->iv);
        for (Bytes b = read_piece(in); !b.empty(); b = read_piece(in))
            EVP_DigestUpdate(check.hash.get(), b.data(), b.size());
        // Reaching the end sets the fail bit but not the bad bit, so this catches real read errors
        // only.
        if (in.bad()) return error(ErrorCode::Io, "the encrypted file cannot be read");
        if (!equal_constant_time(check.digest(), (*d)->s_->expected))
            return error(ErrorCode::BadSignature, "the file's hash does not match");
    }
    std::ifstream in(encrypted, std::ios::binary);
    // Opened after the hash check, so a refused file leaves an existing target untouched. The new
    // file is readable by its owner only, and a symbolic link at the target makes the open fail.
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!in || fd < 0) {
        if (fd >= 0) ::close(fd);
        return error(ErrorCode::Io, "the plain file cannot be written");
    }
    bool written = true;
    for (Bytes b = read_piece(in); written && !b.empty(); b = read_piece(in)) {
        auto out = (*d)->update(b);
        written = write_all(fd, out.data(), out.size());
        std::fill(out.begin(), out.end(), 0);
    }
    if (in.bad()) written = false;
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) written = false;
    std::error_code ignored;
    if (!written) {
        std::filesystem::remove(plain, ignored);
        return error(ErrorCode::Io, "the plain file cannot be written");
    }
    // Catches an encrypted file that changed between the two passes; the plaintext already written
    // is then removed.
    if (auto checked = (*d)->finish(); !checked) {
        std::filesystem::remove(plain, ignored);
        return fail(checked.error());
    }
    return {};
}

}  // namespace drelt::matrix::crypto
