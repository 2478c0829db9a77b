#pragma once
// One shared list as whole JSON entries: ids, the canonical text of an entry, the rank that orders two
// versions of one entry, the merge of entries and documents, the pruning of old tombstones, and the
// user's edits of a list. Plain functions over documents the caller owns (under the lists lock); they hold
// no state and never fail. Every device that shares the lists applies the same rules, byte for byte.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "drelt/core/state/lists_state.hpp"

namespace drelt::core::listdata {

using nlohmann::json;

// An archived tombstone loses its copy of the item after 14 days; every tombstone goes after 60.
inline constexpr std::uint64_t keep_item_ms = 1'209'600'000;
inline constexpr std::uint64_t keep_tombstone_ms = 5'184'000'000;

// 8 lowercase hexadecimal digits from 4 bytes of the kernel's random source.
std::string new_id();

// Reading rules: the id is `id` when a string, else ""; a time member is its value when a JSON integer
// of 0 or more (written without fraction or exponent), else 0; `done` is set only when boolean true.
std::string id_of(const json& entry);
std::uint64_t time_of(const json& entry, const char* member);
bool done_of(const json& entry);

// The canonical text of a value appended to `out`: no blanks, members in byte order with nulls left out,
// a comma after every element and member, numbers as doubles in positional notation.
void canonical_json(const json& value, std::string& out);
std::string canonical_json(const json& value);

// (u, tombstone flag, canonical text); compared in that order, texts byte by byte.
using Rank = std::tuple<std::uint64_t, bool, std::string>;
Rank entry_rank(const json& entry, bool tombstone);

// Merges one version of an entry into the document; answers whether the document changed.
bool merge_entry(ListDoc& doc, json incoming, bool tombstone);
// The array `member` of the source object, each valid element merged in order.
void read_doc(const json& source, std::string_view member, bool tombstones, ListDoc& doc);
// Every item and every tombstone of `incoming` not older than 60 days; answers the changes counted.
std::size_t merge_doc(ListDoc& local, const ListDoc& incoming, std::uint64_t now);
// Drops tombstones past 60 days and the item copies of tombstones past 14 days.
void prune(ListDoc& doc, std::uint64_t now);
// Whether both hold the same (id, u, tombstone) states, whatever their order and other members.
bool same_state(const ListDoc& a, const ListDoc& b);
// {"gone": [...], "items": [...]}.
json doc_to_json(const ListDoc& doc);
// A document read from the arrays "items" and "gone" of an object.
ListDoc doc_from_json(const json& source);

// --- the user's edits ------------------------------------------------------------------------------

// A number as an edit stores it: an integer when whole and below 10^15 in magnitude, else a double; a
// result that is not finite becomes null.
json stored_number(double value);
// Trimmed, lower-cased as a whole text, "ё" as "е", inner runs of white space as one blank.
std::string name_key(std::string_view text);
// The first character in upper case (which may be several characters).
std::string capitalize_first(std::string_view text);

void insert_item(std::vector<json>& items, json item, std::uint64_t now);
void touch(json& item, std::uint64_t now);
json tombstone(const json& item, std::uint64_t now, bool archived);

bool add_shop(std::vector<json>& items, std::string_view name, double qty, double price, std::uint64_t now);
bool add_task(std::vector<json>& items, std::string_view text, std::string_view g, std::uint64_t now);
bool toggle(std::vector<json>& items, std::string_view id, std::uint64_t now);
bool update(std::vector<json>& items, std::string_view id, const json& patch, std::uint64_t now);
bool remove(ListDoc& doc, std::string_view id, std::uint64_t now);
// Without a heading every done item goes; with one, only the done items under it (both trimmed).
std::size_t clear_done(ListDoc& doc, const std::optional<std::string>& g, std::uint64_t now);
std::size_t regroup(std::vector<json>& items, std::string_view from, std::string_view to, std::uint64_t now);

}  // namespace drelt::core::listdata
