#pragma once
// The /v3/sync loop: a filter with lazy-loaded members, presence not set, a long poll, the since-token
// from the store and back-off on failures. Answers go through process_sync_response; the service reports
// its state, broadcasts room changes and calls the registered handlers once an answer has committed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "drelt/matrix/broadcast.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/sync/first_screen.hpp"
#include "drelt/matrix/sync/hooks.hpp"
#include "drelt/matrix/sync/process.hpp"
#include "drelt/matrix/sync/sync_state.hpp"

namespace drelt::matrix::sync {

// A handler or hook that threw on what an answer brought: its name, the room and the event id (either may
// be empty), and a cause that never quotes content.
struct HandlerFault {
    std::string handler;
    std::string room_id;
    std::string event_id;
    std::string cause;
};

struct SyncConfig {
    std::chrono::milliseconds long_poll{30'000};
    std::chrono::milliseconds backoff_first{1'000};
    std::chrono::milliseconds backoff_max{30'000};
    int timeline_limit = 20;
    // The first answer of a store that has none lists every joined room, and the homeserver's time for
    // it grows with the events per room: a few per room are enough for each row's preview and order, and
    // a chat's history comes through the gap when it opens.
    int first_timeline_limit = 5;
    // A store with no answer yet first takes one sliding-sync look at the room list for the first screen
    // (see first_screen.hpp), where the server has it; the first /v3/sync follows as ever.
    bool first_screen = false;
    // How long the first /v3/sync waits for that look: on its own the server answers the look sooner, but a
    // server slow to answer it must not hold the store back.
    std::chrono::milliseconds first_screen_lead{3'000};
    // Milliseconds since 1970; tests move it.
    std::function<std::int64_t()> now_ms;
    // Told of every handler, hook or answer that threw; the loop goes on. Unset: a line on standard error.
    std::function<void(const HandlerFault&)> on_fault;
};

// The filter of a request: lazy-loaded members, a timeline window, no presence.
std::string sync_filter(int timeline_limit);

using RoomUpdates = std::vector<RoomChange>;  // the rooms one answer changed
using TimelineHandler = std::function<void(const std::string& room_id, const nlohmann::json& event)>;
// One room's run of timeline events from one answer, oldest first.
using TimelineBatchHandler =
    std::function<void(const std::string& room_id, std::span<const ReceivedEvent> events)>;
using ToDeviceHandler = std::function<void(const nlohmann::json& event)>;
// The content of an m.receipt event of a joined room.
using ReceiptHandler = std::function<void(const std::string& room_id, const nlohmann::json& content)>;

class SyncService : public std::enable_shared_from_this<SyncService> {
public:
    // Loads the stored rooms, so the room list is there before any answer.
    static store::StoreResult<std::shared_ptr<SyncService>> create(asio::any_io_executor executor,
                                                                   std::shared_ptr<Client> client,
                                                                   std::shared_ptr<store::Store> store,
                                                                   SyncConfig config = {},
                                                                   E2eeHooks e2ee = {});
    ~SyncService();

    // Starts the loop; a second start while running does nothing.
    void start();
    // Ends the loop (an open long poll is cancelled) and waits for it.
    asio::awaitable<void> stop();

    SyncState state() const;
    // The current state first, then every change.
    Broadcast<SyncState>::Receiver subscribe_state();
    Broadcast<RoomUpdates>::Receiver subscribe_room_updates();
    // Raised by every stored answer that brought rooms or account data, every late decryption stored and
    // every member list loaded: unchanged means what the rooms show is as it was. An answer with only a
    // new token leaves it.
    std::uint64_t changes() const { return changes_.load(); }
    // The first screen of a fresh sign-in from its arrival until the first answer is stored (queued for a
    // receiver that subscribes meanwhile), else nothing.
    using FirstScreenPtr = std::shared_ptr<const FirstScreen>;
    Broadcast<FirstScreenPtr>::Receiver subscribe_first_screen();
    FirstScreenPtr first_screen() const;

    // Called after an answer committed, on the service's strand, for every event in answer order. Each
    // call runs in its own guard: one that throws is reported under its name and the others still run.
    void add_timeline_handler(TimelineHandler handler, std::string name = "timeline");
    // The same events, each room's consecutive ones handed over together.
    void add_timeline_batch_handler(TimelineBatchHandler handler, std::string name = "timeline batch");
    void add_receipt_handler(ReceiptHandler handler, std::string name = "receipts");
    void add_to_device_handler(ToDeviceHandler handler, std::string name = "to-device");

    // The senders of the call declines of one notification among the events synced from now on; the
    // latest 16 wait for a reader. The watch ends when the caller drops it.
    struct DeclineWatch {
        std::string event_id;
        Broadcast<std::string> senders{16};
    };
    std::shared_ptr<DeclineWatch> watch_call_declines(std::string event_id);

    // An event whose room key came after it, in its decrypted form: the cache, the room's latest event and
    // its unread count follow, on the service's strand so no answer is processed meanwhile. Events handed
    // over in a row are written together and announced once per room.
    void late_decryption(std::string room_id, nlohmann::json event,
                         std::optional<Decryption> decryption = std::nullopt);

    room::Rooms& rooms() { return rooms_; }
    const std::shared_ptr<store::Store>& store() const { return store_; }

    // Reads the room's whole member list from the server once per session and stores it.
    asio::awaitable<MxStatus> load_members(std::string room_id);
    // Whether the room is encrypted; asks the server when sync has not told (an invite, for example).
    asio::awaitable<MxResult<bool>> is_encrypted(std::string room_id);

private:
    SyncService(asio::any_io_executor executor, std::shared_ptr<Client> client,
                std::shared_ptr<store::Store> store, SyncConfig config, E2eeHooks e2ee);

    asio::awaitable<void> run();
    // Requests until the service is stopped.
    asio::awaitable<void> sync_loop();
    // One request and its processing; answers whether it got through.
    asio::awaitable<bool> sync_once(bool first);
    // The sliding-sync look of an empty store, beside the first /v3/sync; a server without it, any
    // failure, or an answer later than the first /v3/sync's leaves no screen.
    asio::awaitable<void> look_first_screen();
    void set_state(SyncState state);
    void dispatch(const SyncOutcome& outcome);
    // Runs one handler's call; a throw is reported, never passed on.
    template <typename F>
    void guarded(const std::string& handler, const std::string& room_id, const nlohmann::json* event,
                 F&& call);
    void report(HandlerFault fault);
    std::int64_t now_ms() const;
    // The late decryptions waiting on the strand, in one store batch.
    void store_late();

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Client> client_;
    std::shared_ptr<store::Store> store_;
    SyncConfig config_;
    E2eeHooks e2ee_;
    room::Rooms rooms_;
    std::string filter_;
    std::string first_filter_;
    struct Late {
        std::string room_id;
        nlohmann::json event;
        std::optional<Decryption> decryption;
    };
    std::vector<Late> late_;  // only on the strand

    mutable std::mutex mutex_;
    SyncState state_;
    bool running_ = false;
    bool stopping_ = false;
    std::shared_ptr<asio::cancellation_signal> cancel_;
    std::shared_ptr<Broadcast<bool>> finished_;
    template <typename F>
    struct Named {
        std::string name;
        F call;
    };
    std::vector<Named<TimelineHandler>> timeline_handlers_;
    std::vector<Named<TimelineBatchHandler>> batch_handlers_;
    std::vector<Named<ReceiptHandler>> receipt_handlers_;
    std::vector<Named<ToDeviceHandler>> to_device_handlers_;
    std::vector<std::weak_ptr<DeclineWatch>> decline_watches_;
    std::set<std::string> members_loaded_;
    std::chrono::milliseconds backoff_{0};
    std::chrono::milliseconds next_wait_{0};

    Broadcast<SyncState> states_;
    Broadcast<RoomUpdates> updates_;
    std::atomic<std::uint64_t> changes_{0};
    FirstScreenPtr first_screen_;
    bool first_stored_ = false;  // a /v3/sync answer is in the store: a late look is of no use
    bool look_done_ = false;     // on the strand only
    std::optional<asio::steady_timer> look_gate_;  // the first /v3/sync's wait for the look; on the strand
    Broadcast<FirstScreenPtr> screens_{1};
};

}  // namespace drelt::matrix::sync
