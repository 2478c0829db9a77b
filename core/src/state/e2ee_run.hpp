#pragma once
// One session's end-to-end machine: the sync task's hooks and the loop that sends its requests share it
// through one gate (machine_gate.hpp), since the machine takes one caller at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drelt/core/base/async_mutex.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/matrix/crypto/sqlite_crypto_store.hpp"
#include "drelt/matrix/secrets/recovery.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/sync/hooks.hpp"
#include "state/machine_gate.hpp"

namespace drelt::core {

// What the server publishes about the own user that recovery checks against: the cross-signing identity,
// the own devices' keys and the current key backup. A request that failed leaves its `*_known` false, so a
// server that could not be asked is not taken for one that has nothing.
struct Published {
    std::optional<matrix::secrets::UserIdentity> own;
    nlohmann::json own_devices = nlohmann::json::object();
    bool own_known = false;
    std::optional<matrix::secrets::BackupVersion> backup;
    bool backup_known = false;
};
boost::asio::awaitable<Published> fetch_published(matrix::Client& client, const std::string& user_id);

class E2eeRun : public std::enable_shared_from_this<E2eeRun> {
public:
    // Nullptr and the cause when the machine did not open (the cause carries no key material).
    static std::pair<std::shared_ptr<E2eeRun>, std::string> open(boost::asio::any_io_executor ex,
                                                                 std::shared_ptr<matrix::Client> client,
                                                                 std::shared_ptr<matrix::store::Store> store,
                                                                 matrix::crypto::Spread spread = {});

    // The sync service's hooks; every call into the machine goes through the gate and asks for a send pass.
    matrix::sync::E2eeHooks hooks();
    // Sends the machine's requests on its strand until `alive` says the session is gone; a pass after
    // every sync answer.
    void start(std::function<bool()> alive);
    // Asks the loop for a pass now.
    void wake();

    // The decrypted event with its verdict, or nothing while no key is at hand.
    std::optional<matrix::ReceivedEvent> decrypt(const std::string& room_id, const nlohmann::json& event);

    // Returns once the session's encryption set-up has finished: the secrets kept from an earlier
    // recovery checked against what is published, the own device signed, the backup taken into use.
    // Its failures go to the journal only.
    boost::asio::awaitable<void> wait_for_e2ee_initialization_tasks();
    // The secrets held now, each checked against what is published.
    matrix::secrets::HeldSecrets held() const;
    // After a recovery key was accepted: keeps the secrets sealed in the store, signs this device with the
    // self-signing key, and takes the backup into use when its signature checks (the whole backup is then
    // read in, and this device's room keys go into it). Answers the secrets held. The caller keeps both
    // arguments alive until it returns.
    boost::asio::awaitable<matrix::secrets::HeldSecrets> adopt(const matrix::secrets::RecoveredSecrets& secrets,
                                                                const Published& published);
    // Drops the secrets from memory (a sign-out); what is stored goes with the store.
    void forget_secrets();
    // Olm-encrypted to-device messages: user → device (or "*" for every known one) → content. Fetches the
    // devices' keys and claims sessions first, as needed.
    boost::asio::awaitable<Status> send_encrypted_to_device(std::string type, nlohmann::json messages);
    // Asks the server for these users' current devices; false when the query did not go through.
    boost::asio::awaitable<bool> refresh_devices(std::vector<std::string> users);
    std::size_t known_devices(const std::string& user);
    // Told of every event that became readable after it was stored (set before start).
    using RedecryptedFn = std::function<void(const std::string& room_id, const nlohmann::json& event,
                                             const matrix::Decryption& decryption)>;
    void on_redecrypted(RedecryptedFn fn);

private:
    friend class SessionEncryptor;
    E2eeRun(boost::asio::any_io_executor ex, std::shared_ptr<matrix::Client> client,
            std::shared_ptr<matrix::store::Store> store);
    struct Waker {
        explicit Waker(boost::asio::strand<boost::asio::any_io_executor> s) : timer(std::move(s)) {}
        boost::asio::steady_timer timer;  // on strand_
        bool woken = false;               // on strand_
    };
    static boost::asio::awaitable<void> run(std::weak_ptr<E2eeRun> weak, std::shared_ptr<Waker> waker,
                                            std::function<bool()> alive);
    boost::asio::awaitable<void> send_pass();
    // The machine's requests, round after round until it wants none; false when one failed. Only with
    // requests_m_ held, so no in-flight query of someone else is mistaken for an answered one.
    boost::asio::awaitable<bool> send_requests();
    // One request of the machine, its answer or failure marked; false when it failed.
    boost::asio::awaitable<bool> send_one(const matrix::crypto::OutgoingRequest& request);
    boost::asio::awaitable<void> ask_key_changes();
    boost::asio::awaitable<void> initialize();
    // Signs this device and takes the backup into use, as the secrets and the published keys allow.
    boost::asio::awaitable<void> follow_secrets(const matrix::secrets::RecoveredSecrets& secrets,
                                                const Published& published, bool read_all);
    void use_backup(const matrix::secrets::BackupVersion& backup, bool read_all);
    boost::asio::awaitable<void> backup_pass();
    boost::asio::awaitable<void> read_backup(std::optional<std::string> room_id);
    boost::asio::awaitable<void> upload_room_keys();
    std::optional<matrix::secrets::PublicKey32> own_device_key();
    void keep_redecrypted(std::vector<matrix::crypto::DecryptedRoomEvent> events);
    void store_redecrypted();
    // Every entry into the machine goes through its gate, which holds the lock order.
    template <typename F>
    decltype(auto) with_machine(F&& f) {
        return gate_->with(std::forward<F>(f));
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<matrix::Client> client_;
    std::shared_ptr<matrix::store::Store> store_;
    matrix::crypto::SqliteCryptoStore crypto_store_;
    std::unique_ptr<MachineGate> gate_;
    std::vector<matrix::crypto::DecryptedRoomEvent> redecrypted_;  // only inside the gate
    std::mutex tell_m_;
    RedecryptedFn on_redecrypted_;  // under tell_m_
    AsyncMutex requests_m_;         // one sender of the machine's requests at a time
    // The sync token of the last run, until the device-list changes since it were asked for (on the loop).
    std::optional<std::string> changes_from_;
    // Outlives this object in the loop's frame, so the loop holds no strong reference while it waits.
    std::shared_ptr<Waker> waker_;

    // Recovery: the secrets and the backup in use, under secrets_m_ (never held across a wait).
    mutable std::mutex secrets_m_;
    std::optional<matrix::secrets::RecoveredSecrets> secrets_;
    matrix::secrets::HeldSecrets held_;
    std::optional<matrix::secrets::BackupVersion> backup_;  // only one whose signature checked
    bool read_whole_backup_ = false;
    std::set<matrix::crypto::RoomSessionRef> looked_up_;  // sessions already looked for in the backup
    std::atomic<bool> initialized_{false};
};

}  // namespace drelt::core
