#pragma once
// The hidden lists room: finding it (the account data, a joined room with the lists tag, or a new one),
// and the lists room task that follows it: collect the snapshots of its timeline, merge them, tell the
// front end, post this computer's pending kinds, and wait for the room, a local edit or a minute.
//
// The waits and the timeline watch are shared with other hidden-room tasks.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/base/wake.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/item.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::core::lists {

// The task's pauses and waits; tests shorten them.
struct ListsTiming {
    std::chrono::milliseconds settle{500};          // after a change in the room
    std::chrono::milliseconds edit_pause{1'500};    // after a local edit
    std::chrono::milliseconds discovery_wait{30'000};
    std::chrono::milliseconds follow_wait{60'000};
    std::chrono::milliseconds account_check{60'000};  // the account data read again while following
};
ListsTiming& lists_timing();

// --- waits ---------------------------------------------------------------------------------------------

// A timeline's change stream turned into a notice: every batch gives one, the end of the stream gives one
// more and marks it ended. Its reader runs until the stream ends (the timeline is gone).
class ChangeWatch {
public:
    static std::shared_ptr<ChangeWatch> start(const boost::asio::any_io_executor& ex,
                                              matrix::Broadcast<matrix::timeline::ChangeBatch>::Receiver changes);
    WakeNotice& batches() { return batches_; }
    bool ended() const { return ended_.load(); }

private:
    WakeNotice batches_;
    std::atomic<bool> ended_{false};
};

// The discovery wait: a wake-up notice or the time (real time, a suspend included), whichever comes first.
boost::asio::awaitable<void> wait_wake_or_timer(WakeNotice& wake, std::chrono::milliseconds limit);

enum class Woken { update, ended, wake, timer };
// The following wait: a change in the room (then a pause that lets a burst settle, the batches meanwhile
// discarded), the end of the stream, a wake-up notice (then a pause), or the time. When several are ready
// at once, one is chosen at random; a notice not chosen stays for the next wait. A notice that comes when
// `current` answers false (the session ended) ends the wait without the pause.
boost::asio::awaitable<Woken> wait_update_or_wake(ChangeWatch& changes, WakeNotice& wake,
                                                  std::chrono::milliseconds limit,
                                                  std::function<bool()> current = {});
// The same with the pauses of another room task: after a change, and after a wake-up (zero: none).
struct Pauses {
    std::chrono::milliseconds settle;
    std::chrono::milliseconds after_wake;
};
boost::asio::awaitable<Woken> wait_update_or_wake(ChangeWatch& changes, WakeNotice& wake,
                                                  std::chrono::milliseconds limit, Pauses pauses,
                                                  std::function<bool()> current);

// --- discovery -----------------------------------------------------------------------------------------

// The room of the lists account data (the phone's form when the program's is not set); none when unset.
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> read_account_data(MatrixAccount& account);
// {"room": id} under the program's type.
boost::asio::awaitable<Status> write_account_data(MatrixAccount& account, const std::string& room);
// The lists room's id, or none once the session generation differs from `generation`.
boost::asio::awaitable<std::optional<std::string>> find_room(std::shared_ptr<Core> core,
                                                             std::shared_ptr<MatrixAccount> account,
                                                             std::shared_ptr<matrix::sync::SyncService> sync,
                                                             std::uint64_t generation);

// --- the task --------------------------------------------------------------------------------------------

struct Collected {
    std::vector<CollectedSnapshot> snapshots;  // oldest first
    std::size_t events = 0;                    // event items, snapshot or not
};
// Whether an event's snapshot counts: the lists are the user's own, so only the user's own posts do.
using SnapshotSender = std::function<bool(const matrix::timeline::EventItem&)>;
Collected collect_snapshots(std::span<const matrix::timeline::TimelineItem> items, const SnapshotSender& counts);
// Only the user's own posts in the room count.
SnapshotSender own_posts(std::shared_ptr<MatrixAccount> account, std::shared_ptr<matrix::sync::SyncService> sync,
                         std::string room);

// A hidden room's timeline, live among the session's timelines, and its change watch.
struct Followed {
    std::string room;
    std::shared_ptr<matrix::timeline::Timeline> timeline;
    std::shared_ptr<void> feed;  // the timeline's place among the session's live timelines
    std::shared_ptr<ChangeWatch> changes;
};
boost::asio::awaitable<Result<Followed, std::string>> open_room(MatrixAccount& account, const std::string& room);

// One per signed-in run; ends when the session generation moves on or the room's timeline fails.
boost::asio::awaitable<void> room_task(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                       std::shared_ptr<matrix::sync::SyncService> sync, std::uint64_t generation);

}  // namespace drelt::core::lists
