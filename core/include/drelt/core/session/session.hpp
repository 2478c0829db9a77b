#pragma once
// The signed-in Matrix session (client over its encrypted store), password sign-in, saving and restoring
// the session, and the session run: sync service, the session tasks in their order, the watchers.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drelt/core/chat/items.hpp"
#include "drelt/core/state/client.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/secrets/recovery_state.hpp"
#include "drelt/matrix/send_queue/send_queue.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/hooks.hpp"
#include "drelt/matrix/timeline/registry.hpp"
#include "drelt/platform/credential_store.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {

// A sign-in in progress: a client over a new store in a folder of its own, which becomes the store
// folder only once the sign-in succeeded.
struct PendingAccount {
    std::shared_ptr<matrix::Client> client;
    std::unique_ptr<matrix::store::Store> store;
    std::filesystem::path folder;
    std::string passphrase;
    ~PendingAccount();
};

// What the session run's tasks may be given in tests: the refresher's pause.
struct SessionTiming {
    std::chrono::milliseconds refresh_pause{2'000};
    std::chrono::milliseconds saved_room_delay{4'000};
    std::chrono::milliseconds recovery_pause{1'000};
    std::chrono::milliseconds first_check{2'000};
    std::chrono::milliseconds second_check{15'000};
    // Tests: called by a session run once its client is in the slot and before its sync service is built,
    // where a sign-out may come.
    std::function<void()> client_in;
};
SessionTiming& session_timing();

}  // namespace drelt::core

namespace drelt::core::lib {

inline constexpr const char* device_display_name = "Дрелт · компьютер";

// The typed name as the localpart to sign in with.
std::string login_localpart(std::string_view typed);

// The homeserver client settings: the built-in address, only the built-in authorities when set.
Result<matrix::ClientConfig, std::string> client_config();

// A client over the store in `folder` opened with the passphrase.
boost::asio::awaitable<Result<std::shared_ptr<MatrixAccount>, std::string>> build_client(
    const std::string& passphrase, matrix::Session session);
// A new, empty store beside the stored one, with a new passphrase; nothing stored is touched.
boost::asio::awaitable<Result<std::unique_ptr<PendingAccount>, std::string>> fresh_client();
// The end of both sign-ins: swaps the new store in, keeps its passphrase and the session, puts the client
// into the core's slot and starts the session run without waiting for it.
boost::asio::awaitable<Status> save_session(std::shared_ptr<Core> core,
                                            std::unique_ptr<PendingAccount> pending);
// The swap itself: the new passphrase and session are kept in `secrets` before anything of the old store
// goes, and an old store that does not open with its own key entry is set aside rather than removed.
Result<std::shared_ptr<MatrixAccount>, std::string> swap_in(const std::shared_ptr<Core>& core,
                                                            std::unique_ptr<PendingAccount> pending,
                                                            platform::CredentialStore& secrets);
// Where a store is set aside: "mx.kept" in the data folder, or the first free "mx.kept.N".
std::filesystem::path kept_store_dir();

// Command `login`.
boost::asio::awaitable<Status> login(std::shared_ptr<Core> core, std::string user, std::string password);

// Core start: restore the stored session and run it, or move to "login".
boost::asio::awaitable<void> start(std::shared_ptr<Core> core);
// The session run of the session of `generation`, read by the sign-in or the start before its client went
// into the slot: a sign-out meanwhile leaves the run with nothing to start.
boost::asio::awaitable<void> run_session(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                         std::uint64_t generation);

// The connection watcher: the offline flag and its journal lines; `back_online` is called when the
// connection returns while the phase is "need_key".
boost::asio::awaitable<void> watch_sync_state(matrix::Broadcast<matrix::sync::SyncState>::Receiver states,
                                              std::shared_ptr<Core> core, std::uint64_t generation,
                                              std::function<void()> back_online = {});

// The account's rooms as chat rows, from the sync service's room model and the local store.
boost::asio::awaitable<std::vector<RoomRow>> build_room_rows(MatrixAccount& account,
                                                            matrix::sync::SyncService& sync);
// The send-queue watcher: every failure of the queue, and every run of failures it fell behind on, as an
// error line of the journal (the room is not named). Ends when the queue is gone.
boost::asio::awaitable<void> watch_send_queue(
    matrix::Broadcast<matrix::send_queue::SendFailure>::Receiver failures);

// What one pass of the chat list reads of the account data (null when absent).
struct ListData {
    nlohmann::json aliases, ignored, folders, archive, mute;
};
// The open chat's room and the tick its own items give it.
struct OpenTick {
    std::string room;
    std::uint8_t tick = 0;
};
// One pass put together: the open chat's tick, hidden and dropped rooms gone, aliases on direct chats, and
// the blocked users, folders, archive and muted groups.
struct ListPass {
    std::vector<RoomRow> rows;
    nlohmann::json folders;
    std::vector<std::string> archive, muted, blocked;
};
struct ListCounts {
    std::size_t rows = 0, folders = 0, archive = 0;
    bool operator==(const ListCounts&) const = default;
};
// 2 when the last item is own, sent and read, 1 when own and sent, else 0.
std::uint8_t open_chat_tick(const std::vector<chat::Msg>& items);
ListPass shape_pass(std::vector<RoomRow> rows, const std::optional<OpenTick>& open,
                    const std::set<std::string>& hidden, const std::vector<std::string>& dropped,
                    const ListData& data);
// The rows of a fresh sign-in's first screen, put together as a pass is from the look's own rooms and
// account data: the hidden rooms and the account's lists and vault rooms (named in the account data or
// tagged by their topic) left out.
ListPass first_screen_pass(const matrix::sync::FirstScreen& screen, const std::string& own_user_id,
                           const std::set<std::string>& hidden, std::int64_t now_ms);
// The journal's counts line when one of the three numbers moved since `logged`, which then follows.
std::optional<std::string> counts_line(const ListPass& pass, ListCounts& logged);
// Every 2 s until the session generation moves on: the chat rows and what the account data says of them.
boost::asio::awaitable<void> refresh_account_data(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                                  std::shared_ptr<matrix::sync::SyncService> sync,
                                                  std::uint64_t generation);
boost::asio::awaitable<void> ensure_saved_room(std::shared_ptr<MatrixAccount> account,
                                               std::shared_ptr<matrix::sync::SyncService> sync);
// (encrypted, decrypted) among the newest 20 events of the first 8 joined rooms.
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> count_decrypted(MatrixAccount& account,
                                                                                matrix::sync::SyncService& sync);
// The recovery check of the session of `generation`: once that session has ended it changes nothing.
boost::asio::awaitable<void> check_recovery(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                            std::uint64_t generation);
// The typed key's groups joined by single spaces.
std::string normalise_key(const std::string& typed);
// Command `recover`: the typed key applied, then the recovery check.
boost::asio::awaitable<Status> recover(std::shared_ptr<Core> core, std::string key);
// The library's recover with the key exactly as given, keeping the secrets it opens. The key is wiped
// here; the error is the library's text, for the journal.
boost::asio::awaitable<Status> apply_recovery_key(std::shared_ptr<MatrixAccount> account, std::string key);

}  // namespace drelt::core::lib
