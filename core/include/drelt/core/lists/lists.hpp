#pragma once
// The shopping and task lists shared with the phone: the lists state inside the core, its file lists.json,
// the view the front end renders, the commands `lists` and `list_act`, and the snapshot messages that carry
// the lists through the hidden lists room.
//
// Locking: one lock (the lists lock, `Core::lists().m`) guards the whole state. Every function here takes it
// for its whole run, the file write included, and calls nothing outside this module under it but the
// journal (whose own lock is taken inside the lists lock, never the other way round). It is never held
// across a wait or a network call, and no other lock of the core is taken while it is held.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelt/core/lists/listdata.hpp"
#include "drelt/core/state/lists_state.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::lists {

using nlohmann::json;
using listdata::ListDoc;

// The account-data type, the snapshot content key and the room topic tag, all one text.
inline constexpr std::string_view tag = "ru.dastrin.drelt.lists";
inline constexpr std::string_view shop = "shop";
inline constexpr std::string_view tasks = "tasks";
// A snapshot's content may be at most this long as compact JSON.
inline constexpr std::size_t snapshot_limit = 44'000;
// Snapshots older than this are merged only when they are the newest of their kind.
inline constexpr std::uint64_t snapshot_age_ms = 2'592'000'000;

// Whether the text is exactly one of the two kinds.
bool is_kind(std::string_view kind);
// Milliseconds since the Unix epoch from the system clock; 0 before the epoch.
std::uint64_t now_ms();

std::filesystem::path file();
// lists.json as it is written: compact, keys in byte order.
std::string file_text(const ListsState& state);
// Writes lists.tmp, flushes it to disk and renames it over lists.json; the caller holds the lists lock.
// A failure goes to the journal ("списки: файл не записался: …"); the state in memory stays.
void save(const ListsState& state);

// {"live", "shop", "tasks"}: the items of each list sorted by `c` (stable), tombstones left out.
json view(Core& core);
// The body of `list_act`: the view after the operation, or "нет такого списка" / "нет такой правки".
Result<json, std::string> apply_op(Core& core, std::string_view kind, const json& op);
Result<json, std::string> apply_op(Core& core, std::string_view kind, const json& op, std::uint64_t now);

// The session generation a lists room task writes for: once that session has ended, its writes change
// nothing (looked at under the lists lock, so none lands after the sign-out's `forget`). None: a command's.
using Session = std::optional<std::uint64_t>;
// Whether that session has ended; a command's never has.
bool ended(Core& core, const Session& session);

std::optional<std::string> room_id(Core& core);
// Saves only when the room differs from the stored one; `live` is set either way.
void set_room(Core& core, std::optional<std::string> room, bool live, Session session = {});
// sent: the kind's snapshot went out (the kind leaves `need`); otherwise it stays pending. Saves.
void mark_need(Core& core, std::string_view kind, bool sent, Session session = {});
bool has_need(Core& core);
// A signed-in run claims the lists for its user. Lists that belong to another user are put aside: the
// run starts with empty lists and no room, so one account's lists never reach another's room. Lists of
// no recorded user become this user's.
void claim(Core& core, const std::string& user, Session session = {});
// The sign-out's part: the ended account's lists, room and pending posts leave memory, and lists.json
// goes; this computer's device id stays.
void forget(Core& core);

// --- snapshot messages ------------------------------------------------------------------------------

// One snapshot as the room task collected it: the document, its kind and device, the event's server time.
struct CollectedSnapshot {
    ListDoc doc;
    std::string kind;
    std::string dev;
    std::uint64_t ts = 0;
};

struct ParsedSnapshot {
    ListDoc doc;
    std::string kind;
    std::string dev;
};

// The message content of one kind's snapshot, and the document it carries: the list less the oldest
// tombstones that had to go to fit the size limit. No content when even the items alone do not fit.
struct Fitted {
    std::optional<json> content;
    ListDoc posted;
};
Fitted fit_snapshot(std::string_view kind, const ListDoc& doc, const std::string& dev);

// (kind, content) for each pending kind that fits; pending kinds stay pending. With a user given, lists
// that belong to someone else give nothing.
std::vector<std::pair<std::string, json>> build_snapshots(Core& core, const std::string& user = {});
std::vector<std::pair<std::string, json>> build_snapshots(Core& core, std::uint64_t now, const std::string& user);
// The snapshot an event carries (under the program's key or the phone's), or none.
std::optional<ParsedSnapshot> parse_snapshot(std::string_view event_json);
// Merges the room's snapshots (oldest first) into the lists and marks the kinds whose newest snapshot
// differs from what this computer would post. Answers whether a list changed.
bool merge_snapshots(Core& core, const std::vector<CollectedSnapshot>& snapshots, const std::string& user = {},
                     Session session = {});
bool merge_snapshots(Core& core, const std::vector<CollectedSnapshot>& snapshots, std::uint64_t now,
                     const std::string& user, Session session = {});

}  // namespace drelt::core::lists
