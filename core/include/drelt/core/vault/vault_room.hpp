#pragma once
// The vault room task: finds the hidden vault room the phone made (the account data under either prefix,
// else the user's own room with the vault tag), follows its timeline, hands the vault messages to the vault,
// posts this computer's request and raises "vault" when something changed. It never makes the room and
// never writes the account data: the vault is set up on the phone.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/lists/lists_room.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/core/vault/vault.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/item.hpp"

namespace drelt::core::vault {

// The task's waits and pauses; tests shorten them.
struct VaultTiming {
    std::chrono::milliseconds discovery_wait{60'000};
    std::chrono::milliseconds follow_wait{20'000};
    std::chrono::milliseconds settle{300};          // after a change in the room
    std::chrono::milliseconds account_check{60'000};  // the account data read again while following (boot clock)
    int history_steps = 12;
    int history_step_events = 20;
};
VaultTiming& vault_timing();

// The vault messages of the timeline's events in order: only those `counts` lets through (vault_posts),
// with the newest edit's JSON where there is one.
std::vector<VaultMessage> collect_messages(std::span<const matrix::timeline::TimelineItem> items,
                                           const lists::SnapshotSender& counts);

// Which events of the room speak for the phone: the user's own, in a room known to be encrypted, decrypted
// with a room key of a device the user's own cross-signing key signed (or this device), while this device
// holds that key. A device anyone with the account's token (or the homeserver) can add, and a room without
// encryption, could otherwise hand the user codes of their choosing or block the vault.
lists::SnapshotSender vault_posts(std::shared_ptr<MatrixAccount> account,
                                  std::shared_ptr<matrix::sync::SyncService> sync, std::string room);

// The room the account data names (a valid room id only), none, or the read's error text.
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> read_account_data(Client& client);

// One per signed-in run; ends when the session generation moves on or the room's timeline fails.
boost::asio::awaitable<void> room_task(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                       std::shared_ptr<matrix::sync::SyncService> sync, std::uint64_t generation);

}  // namespace drelt::core::vault
