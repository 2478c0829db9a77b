// Lists snapshot messages: building the pending kinds' messages within the size limit, reading a snapshot
// out of an event, and merging the room's snapshots into the lists.
#include <algorithm>
#include <numeric>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/types.hpp"

namespace drelt::core::lists {

namespace {

// Turns a list kind into a tagged JSON snapshot message, reads such messages back from room
// events, and merges them into the shared ListsState under its mutex. A merge adds a kind to the
// need set when the room's newest snapshot differs from what this computer would post;
// build_snapshots then makes messages for the kinds in that set without removing them. Both paths
// go through fit_snapshot, so the comparison and the post see the same trimmed list.
ListDoc& doc_of(ListsState& s, std::string_view kind) {
    return kind == shop ? s.shop : s.tasks;
}

json content_of(std::string_view kind, const ListDoc& doc, const std::string& dev) {
    json snapshot = json::object();
    snapshot["dev"] = dev;
    snapshot["gone"] = json(doc.gone);
    snapshot["items"] = json(doc.items);
    snapshot["kind"] = kind;
    snapshot["v"] = 1;
    json content = json::object();
    content["body"] = kind == shop ? "Списки Дрелта: покупки" : "Списки Дрелта: задачи";
    content["msgtype"] = "m.notice";
    content[std::string(tag)] = std::move(snapshot);
    return content;
}

// Counts the bytes of the compact form. The replace handler substitutes invalid UTF-8, where the
// default one would throw.
std::size_t compact_size(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

bool belongs_elsewhere(const ListsState& s, const std::string& user) {
    return !user.empty() && s.user != user;
}

}  // namespace

// Only tombstones are dropped to fit, never items. posted is the list as the message would carry
// it; content stays empty when the message is still too large without them.
Fitted fit_snapshot(std::string_view kind, const ListDoc& doc, const std::string& dev) {
    Fitted out;
    out.posted = doc;
    std::size_t size = compact_size(content_of(kind, doc, dev));
    if (size > snapshot_limit && !doc.gone.empty()) {
        // Oldest first (stored order among equal stamps); each one's text and its comma leave the message.
        std::vector<std::size_t> order(doc.gone.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return listdata::time_of(doc.gone[a], "u") < listdata::time_of(doc.gone[b], "u");
        });
        std::vector<bool> dropped(doc.gone.size(), false);
        std::size_t left = doc.gone.size();
        for (std::size_t i = 0; i < order.size() && size > snapshot_limit; ++i) {
            // The last remaining entry has no comma to take away: three tombstones of 50 bytes
            // fill 152 bytes between the brackets and leave as 51, 51 and 50. This keeps size
            // exact without dumping the whole message again.
            size -= compact_size(doc.gone[order[i]]) + (left > 1 ? 1 : 0);
            dropped[order[i]] = true;
            --left;
        }
        out.posted.gone.clear();
        for (std::size_t i = 0; i < doc.gone.size(); ++i)
            if (!dropped[i]) out.posted.gone.push_back(doc.gone[i]);
    }
    json content = content_of(kind, out.posted, dev);
    if (compact_size(content) <= snapshot_limit) out.content = std::move(content);
    return out;
}

std::vector<std::pair<std::string, json>> build_snapshots(Core& core, const std::string& user) {
    return build_snapshots(core, now_ms(), user);
}

std::vector<std::pair<std::string, json>> build_snapshots(Core& core, std::uint64_t now, const std::string& user) {
    std::vector<std::pair<std::string, json>> out;
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    if (belongs_elsewhere(l.state, user)) return out;
    for (const auto& kind : l.state.need) {
        ListDoc& doc = doc_of(l.state, kind);
        listdata::prune(doc, now);
        Fitted fitted = fit_snapshot(kind, doc, l.state.dev);
        if (fitted.content) {
            out.emplace_back(kind, std::move(*fitted.content));
        } else {
            journal::write(true, "списки: " + kind + ", снимок больше предела события, пунктов " +
                                     std::to_string(doc.items.size()));
        }
    }
    return out;
}

std::optional<ParsedSnapshot> parse_snapshot(std::string_view event_json) {
    // With exceptions off, malformed text gives a discarded value, which fails the object check
    // below.
    const json event = json::parse(event_json, nullptr, false);
    if (!event.is_object()) return std::nullopt;
    auto content = event.find("content");
    if (content == event.end()) return std::nullopt;
    const json snapshot = types::json_get_compat(*content, tag);
    if (!snapshot.is_object()) return std::nullopt;
    auto kind = snapshot.find("kind");
    if (kind == snapshot.end() || !kind->is_string() || !is_kind(kind->get_ref<const std::string&>()))
        return std::nullopt;
    ParsedSnapshot out;
    out.doc = listdata::doc_from_json(snapshot);
    out.kind = kind->get<std::string>();
    if (auto dev = snapshot.find("dev"); dev != snapshot.end() && dev->is_string()) out.dev = dev->get<std::string>();
    return out;
}

bool merge_snapshots(Core& core, const std::vector<CollectedSnapshot>& snapshots, const std::string& user,
                     Session session) {
    return merge_snapshots(core, snapshots, now_ms(), user, session);
}

// Expects the snapshots oldest first, since the last of a kind is taken as the newest. Returns
// true only when another device's snapshot changed a list, not when a kind was merely marked for
// posting.
bool merge_snapshots(Core& core, const std::vector<CollectedSnapshot>& snapshots, std::uint64_t now,
                     const std::string& user, Session session) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    ListsState& s = l.state;
    if (ended(core, session) || belongs_elsewhere(s, user)) return false;
    std::size_t total = 0;
    for (std::string_view kind : {shop, tasks}) {
        std::vector<const CollectedSnapshot*> selected;
        for (const auto& snap : snapshots)
            if (snap.kind == kind) selected.push_back(&snap);
        ListDoc& doc = doc_of(s, kind);
        std::size_t sum = 0;
        for (std::size_t i = 0; i < selected.size(); ++i) {
            const CollectedSnapshot& snap = *selected[i];
            // Own posts are not merged back, but they stay in selected, so one can still be the
            // newest below.
            if (snap.dev == s.dev) continue;
            // The first test keeps the unsigned subtraction from wrapping: with now 5 and an age
            // limit of 10, the difference would be huge and every snapshot would look old.
            const bool old = now > snapshot_age_ms && snap.ts < now - snapshot_age_ms;
            // The last snapshot of a kind is merged whatever its age, so a long quiet room still
            // yields its list.
            if (old && i + 1 != selected.size()) continue;
            sum += listdata::merge_doc(doc, snap.doc, now);
        }
        if (sum > 0)
            journal::write(false, "списки: " + std::string(kind) + ", с другого устройства, перемен " +
                                      std::to_string(sum));
        listdata::prune(doc, now);
        if (!selected.empty()) {
            // A copy, because prune changes it; both sides are pruned with the same now before
            // they are compared.
            ListDoc newest = selected.back()->doc;
            listdata::prune(newest, now);
            // Against the list as this computer would post it: tombstones the size limit leaves out are
            // never in a snapshot, so comparing with them would post the same list again and again.
            if (!listdata::same_state(newest, fit_snapshot(kind, doc, s.dev).posted))
                s.need.insert(std::string(kind));
        } else if (!doc.items.empty() || !doc.gone.empty()) {
            // The room has no snapshot of this kind, so a list holding items or tombstones is
            // posted and an empty one is not.
            s.need.insert(std::string(kind));
        }
        total += sum;
    }
    if (total > 0) save(s);
    return total > 0;
}

}  // namespace drelt::core::lists
