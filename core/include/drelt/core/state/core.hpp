#pragma once
// The one core object of drelt: event sink, run state, the client and open-chat slots, the session
// generation and the small shared sets. Built once, shared by reference counting.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelt/core/base/async_mutex.hpp"
#include "drelt/core/state/client.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/core/state/link_state.hpp"
#include "drelt/core/state/lists_state.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/core/state/types.hpp"
#include "drelt/core/state/vault_state.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::matrix::sync {
class SyncService;
}

namespace drelt::core::talk {
struct Connection;
}

namespace drelt::core {

// The only way the core talks to the shell and the front end; callable from any thread.
using EventSink = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

inline constexpr const char* not_signed_in = "ещё не вошли";
inline constexpr const char* store_locked_text =
    "Хранилище секретов системы заперто — открой его и запусти drelt снова";
inline constexpr const char* store_key_missing_text =
    "Ключ к сохранённым данным пропал из хранилища секретов — войди снова, старые данные останутся на диске";
inline constexpr const char* no_open_chat = "Чат не открыт.";
inline constexpr const char* not_connected = "Мессенджер ещё не подключился.";

// The monotonic clock behind the short-lived rules (the 10 s of a recent write); tests move it by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class Core {
public:
    // Reads missed.json of the data folder; never fails.
    static std::shared_ptr<Core> create(EventSink sink,
                                        MonotonicClock clock = std::chrono::steady_clock::now);

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void emit(const std::string& name, const nlohmann::ordered_json& payload) const;
    std::chrono::steady_clock::time_point monotonic_now() const { return clock_(); }

    // --- run state -------------------------------------------------------------------------------
    CoreSnapshot state() const;
    // The command `state`: the text last serialized while nothing moved since, else a new one.
    std::string state_json() const;
    // A change that leaves the snapshot as it was keeps its text.
    void update_state(const std::function<void(CoreSnapshot&)>& change);
    // How many times the snapshot was serialized for `state`; a quiet program adds none.
    std::uint64_t snapshots_serialized() const { return serialized_.load(); }
    // `state` asked with the mark of the snapshot the page holds: no text while that is still the
    // snapshot, so a quiet poll moves a few bytes; `mark` names the snapshot answered.
    struct StateSince {
        std::string mark;
        std::optional<std::string> text;
    };
    StateSince state_since(std::string_view known) const;
    // How many times `state_since` answered a text.
    std::uint64_t state_texts() const { return texts_.load(); }
    // Raised by every change of the snapshot: the same mark, the same snapshot.
    std::uint64_t state_mark() const;
    // How many times the refresher built the chat list's rows anew; a quiet program adds none.
    void count_list_build() { list_builds_.fetch_add(1); }
    std::uint64_t list_builds() const { return list_builds_.load(); }

    void set_offline(bool offline);
    void set_rooms(std::vector<RoomRow> rows, std::vector<std::string> archive,
                   std::vector<std::string> muted, std::vector<std::string> blocked, nlohmann::json folders);
    void set_syncing();
    void set_sync_failed();
    void set_recovery(const std::string& recovery);
    void set_need_key();
    void set_ready();
    // "ready" for the session of that generation only: a sign-out meanwhile leaves "login" standing.
    // Answers whether it was set.
    bool set_ready_for(std::uint64_t generation);
    void set_check(std::uint64_t encrypted, std::uint64_t decrypted);
    void set_phone_key_error();
    void set_store_unavailable();
    void set_restore_failed();
    // The stored session's store is there but its key entry is gone: the store is left as it is.
    void set_store_key_missing();
    // The Secret Service holds the entries but keeps them locked.
    void set_store_locked();
    void set_no_session();
    void set_revoked();
    void set_logged_out();
    void clear_error();  // a finished sign-in, before its session run
    // The setters of a background pass of one session: nothing changes once that session has ended. The
    // generation is looked at under the run-state lock, so a sign-out's reset is never followed by a write
    // of the session it ended. Each answers whether it changed the run state.
    bool update_state_for(std::uint64_t generation, const std::function<void(CoreSnapshot&)>& change);
    bool set_syncing_for(std::uint64_t generation);
    bool set_offline_for(std::uint64_t generation, bool offline);
    // `stored_mark`, when given, receives the snapshot's change mark as these rows left it.
    bool set_rooms_for(std::uint64_t generation, std::vector<RoomRow> rows, std::vector<std::string> archive,
                       std::vector<std::string> muted, std::vector<std::string> blocked, nlohmann::json folders,
                       std::uint64_t* stored_mark = nullptr);
    bool set_recovery_for(std::uint64_t generation, const std::string& recovery);
    bool set_need_key_for(std::uint64_t generation);
    bool set_check_for(std::uint64_t generation, std::uint64_t encrypted, std::uint64_t decrypted);
    bool set_phone_key_error_for(std::uint64_t generation);
    void apply_account_data(const std::string& kind, const nlohmann::json& value);
    void drop_row(const std::string& room);
    void set_blocked(const std::string& user, bool on);

