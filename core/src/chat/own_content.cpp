// Own content keys of the program's messages, and the in-chat lists with their operations.
#include "drelt/core/chat/own_content.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "drelt/core/state/types.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "base/text.hpp"

namespace drelt::core::chat {

using json = nlohmann::json;
using matrix::timeline::EventItem;

// The program's prefix is exchanged for the phone's, and a key without it just gets the phone's in
// front. So program_prefix + "x" and a bare "x" both give phone_prefix + "x".
std::string phone_key(std::string_view key) {
    if (key.starts_with(types::program_prefix))
        return std::string(types::phone_prefix) + std::string(key.substr(types::program_prefix.size()));
    return std::string(types::phone_prefix) + std::string(key);
}

// A cheap search through the raw text that spares most events the parsing. A hit may lie in the
// message's words, so the callers still parse and look the key up.
bool mentions_key(std::string_view json_text, std::string_view key) {
    return json_text.find(key) != std::string_view::npos ||
           json_text.find(phone_key(key)) != std::string_view::npos;
}

namespace {

// The newest JSON of a remote event: its latest edit's, else its own.
const std::string* latest_json(const EventItem& item) {
    // The pointer leads into the item, which must outlive its use.
    if (item.latest_edit_json) return &*item.latest_edit_json;
    if (item.json_text) return &*item.json_text;
    return nullptr;
}

// The member under the key (either prefix) of the event's content, when the text mentions it.
json content_member(const std::string& event_text, std::string_view key) {
    if (!mentions_key(event_text, key)) return nullptr;
    // Parsing without exceptions: broken text gives a discarded value, which is treated like a
    // missing key.
    json event = json::parse(event_text, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return nullptr;
    const json* content = matrix::api::field(event, "content");
    if (!content) return nullptr;
    return types::json_get_compat(*content, key);
}

constexpr auto& text_member = matrix::api::text;

// An empty array passes, so a table may have an empty row although it may not be without rows.
bool all_strings(const json& list) {
    return list.is_array() &&
           std::all_of(list.begin(), list.end(), [](const json& v) { return v.is_string(); });
}

// One block of a received article as the page may draw it, or nothing: a block that is no object, has no
// kind, or is of a known kind in another shape is dropped, and a local path goes (only a draft has one).
std::optional<json> article_block(const json& b) {
    static const std::set<std::string, std::less<>> textual = {"p", "h1", "h2", "ul", "ol",
                                                               "q", "cn", "ct", "ci", "cw"};
    const auto t = matrix::api::opt_string(b, "t");
    if (!t) return std::nullopt;
    if (textual.contains(*t)) {
        // A text block may lack h altogether; only an h that is no string drops the block.
        const json* h = matrix::api::field(b, "h");
        if (h && !h->is_string()) return std::nullopt;
        return b;
    }
    if (*t == "tb") {
        const json* rows = matrix::api::field(b, "rows");
        if (!rows || !rows->is_array() || rows->empty() ||
            !std::all_of(rows->begin(), rows->end(), all_strings))
            return std::nullopt;
        return b;
    }
    if (*t == "img") {
        if (!matrix::api::opt_number(b, "w") || !matrix::api::opt_number(b, "h") ||
            !matrix::api::opt_string(matrix::api::object_at(b, "file"), "url"))
            return std::nullopt;
        // The block belongs to the received event and is const, so the path is erased from a copy.
        json kept = b;
        kept.erase("path");
        return kept;
    }
    // A rule, or a kind this program does not draw.
    return b;
}

}  // namespace

// An event that has JSON is judged by that alone. The pending store answers only for own items
// that have none yet, so another user's item cannot pick up content stored for an equal body.
std::optional<json> own_content(const EventItem& item, std::string_view key, const std::string& body,
                                const OpenContext& ctx) {
    if (const std::string* text = latest_json(item)) {
        json value = content_member(*text, key);
        if (value.is_object()) return value;
        // No fall back to the pending store here: an edit that removed the key has removed the
        // content.
        return std::nullopt;
    }
    if (!item.is_local_echo() && !item.is_own) return std::nullopt;
    // A quote is stored under its key, a line break and the body, so it does not collide with
    // other content pending for the same body.
    if (key == quote_key) return ctx.pending(std::string(key) + "\n" + body);
    return ctx.pending(body);
}

// Takes two keys, a marker that is the boolean true and a document whose b is an array. Null means
// the message is no article.
json article_doc(const EventItem& item) {
    const std::string* text = latest_json(item);
    if (!text || !mentions_key(*text, article_key)) return nullptr;
    json event = json::parse(*text, nullptr, false);
    const json& content = matrix::api::object_at(event, "content");
    json marked = types::json_get_compat(content, article_key);
    // A 1 or the text "true" does not count as the marker.
    if (!marked.is_boolean() || !marked.get<bool>()) return nullptr;
    json doc = types::json_get_compat(content, doc_key);
    const json* blocks = matrix::api::field(doc, "b");
    if (!blocks || !blocks->is_array()) return nullptr;
    json kept = json::array();
    for (const json& b : *blocks)
        if (auto block = article_block(b)) kept.push_back(std::move(*block));
    // Nothing the page could draw: the message shows as its text.
    if (kept.empty() && !blocks->empty()) return nullptr;
    // blocks points into doc, so this assignment must follow its last use. An article that arrived
    // with no blocks gets here too and stays an article.
    doc["b"] = std::move(kept);
    return doc;
}

// Trims before cutting, so leading spaces do not use up the character limits. The author and
// can_edit are left for others to fill in.
MsgTodo parse_list(const json& value) {
    MsgTodo list;
    list.t = text::first_chars(text::trim(text_member(value, "t")), list_title_chars);
    list.n = text::first_chars(text::trim(text_member(value, "n")), list_note_chars);
    std::set<std::string> ids;
    for (const json& entry : matrix::api::array_at(value, "i")) {
        // The limit counts kept entries, so skipped ones do not take up room.
        if (list.i.size() == list_items_max) break;
        std::string id = text_member(entry, "id");
        std::string x = text::trim(text_member(entry, "x"));
        // The first entry with an id wins: ids 1, 1, 2 give two entries. Ids have to be unique
        // because ticks find their entry by id.
        if (id.empty() || x.empty() || ids.contains(id)) continue;
        ids.insert(id);
        // Entries start unticked whatever the JSON says; replace_list carries existing ticks over.
        list.i.push_back({std::move(id), text::first_chars(x, list_text_chars), false});
    }
    return list;
}

// An item without decryption data counts as plain, and one whose decryption does not vouch for the
// sender as none.
SenderProof sender_proof(const EventItem& item) {
    if (!item.decryption) return SenderProof::plain;
    return item.decryption->vouches() ? SenderProof::decrypted : SenderProof::none;
}

// A plain event names its sender only in a room that is not encrypted. Without a proof_of function
// nobody but a local echo is vouched for.
std::optional<std::string> vouched_sender(const EventItem& item, const OpenContext& ctx) {
    if (item.is_local_echo()) return item.sender;  // sent from this device by the own user
    SenderProof proof = ctx.proof_of ? ctx.proof_of(item) : SenderProof::none;
    if (proof == SenderProof::decrypted) return item.sender;
    if (proof == SenderProof::plain && !ctx.encrypted) return item.sender;
    return std::nullopt;
}

namespace {

// In a direct chat either side may replace the list, even without a vouched sender. In a group it
// takes a vouched one who is the list's author or an admin.
bool may_replace(const MsgTodo& list, const std::optional<std::string>& sender, const OpenContext& ctx) {
    if (ctx.dm) return true;
    if (!sender) return false;
    return *sender == list.author || ctx.admins.contains(*sender);
}

// Ticks follow the ids. If a was done and b was not, a new list of a and c has a done and c open.
// The author is not touched, so replacing a list does not hand it to someone else.
void replace_list(MsgTodo& list, const json& set) {
    MsgTodo fresh = parse_list(set);
    std::map<std::string, bool> done;
    for (const auto& item : list.i) done.emplace(item.id, item.d);
    for (auto& item : fresh.i) {
        auto it = done.find(item.id);
        item.d = it != done.end() && it->second;
    }
    list.t = std::move(fresh.t);
    list.n = std::move(fresh.n);
    list.i = std::move(fresh.i);
}

// A "set" object takes precedence over "id", and a refused one ends the operation without being
// tried as a tick.
void apply(MsgTodo& list, const ListOp& op, const OpenContext& ctx) {
    const json& value = op.value;
    if (auto set = value.find("set"); set != value.end() && set->is_object()) {
        if (may_replace(list, op.sender, ctx)) replace_list(list, *set);
        return;
    }
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return;
    for (auto& item : list.i) {
        if (item.id != id->get<std::string>()) continue;
        auto d = value.find("d");
        // A tick needs no right to replace the list. A missing d, or one that is no boolean,
        // clears the tick.
        item.d = d != value.end() && d->is_boolean() && d->get<bool>();
        return;
    }
}

}  // namespace

// Operations are applied in the order of the items, to lists that stand before them, and are then
// left out of the result whether they took effect or not.
std::vector<Msg> apply_list_ops(std::vector<Msg> items, const OpenContext& ctx) {
    bool any = false;
    for (const auto& m : items) any = any || m.todo || m.list_op;
    // A chat without lists gets its items back untouched.
    if (!any) return items;

    std::vector<Msg> out;
    out.reserve(items.size());
    std::map<std::string, std::size_t> lists;  // event id -> position in `out`
    for (auto& m : items) {
        if (!m.list_op) {
            // Stored before the push, when the size is the position the message is about to take:
            // with three messages in out, the fourth gets 3. A list without an event id cannot be
            // the target of an operation.
            if (m.todo && m.event) lists[*m.event] = out.size();
            out.push_back(std::move(m));
            continue;
        }
        const json& value = m.list_op->value;
        if (!value.is_object()) continue;
        auto of = value.find("of");
        if (of == value.end() || !of->is_string()) continue;
        auto target = lists.find(of->get<std::string>());
        // An operation whose list is not among the earlier items has nothing to act on and is
        // dropped.
        if (target == lists.end() || !out[target->second].todo) continue;
        apply(*out[target->second].todo, *m.list_op, ctx);
    }
    for (auto& m : out) {
        if (!m.todo) continue;
        // An unknown own user must not match a list with an empty author, hence the test for an
        // empty id.
        m.todo->can_edit = ctx.dm || (!ctx.own_user.empty() &&
                                      (m.todo->author == ctx.own_user || ctx.admins.contains(ctx.own_user)));
    }
    return out;
}

}  // namespace drelt::core::chat
