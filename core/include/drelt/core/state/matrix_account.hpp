#pragma once
// The signed-in Matrix session as the core holds it: the Matrix client over its encrypted store, the
// secrets it holds, its end-to-end machine and what the session run set up for sending and timelines.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drelt/core/state/client.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/secrets/recovery_state.hpp"
#include "drelt/matrix/send_queue/send_queue.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/timeline/hooks.hpp"
#include "drelt/matrix/timeline/registry.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {

// The Matrix client with the store it syncs into; the core's client slot holds one of these.
class E2eeRun;

class MatrixAccount final : public Client, public AccountData {
public:
    MatrixAccount(std::shared_ptr<matrix::Client> client, std::shared_ptr<matrix::store::Store> store)
        : client_(std::move(client)), store_(std::move(store)) {}
    ~MatrixAccount() override;

    std::optional<std::string> access_token() const override;
    AccountData& account_data() override { return *this; }

    Result<RawContent, std::string> local(const std::string& type) override;
    boost::asio::awaitable<Result<RawContent, std::string>> fetch(const std::string& type) override;
    boost::asio::awaitable<Status> put(const std::string& type, const std::string& raw) override;

    const std::shared_ptr<matrix::Client>& mx() const { return client_; }
    const std::shared_ptr<matrix::store::Store>& store() const { return store_; }
    std::string user_id() const;

    // The secrets this device holds from secret storage.
    matrix::secrets::HeldSecrets held() const {
        std::lock_guard lk(held_m_);
        return held_;
    }
    void set_held(matrix::secrets::HeldSecrets held) {
        std::lock_guard lk(held_m_);
        held_ = held;
    }

    // The end-to-end machine of this session, once the session run opened it.
    std::shared_ptr<E2eeRun> e2ee() const {
        std::lock_guard lk(held_m_);
        return e2ee_;
    }
    void set_e2ee(std::shared_ptr<E2eeRun> e2ee) {
        std::lock_guard lk(held_m_);
        e2ee_ = std::move(e2ee);
    }

    // What the session run set up for timelines: the rooms' send queue (encrypting where the room is),
    // the live timelines sync feeds, and decryption for events the cache holds encrypted.
    struct Sending {
        std::shared_ptr<matrix::send_queue::SendQueue> queue;
        std::shared_ptr<matrix::timeline::TimelineRegistry> timelines;
        std::shared_ptr<matrix::timeline::EventDecryptor> decryptor;
        // The rooms' encryption for sends that go around the queue and wait for their outcome.
        std::shared_ptr<matrix::timeline::RoomEncryptor> encryptor;
    };
    Sending sending() const {
        std::lock_guard lk(held_m_);
        return sending_;
    }
    void set_sending(Sending sending) {
        std::lock_guard lk(held_m_);
        sending_ = std::move(sending);
    }

private:
    mutable std::mutex held_m_;
    matrix::secrets::HeldSecrets held_;
    std::shared_ptr<E2eeRun> e2ee_;
    Sending sending_;
    std::shared_ptr<matrix::Client> client_;
    std::shared_ptr<matrix::store::Store> store_;
};

}  // namespace drelt::core