    // --- client slot -----------------------------------------------------------------------------
    // The signed-in client, or "ещё не вошли"; the slot is held only for the copy.
    boost::asio::awaitable<Result<std::shared_ptr<Client>, std::string>> client();
    // The same slot as the group, contact, device and call operations take it: "Мессенджер ещё не
    // подключился." when it is empty. Never waits for a client to appear.
    boost::asio::awaitable<Result<std::shared_ptr<Client>, std::string>> connected_client();
    boost::asio::awaitable<Result<std::string, std::string>> access_token();
    // The session run fills the slot; the sign-out empties it and answers what was there.
    boost::asio::awaitable<void> put_client(std::shared_ptr<Client> client);
    // The same for the session of that generation only; false (the slot left alone) once it has ended.
    boost::asio::awaitable<bool> put_client_for(std::uint64_t generation, std::shared_ptr<Client> client);
    boost::asio::awaitable<std::shared_ptr<Client>> take_client();

    // --- identity at the helper service ------------------------------------------------------------
    // The account's `Me`, kept for 600 s of the core's clock. The lock is held across the one "/me"
    // request, so callers meanwhile wait for its answer instead of asking again; it is taken before the
    // client slot's (for the token), never the other way round. A failure leaves an older entry in place
    // but answers the failure; nobody signed in answers "ещё не вошли" and asks nothing.
    boost::asio::awaitable<Result<brain::Me, std::string>> identity();
    // The sign-out's part: the next account asks afresh.
    boost::asio::awaitable<void> forget_identity();
    static constexpr std::chrono::seconds identity_kept{600};

    // --- sync-service slot ------------------------------------------------------------------------
    using SyncServicePtr = std::shared_ptr<matrix::sync::SyncService>;
    boost::asio::awaitable<SyncServicePtr> sync_service();
    // Answers the service that was there before.
    boost::asio::awaitable<SyncServicePtr> put_sync(SyncServicePtr service);
    // The session run's part: the service goes in only while its session is current (looked at with the
    // slot held, so a sign-out that takes the slot after this finds the service and stops it). Answers
    // whether it went in; the service before it is stopped either way.
    boost::asio::awaitable<bool> put_sync_for(std::uint64_t generation, SyncServicePtr service);
    boost::asio::awaitable<SyncServicePtr> take_sync();
    // The sign-out's part: takes the service out and stops it with the slot held, so no new one comes
    // in before it has stopped.
    boost::asio::awaitable<void> stop_sync();

    // Held for the whole of a sign-in, so two sign-ins never swap stores under each other.
    AsyncMutex& sign_in_lock() { return sign_in_m_; }

    // --- open chat -------------------------------------------------------------------------------
    // The chat slot with its lock held for as long as the guard lives.
    class ChatSlot {
    public:
        ChatSlot(AsyncMutex::Guard lock, std::optional<Open>& slot) : lock_(std::move(lock)), slot_(&slot) {}
        std::optional<Open>& slot() { return *slot_; }

    private:
        AsyncMutex::Guard lock_;
        std::optional<Open>* slot_;
    };
    // The open chat under its lock; the guard holds a chat present for its whole life.
    class OpenRoom {
    public:
        explicit OpenRoom(ChatSlot slot) : slot_(std::move(slot)) {}
        Open& operator*() { return *slot_.slot(); }
        Open* operator->() { return &*slot_.slot(); }

    private:
        ChatSlot slot_;
    };
    boost::asio::awaitable<ChatSlot> chat_slot();
    // The open chat, or "Чат не открыт."; a second chat command waits while the first holds it.
    boost::asio::awaitable<Result<OpenRoom, std::string>> open_room();

    // --- session generation ----------------------------------------------------------------------
    std::uint64_t generation() const { return generation_.load(); }
    // Only the sign-out raises it, by exactly one, as its first step; answers the new value. The phone's
    // recovery key of the ending session goes with it, and the session's waiting tasks are woken.
    std::uint64_t raise_generation() {
        drop_phone_key();
        const std::uint64_t now = generation_.fetch_add(1) + 1;
        // The lists room task may be waiting for a minute; it looks at the generation when woken.
        lists_.wake.notify();
        vault_.wake.notify();
        return now;
    }
    bool signing_out() const { return signing_out_.load(); }
    void set_signing_out(bool on) { signing_out_.store(on); }

    // --- the recovery key the phone handed over in a QR sign-in -------------------------------------
    // Kept until the recovery check takes it, once; wiped from memory when replaced, taken or dropped.
    void keep_phone_key(std::string key);
    std::optional<std::string> take_phone_key();
    // Only for the session of that generation: a check of an ended session never takes the next one's key.
    std::optional<std::string> take_phone_key_for(std::uint64_t generation);
    void drop_phone_key();

