#pragma once
// The session's room encryption over its end-to-end machine. Before an event goes into an encrypted
// room, the devices of everyone who should read it are followed (a keys/query for users not yet
// known), Olm sessions are made where missing (keys/claim), and the room key goes out as to-device
// messages; only then is the event encrypted. Attachments are encrypted as EncryptedFile v2.
#include <memory>
#include <string>

#include "drelt/matrix/crypto/types.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/hooks.hpp"

namespace drelt::core {

class E2eeRun;

// Who should get the room key, by the room's local state: joined members, and invited ones unless
// the room shows history only to joined members.
std::vector<matrix::crypto::RoomMember> key_recipients(matrix::store::Store& store, const std::string& room_id,
                                                       const matrix::crypto::RoomEncryptionSettings& settings);

class SessionEncryptor : public matrix::timeline::RoomEncryptor {
public:
    // Without a machine (it did not open), encrypted rooms are refused rather than written to in clear.
    SessionEncryptor(std::shared_ptr<E2eeRun> run, std::shared_ptr<matrix::store::Store> store,
                     std::weak_ptr<matrix::sync::SyncService> sync);

    boost::asio::awaitable<matrix::MxResult<bool>> is_encrypted(std::string room_id) override;
    boost::asio::awaitable<matrix::MxResult<nlohmann::json>> encrypt_event(std::string room_id,
                                                                           std::string event_type,
                                                                           nlohmann::json content) override;
    matrix::timeline::EncryptedBlob encrypt_attachment(const std::string& plain) override;

private:
    boost::asio::awaitable<matrix::MxStatus> share_room_key(const std::string& room_id);
    boost::asio::awaitable<matrix::MxStatus> send(const matrix::crypto::OutgoingRequest& request);
    matrix::crypto::RoomEncryptionSettings settings_of(const std::string& room_id,
                                                       matrix::sync::SyncService& sync) const;

    std::shared_ptr<E2eeRun> run_;
    std::shared_ptr<matrix::store::Store> store_;
    std::weak_ptr<matrix::sync::SyncService> sync_;
};

// The timeline's decryption through the session's machine.
class SessionDecryptor : public matrix::timeline::EventDecryptor {
public:
    explicit SessionDecryptor(std::shared_ptr<E2eeRun> run) : run_(std::move(run)) {}
    std::optional<matrix::ReceivedEvent> decrypt(const std::string& room_id, const nlohmann::json& event) override;

private:
    std::shared_ptr<E2eeRun> run_;
};

}  // namespace drelt::core
