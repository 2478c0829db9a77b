#include "build_items.hpp"

#include <set>
#include <unordered_map>

#include "event_view.hpp"

namespace drelt::matrix::timeline::detail {

namespace {

constexpr std::int64_t ms_per_day = 86'400'000;

// Relations found among the loaded events, by the id (event id or transaction id) they target.
struct Aggregations {
    std::set<std::string> redacted;
    std::unordered_map<std::string, std::vector<const Entry*>> edits;
    std::unordered_map<std::string, std::vector<const Entry*>> reactions;
    std::vector<const Entry*> candidates;  // events that may become items, in order
};

bool targeted(const std::set<std::string>& ids, const Entry& e) {
    return (e.event_id && ids.count(*e.event_id)) || (e.txn_id && ids.count(*e.txn_id));
}

template <typename Map>
std::vector<const Entry*> related_to(const Map& map, const Entry& e) {
    std::vector<const Entry*> out;
    for (const auto* id : {e.event_id ? &*e.event_id : nullptr, e.txn_id ? &*e.txn_id : nullptr}) {
        if (!id) continue;
        auto it = map.find(*id);
        if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

Aggregations aggregate(const std::vector<const Entry*>& entries) {
    Aggregations agg;
    for (const Entry* e : entries) {
        if (auto target = redacts_of(e->event)) {
            agg.redacted.insert(*target);
            continue;
        }
        Relation rel = relation_of(e->event);
        if (rel.rel_type == "m.replace" && !rel.event_id.empty()) {
            agg.edits[rel.event_id].push_back(e);
        } else if (rel.rel_type == "m.annotation" && !rel.event_id.empty() && !rel.key.empty()) {
            agg.reactions[rel.event_id].push_back(e);
        } else {
            agg.candidates.push_back(e);
        }
    }
    // Redacted relations no longer count.
    for (auto* map : {&agg.edits, &agg.reactions})
        for (auto& [target, list] : *map)
            std::erase_if(list, [&](const Entry* r) { return targeted(agg.redacted, *r); });
    return agg;
}

std::string sender_of(const Entry& e, const TimelineOptions& options) {
    return e.send_state ? options.own_user_id : string_at(e.event, "sender");
}

std::vector<ReactionGroup> group_reactions(const std::vector<const Entry*>& reactions,
                                           const TimelineOptions& options) {
    std::vector<ReactionGroup> groups;
    std::set<std::pair<std::string, std::string>> seen;  // (key, sender): one reaction each
    for (const Entry* r : reactions) {
        std::string key = relation_of(r->event).key;
        std::string sender = sender_of(*r, options);
        if (!seen.emplace(key, sender).second) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.key == key; });
        if (group == groups.end()) group = groups.insert(groups.end(), ReactionGroup{key, {}});
        group->senders.push_back({sender,
                                  r->send_state ? r->echo.timestamp : int_at(r->event, "origin_server_ts"),
                                  r->event_id, r->txn_id});
    }
    return groups;
}

// Whether the item of `e` is redacted, and with which kind it shows otherwise.
ContentKind item_kind(const Entry& e, bool redacted) {
    ContentKind kind = kind_of(e.event);
    if (redacted && is_message_like(kind)) return ContentKind::redacted;
    return kind;
}

Profile profile_of(const std::string& user, const BuildInput& in) {
    auto it = in.profiles->find(user);
    return it == in.profiles->end() ? Profile{} : it->second;
}

struct Builder {
    const BuildInput& in;
    Aggregations agg;
    std::unordered_map<std::string, const Entry*> by_event_id;  // candidates only

    std::optional<ReplyDetails> reply_of(const Entry& e) {
        Relation rel = relation_of(e.event);
        if (!rel.in_reply_to) return std::nullopt;
        ReplyDetails reply{*rel.in_reply_to, std::nullopt};
        if (auto it = by_event_id.find(*rel.in_reply_to); it != by_event_id.end()) {
            const Entry& target = *it->second;
            bool redacted = targeted(agg.redacted, target) || arrived_redacted(target.event);
            json content = object_at(target.event, "content");
            if (redacted) {
                content = json::object();
            } else if (const Entry* edit = latest_edit(target, related_to(agg.edits, target))) {
                content = edited_content(content, edit->event);
            }
            std::string sender = sender_of(target, *in.options);
            reply.event = RepliedEvent{sender, profile_of(sender, in), item_kind(target, redacted), content};
        } else if (auto rit = in.related->find(*rel.in_reply_to); rit != in.related->end()) {
            std::string sender = string_at(rit->second, "sender");
            reply.event = RepliedEvent{sender, profile_of(sender, in), kind_of(rit->second),
                                       object_at(rit->second, "content")};
        }
        return reply;
    }