    // --- rooms hidden on this computer, rooms with an unseen missed call ---------------------------
    void hide_room(const std::string& room);
    // A background pass's part: nothing once its session has ended.
    void hide_room_for(std::uint64_t generation, const std::string& room);
    // Out of the hidden set again (a removal that failed, or the user is back in the chat).
    void show_room(const std::string& room);
    std::set<std::string> hidden() const;
    // A removed chat stays hidden while the client still reports the membership it had when it was
    // removed, and after it has seen it left; the user invited back or joined again brings it back.
    void follow_removed(const std::string& room, std::string membership);
    std::map<std::string, std::string> removed() const;
    // The followed chat's membership is now `now` where it was `was`; answers whether it shows again.
    bool removed_moved(const std::string& room, const std::string& was, const std::string& now);
    std::set<std::string> missed() const;
    // Answers whether the set changed.
    bool add_missed(const std::string& room);
    bool remove_missed(const std::string& room);
    // Runs the change under the set's lock, so what a writer saves is never older than the set.
    void change_missed(const std::function<void(std::set<std::string>&)>& change);
    // The sign-out's part: the chats the ended account removed here and the account data it wrote lately
    // are not the next account's.
    void forget_account_sets();

    // --- account data written on this computer (lib::read_account_json / write_account_json) ------
    struct RecentWrite {
        nlohmann::json value;
        std::chrono::steady_clock::time_point at;
    };
    struct RecentWrites {
        std::mutex m;
        std::map<std::string, RecentWrite> by_type;
    };
    RecentWrites& recent_writes() { return recent_writes_; }
    // One writer per account-data kind at a time, so no read-modify-write drops a change made meanwhile.
    AsyncMutex& account_writer(const std::string& type);

    // --- the conversation socket ----------------------------------------------------------------------
    // The slot is read and changed only while its lock is held (talk.cpp); the lock is held across a
    // handshake, so two opens make one socket.
    AsyncMutex& talk_lock() { return talk_m_; }
    std::shared_ptr<talk::Connection>& talk_slot() { return talk_; }
    const EventSink& event_sink() const { return sink_; }

    // --- shared lists: the lists state behind the lists lock, and the lists room task's wake-up ----------
    // Loaded from lists.json when the core is built; see lists.hpp for the lock's rules.
    lists::Shared& lists() { return lists_; }
    // --- vault: its state behind the vault lock, and the vault room task's wake-up; see vault.hpp -------
    vault::Shared& vault() { return vault_; }
    // --- QR sign-in: the meeting state behind its own lock; see link.hpp ---------------------------------
    link::Shared& link() { return link_; }

private:
    Core(EventSink sink, MonotonicClock clock);

    EventSink sink_;
    MonotonicClock clock_;

    // Stores the refresher's rows under snapshot_m_, raising moved_ only when they changed.
    void store_rooms(std::vector<RoomRow> rows, std::vector<std::string> archive, std::vector<std::string> muted,
                     std::vector<std::string> blocked, nlohmann::json folders);

    mutable std::mutex snapshot_m_;
    CoreSnapshot snapshot_;
    std::uint64_t moved_ = 0;   // raised by every change of snapshot_; under snapshot_m_
    mutable std::string text_;  // snapshot_ serialized when moved_ was text_at_
    mutable std::uint64_t text_at_ = ~std::uint64_t{0};
    mutable std::atomic<std::uint64_t> serialized_{0};
    mutable std::atomic<std::uint64_t> texts_{0};
    std::atomic<std::uint64_t> list_builds_{0};
    // Tells this core's marks from an earlier one's in the same process.
    const std::uint64_t instance_;
    // The snapshot's text and the moved_ it was taken at.
    std::pair<std::uint64_t, std::string> text_now() const;
    std::string mark_of(std::uint64_t at) const;

    AsyncMutex client_m_;
    std::shared_ptr<Client> client_;

    struct KnownIdentity {
        brain::Me me;
        std::chrono::steady_clock::time_point at;
    };
    AsyncMutex identity_m_;
    std::optional<KnownIdentity> identity_;

    AsyncMutex sync_m_;
    SyncServicePtr sync_;
    AsyncMutex sign_in_m_;

    AsyncMutex chat_m_;
    std::optional<Open> chat_;

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> signing_out_{false};

    std::mutex phone_key_m_;
    std::string phone_key_;  // empty when none is waiting

    mutable std::mutex hidden_m_;
    std::set<std::string> hidden_;
    std::map<std::string, std::string> removed_;  // room -> the membership last seen; under hidden_m_
    mutable std::mutex missed_m_;
    std::set<std::string> missed_;

    RecentWrites recent_writes_;
    std::mutex writers_m_;
    std::map<std::string, std::unique_ptr<AsyncMutex>> writers_;

    lists::Shared lists_;
    vault::Shared vault_;
    link::Shared link_;

    AsyncMutex talk_m_;
    std::shared_ptr<talk::Connection> talk_;
};

namespace link {
// The phone's recovery key, if one is waiting; none is left behind.
inline std::optional<std::string> take_phone_key(Core& core) {
    return core.take_phone_key();
}
}  // namespace link

}  // namespace drelt::core
