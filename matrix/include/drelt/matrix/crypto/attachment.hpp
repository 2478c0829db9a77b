#pragma once
// Encrypted attachments (the EncryptedFile object, version 2): AES-256-CTR with a SHA-256 of the
// ciphertext. Streaming classes for large files, and one-call helpers for a buffer and for a file: the
// only attachment decryption of the program.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/error.hpp"
#include "drelt/matrix/crypto/primitives.hpp"

namespace drelt::matrix::crypto {

class AttachmentEncryptor {
public:
    AttachmentEncryptor();  // fresh random key and IV
    ~AttachmentEncryptor();
    AttachmentEncryptor(const AttachmentEncryptor&) = delete;
    AttachmentEncryptor& operator=(const AttachmentEncryptor&) = delete;

    std::vector<std::uint8_t> update(Bytes plain);
    // The EncryptedFile object without "url" (the caller adds it after the upload).
    nlohmann::json finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

class AttachmentDecryptor {
public:
    // Checks the object's form (v2, A256CTR, a 32-byte key, a 16-byte IV, a SHA-256).
    static CryptoResult<std::unique_ptr<AttachmentDecryptor>> create(const nlohmann::json& file);
    ~AttachmentDecryptor();

    std::vector<std::uint8_t> update(Bytes cipher);
    // Fails when the ciphertext's SHA-256 is not the one in the object; the output must then be dropped.
    CryptoStatus finish();

private:
    friend CryptoResult<std::vector<std::uint8_t>> decrypt_attachment(Bytes, const nlohmann::json&);
    friend CryptoStatus decrypt_attachment_file(const nlohmann::json&, const std::filesystem::path&,
                                                const std::filesystem::path&);
    static CryptoResult<std::unique_ptr<AttachmentDecryptor>> parse(const nlohmann::json& file);
    AttachmentDecryptor();
    struct State;
    std::unique_ptr<State> s_;
};

struct EncryptedAttachment {
    std::vector<std::uint8_t> ciphertext;
    nlohmann::json file;
};

EncryptedAttachment encrypt_attachment(Bytes plain);
// Checks the hash before decrypting anything.
CryptoResult<std::vector<std::uint8_t>> decrypt_attachment(Bytes cipher, const nlohmann::json& file);
// The same from file to file in pieces, never holding either whole: the hash of the whole encrypted file is
// checked before any plain byte is written, and again while decrypting (so a file changed in between is
// caught too). `plain` is made afresh, owner-only, and removed on any failure.
CryptoStatus decrypt_attachment_file(const nlohmann::json& file, const std::filesystem::path& encrypted,
                                     const std::filesystem::path& plain);

// The name of what an encrypted file decrypts to: its address, "#" and a digest of its key, IV and hash.
// One upload named by two messages with two keys is two files, each with a cache entry and a verdict of its
// own. The key itself never shows in it, as the name is kept on disk. Empty for an object without a "url".
std::string encrypted_file_name(const nlohmann::json& file);

}  // namespace drelt::matrix::crypto