    std::optional<EventItem> item_of(const Entry& e) {
        bool redacted = targeted(agg.redacted, e) || arrived_redacted(e.event);
        ContentKind kind = item_kind(e, redacted);
        if (kind != ContentKind::redacted && !in.options->filter(e.event)) return std::nullopt;

        EventItem item;
        item.event_id = e.event_id;
        item.txn_id = e.txn_id;
        item.send_state = e.send_state;
        item.sender = sender_of(e, *in.options);
        item.sender_profile = profile_of(item.sender, in);
        item.is_own = e.send_state.has_value() || item.sender == in.options->own_user_id;
        item.timestamp = e.send_state ? e.echo.timestamp : int_at(e.event, "origin_server_ts");
        item.kind = kind;
        item.event_type = string_at(e.event, "type");
        item.content = redacted ? json::object() : object_at(e.event, "content");
        if (!e.send_state) item.json_text = e.text;
        item.decryption = e.decryption;
        if (!redacted) {
            if (const Entry* edit = latest_edit(e, related_to(agg.edits, e))) {
                item.content = edited_content(item.content, edit->event);
                item.edited = true;
                if (!edit->send_state) item.latest_edit_json = edit->text;
                // A shown edit no device of the sender vouches for makes the item as doubtful.
                if (edit->decryption && !edit->decryption->vouches() && item.decryption &&
                    item.decryption->vouches())
                    item.decryption = edit->decryption;
            }
            item.reactions = group_reactions(related_to(agg.reactions, e), *in.options);
            item.reply = reply_of(e);
        }
        item.msgtype = kind == ContentKind::message ? string_at(item.content, "msgtype") : std::string();
        item.can_reply =
            item.event_id.has_value() && (kind == ContentKind::message || item.json_text.has_value());
        return item;
    }
};

std::int64_t day_of(const TimelineOptions& options, std::int64_t ms) {
    if (options.day_of) return options.day_of(ms);
    return ms >= 0 ? ms / ms_per_day : (ms - ms_per_day + 1) / ms_per_day;
}

// Read receipts go on the newest item at or before the event each user has read. A user's own
// events count as read by that user, except state changes: joining or setting a topic is no sign of
// having read the chat. The own user's receipts are not shown.
void place_receipts(const BuildInput& in, const std::vector<std::optional<std::size_t>>& item_at_or_before,
                    std::vector<TimelineItem>& items) {
    std::unordered_map<std::string, std::size_t> position;
    std::map<std::string, std::pair<std::size_t, std::int64_t>> read;  // user -> (entry position, ts)
    for (std::size_t i = 0; i < in.entries.size(); ++i) {
        const Entry& e = *in.entries[i];
        if (e.send_state) break;  // echoes are after every remote event
        if (e.event_id) position.emplace(*e.event_id, i);
        std::string sender = string_at(e.event, "sender");
        if (!sender.empty() && !e.event.contains("state_key"))
            read[sender] = {i, int_at(e.event, "origin_server_ts")};
    }
    for (const auto& [user, receipt] : *in.receipts) {
        auto it = position.find(receipt.event_id);
        if (it == position.end()) continue;
        auto cur = read.find(user);
        if (cur == read.end() || cur->second.first <= it->second)
            read[user] = {it->second, receipt.timestamp};
    }
    for (const auto& [user, at] : read) {
        if (user == in.options->own_user_id) continue;
        auto item = item_at_or_before[at.first];
        if (!item) continue;
        std::get<EventItem>(items[*item].value).receipts.push_back({user, at.second});
    }
}

std::vector<TimelineItem> with_virtual_items(const BuildInput& in, std::vector<TimelineItem> events,
                                             std::optional<std::size_t> read_marker_after) {
    std::vector<TimelineItem> out;
    out.reserve(events.size() * 2 + 2);
    if (in.start_reached) out.push_back({"start", VirtualItem{VirtualItem::Kind::timeline_start, 0}});
    std::optional<std::int64_t> last_day;
    std::map<std::int64_t, int> day_uses;  // clock skew can bring a day back; ids stay unique
    for (std::size_t i = 0; i < events.size(); ++i) {
        std::int64_t ts = std::get<EventItem>(events[i].value).timestamp;
        std::int64_t day = day_of(*in.options, ts);
        if (day != last_day) {
            int use = day_uses[day]++;
            std::string id = "day-" + std::to_string(day) + (use ? "-" + std::to_string(use) : "");
            out.push_back({std::move(id), VirtualItem{VirtualItem::Kind::day_divider, ts}});
            last_day = day;
        }
        out.push_back(std::move(events[i]));
        if (read_marker_after && *read_marker_after == i && i + 1 < events.size())
            out.push_back({"read-marker", VirtualItem{VirtualItem::Kind::read_marker, 0}});
    }
    return out;
}

}  // namespace

json edited_content(const json& original, const json& edit) {
    json content = object_at(object_at(edit, "content"), "m.new_content");
    content.erase("m.relates_to");
    if (original.is_object() && original.contains("m.relates_to"))
        content["m.relates_to"] = original["m.relates_to"];
    return content;
}

const Entry* latest_edit(const Entry& original, const std::vector<const Entry*>& edits) {
    if (is_state_event(original.event)) return nullptr;
    const std::string type = string_at(original.event, "type");
    const std::string sender = string_at(original.event, "sender");
    const Entry* best = nullptr;
    for (const Entry* edit : edits) {
        if (string_at(edit->event, "sender") != sender) continue;
        // An encrypted message is replaced only by an encrypted edit: the server could write a clear one.
        if (original.decryption && !edit->decryption && !edit->send_state) continue;
        if (string_at(edit->event, "type") != type || is_state_event(edit->event)) continue;
        const json& content = object_at(edit->event, "content");
        if (!content.contains("m.new_content") || !content["m.new_content"].is_object()) continue;
        if (!best) {
            best = edit;
            continue;
        }
        // Queued edits are newer than any remote one and keep call order; remote ones go by time,
        // then by the larger event id.
        if (edit->send_state) {
            best = edit;
        } else if (!best->send_state) {
            auto key = [](const Entry* e) {
                return std::pair(int_at(e->event, "origin_server_ts"), *e->event_id);
            };
            if (key(edit) > key(best)) best = edit;
        }
    }
    return best;
}

std::vector<TimelineItem> build_items(const BuildInput& in) {
    Builder b{in, aggregate(in.entries), {}};
    for (const Entry* e : b.agg.candidates)
        if (e->event_id) b.by_event_id.emplace(*e->event_id, e);

    std::unordered_map<const Entry*, std::size_t> entry_pos;
    for (std::size_t i = 0; i < in.entries.size(); ++i) entry_pos.emplace(in.entries[i], i);

    std::vector<TimelineItem> events;
    std::vector<std::optional<std::size_t>> item_at_or_before(in.entries.size());
    std::optional<std::size_t> read_marker_after;
    std::size_t next_entry = 0;
    for (const Entry* e : b.agg.candidates) {
        auto item = b.item_of(*e);
        if (!item) continue;
        std::size_t pos = entry_pos[e];
        std::optional<std::size_t> previous =
            events.empty() ? std::nullopt : std::optional(events.size() - 1);
        for (; next_entry < pos; ++next_entry) item_at_or_before[next_entry] = previous;
        events.push_back({e->item_id, std::move(*item)});
        item_at_or_before[next_entry++] = events.size() - 1;
    }
    std::optional<std::size_t> last = events.empty() ? std::nullopt : std::optional(events.size() - 1);
    for (; next_entry < in.entries.size(); ++next_entry) item_at_or_before[next_entry] = last;

    if (in.fully_read) {
        for (std::size_t i = 0; i < in.entries.size(); ++i)
            if (in.entries[i]->event_id == in.fully_read) read_marker_after = item_at_or_before[i];
    }
    place_receipts(in, item_at_or_before, events);
    return with_virtual_items(in, std::move(events), read_marker_after);
}

}  // namespace drelt::matrix::timeline::detail
