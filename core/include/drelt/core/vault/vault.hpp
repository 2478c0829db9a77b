#pragma once
// The vault of two-factor codes: its state behind the vault lock with vault.json, the view the tab draws,
// the operations of the commands, and the messages exchanged with the phone in the hidden vault room.
//
// Locking: one blocking lock (`Shared::m`) guards the whole state. Every operation takes it for its own run
// and releases it before a view is built (the view takes it again); nothing awaits while holding it, and no
// other lock of the core is taken under it (the journal's own lock may be). Key material is wiped as it
// goes: the vault key when the vault closes, every code's secret when the codes go, a request's secret
// when the request ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelt/core/state/vault_state.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::vault {

using nlohmann::json;
using vaultdata::Code;
using vaultdata::SecretBytes;

inline constexpr std::string_view tag = "ru.dastrin.drelt.vault";
inline constexpr std::string_view phone_tag = "ru.dastrin.qavu.vault";
inline constexpr std::uint64_t request_ms = 180'000;
inline constexpr std::int64_t open_seconds = 28'800;
inline constexpr std::uint64_t answer_slack_ms = 60'000;
inline constexpr const char* no_room_text = "Сейф не найден: заведи его на телефоне — панель, вкладка «Сейф».";

// One vault message of the room: the vault object and the event's server time.
struct VaultMessage {
    json body;
    std::uint64_t ts = 0;
};

// Whether the session a vault room task writes for is still the core's. Looked at under the vault lock, so
// no write of an ended session lands after the sign-out's `forget`; empty for a command's write.
using Current = std::function<bool()>;

// Sets `live`; stores and writes vault.json only when the room differs from the stored one.
void save(Shared& v, const std::optional<std::string>& room, bool live, const Current& current = {});
std::optional<std::string> room_id(Shared& v);

// {asking, codes, hours, live, note, open, room, stale}; the 8-hour close and the request's expiry act here.
json view(Shared& v);
// The 8-hour close and the request's expiry, when due, without a view: what the deadline timers run.
// Answers whether either acted.
bool expire(Shared& v);
// The timer of `Clocks::after`, set by the room task for its run time.
void set_timer(Shared& v, std::function<void(std::chrono::milliseconds delay)> after);
Result<json, std::string> ask(Shared& v);
json cancel(Shared& v);
json lock(Shared& v, std::string_view reason);
// The code's current text, or "Сейф закрыт." / "Такого кода нет.".
Result<std::string, std::string> copy_code(Shared& v, std::string_view id);
// Drops the key and the codes (wiped); answers whether the vault was open. The caller holds the lock.
bool wipe(VaultState& s);
// The sign-out's part, after `lock`: the ended account's room, snapshot, request and note go, and vault.json
// keeps only this computer's device id.
void forget(Shared& v);

// --- messages ------------------------------------------------------------------------------------

// The vault object of an event's JSON text (the program's member, else the phone's), or none.
std::optional<json> message_body(std::string_view event_json);
// Applies the phone's answers and snapshots; answers whether the state changed.
bool on_messages(Shared& v, const std::vector<VaultMessage>& messages, const Current& current = {});
// The request message still to send, with its `at`.
std::optional<std::pair<json, std::uint64_t>> ask_message(Shared& v, const std::string& computer_name);
void mark_sent(Shared& v, std::uint64_t at);
// Opens the stored snapshot with the key; the caller holds the lock. False when it cannot be opened.
bool open_codes(VaultState& s);

}  // namespace drelt::core::vault
