#pragma once
// The open chat's tasks beside the live feed: the secure flag and the pinned messages.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drelt/core/state/open.hpp"
#include "drelt/matrix/sync/sync_service.hpp"

namespace drelt::core::chat {

// One read of the group flags; emits the prepared rights (secure true) when `secure` is the boolean true.
boost::asio::awaitable<void> watch_secure(std::shared_ptr<matrix::Client> client,
                                          std::shared_ptr<OpenSink> sink, std::string room,
                                          nlohmann::json secure_rights,
                                          std::shared_ptr<std::atomic<bool>> stop);

// A pass right away, then one per change batch of the pinned timeline, until it is gone.
boost::asio::awaitable<void> watch_pins(Result<std::weak_ptr<matrix::timeline::Timeline>, std::string> built,
                                        std::string room, std::shared_ptr<OpenContext> ctx,
                                        std::shared_ptr<OpenSink> sink,
                                        std::weak_ptr<matrix::timeline::Timeline> live,
                                        std::shared_ptr<std::atomic<bool>> stop);

// Reloads the pinned timeline whenever sync changes the room's list of pinned events. The service is held
// weakly: once it is gone its updates close, and the task ends.
boost::asio::awaitable<void> follow_pinned_state(
    matrix::Broadcast<matrix::sync::RoomUpdates>::Receiver updates,
    std::weak_ptr<matrix::sync::SyncService> sync, std::weak_ptr<matrix::timeline::Timeline> pinned,
    std::string room, std::vector<std::string> shown, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace drelt::core::chat
