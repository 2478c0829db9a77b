#pragma once
// Where end-to-end encryption plugs into the timeline, the send queue and media. The encryption
// machine implements these; without one, encrypted events stay "unable to decrypt", rooms count as
// unencrypted and encrypted media is refused.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "drelt/matrix/decryption.hpp"
#include "drelt/matrix/error.hpp"

namespace drelt::matrix::timeline {

class EventDecryptor {
public:
    virtual ~EventDecryptor() = default;
    // The decrypted form of an m.room.encrypted event (type and content of the payload, the rest of
    // the envelope kept) with its verdict, or none while its key is missing. Must refuse an event whose
    // claimed sender is not the session's.
    virtual std::optional<ReceivedEvent> decrypt(const std::string& room_id, const nlohmann::json& event) = 0;
};

struct EncryptedBlob {
    std::string ciphertext;
    nlohmann::json file;  // EncryptedFile v2 without "url"
};

class RoomEncryptor {
public:
    virtual ~RoomEncryptor() = default;
    // Asks the server when the local state does not know.
    virtual boost::asio::awaitable<MxResult<bool>> is_encrypted(std::string room_id) = 0;
    // The content of the m.room.encrypted event to send instead; shares the room key first as needed.
    // A relation (m.relates_to) stays in clear text beside the ciphertext.
    virtual boost::asio::awaitable<MxResult<nlohmann::json>> encrypt_event(std::string room_id,
                                                                           std::string event_type,
                                                                           nlohmann::json content) = 0;
    // AES-256-CTR with a fresh key and IV, the SHA-256 of the ciphertext in the object.
    virtual EncryptedBlob encrypt_attachment(const std::string& plain) = 0;
};

class AttachmentDecryptor {
public:
    virtual ~AttachmentDecryptor() = default;
    // Checks the hash of the ciphertext before anything is decrypted; fails when it differs.
    virtual MxResult<std::string> decrypt(const std::string& ciphertext, const nlohmann::json& file) = 0;
};

}  // namespace drelt::matrix::timeline
