// In-chat lists written into the open chat. Lock order as for composing: the open-chat lock, then only the
// echo map's and the timeline's own short locks.
#include "drelt/core/compose/chat_lists.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/compose/compose.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::core::chat {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// b must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// The four-word state of SipHash. The order of steps in round and the rotation counts belong to
// the algorithm; changing one gives a different hash.
struct Sip {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // The word goes into v3 before the c rounds and into v0 after them, so both ends of the mixing
    // depend on it.
    void block(std::uint64_t m, int c) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

// Takes at most 8 bytes and gives the same number on any host: bytes 01 02 become 0x0201, and n of
// 0 gives 0. The cast comes before the shift because a promoted int could not be shifted by 32 or
// more.
std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
}

// Drawn once per thread from the system's random source; the first key moves on with every id.
struct IdKeys {
    std::uint64_t k0 = 0, k1 = 0;
    IdKeys() {
        std::uint64_t both[2] = {0, 0};
        auto* at = reinterpret_cast<unsigned char*>(both);
        std::size_t got = 0;
        // getrandom may deliver fewer bytes than asked for or fail when interrupted. Each such
        // call leads to another try for the rest, so the keys are taken only once all 16 bytes are
        // there.
        while (got < sizeof both) {
            ssize_t n = ::getrandom(at + got, sizeof both - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        k0 = both[0];
        k1 = both[1];
    }
};

// Returns the text of the refusal, or nothing when the count is fine; exactly list_items_max items
// still pass.
std::optional<std::string> count_refusal(const std::vector<std::string>& items) {
    if (items.empty()) return list_empty_text;
    if (items.size() > list_items_max) return list_too_long_text;
    return std::nullopt;
}

// The content's JSON text must exist before it is queued; the writer refuses text that is not UTF-8.
Status serialisable(const json& content) {
    try {
        (void)content.dump();
    } catch (const json::exception& e) {
        return fail(std::string(e.what()));
    }
    return {};
}

// The last step for new lists and for operations alike. Content is checked while it is still
// whole, then moved into the timeline.
Status queue_message(Open& open, json content) {
    if (!open.timeline) return fail(std::string(list_gone_text));
    if (auto ok = serialisable(content); !ok) return ok;
    auto queued = open.timeline->send_event("m.room.message", std::move(content));
    if (!queued) return fail(queued.error().message);
    return {};
}

Status new_inner(Open& open, const std::string& title, const std::vector<std::string>& items,
                 const std::string& note) {
    // Built once and used for both the pending entry and the message. A second call to
    // new_list_items would draw other ids, and the echo would then show items that the sent list
    // doesn't have.
    json list = {{"t", title}, {"i", new_list_items(items)}, {"n", note}};
    const std::string body = list_text(title, items, note);
    // Before queueing: the echo is built as soon as it is queued, and shows the list from here.
    if (open.context) open.context->put_pending(body, list);
    return queue_message(open, {{"msgtype", "m.text"}, {"body", body}, {std::string(list_key), list}});
}

// Sends the complete new title, items and note, not a difference. The current list is needed for
// the right to edit and for the ids that unchanged items keep.
Status set_inner(Open& open, const std::string& event, const std::string& title,
                 const std::vector<std::string>& items, const std::string& note) {
    auto list = find_list(open, event);
    if (!list) return fail(list.error());
    if (!list->can_edit) return fail(std::string(list_not_yours_text));
    json op = {{"of", event}, {"set", {{"t", title}, {"i", merge_list_items(items, list->i)}, {"n", note}}}};
    return send_list_op(open, "«" + list_title(title) + "»: список изменён", std::move(op));
}

// Sends the wanted state, not a flip, so the same request twice leaves the item as it was after
// the first. Unlike set_inner it does not look at can_edit.
Status check_inner(Open& open, const std::string& event, const std::string& item, bool on) {
    auto list = find_list(open, event);
    if (!list) return fail(list.error());
    // Points into list->i, so list has to stay alive until the body is put together.
    const MsgTodoItem* found = nullptr;
    for (const auto& i : list->i)
        if (i.id == item) {
            found = &i;
            break;
        }
    if (!found) return fail(std::string(list_item_gone_text));
    const std::string body = "«" + list_title(list->t) + "»: " + (on ? "отмечено" : "снята отметка") + " «" +
                             found->x + "»";
    return send_list_op(open, body, {{"of", event}, {"id", item}, {"d", on}});
}

}  // namespace

// SipHash with c rounds per 8-byte word and d rounds at the end. For 11 bytes, whole is 8: one
// full word is mixed in, then a last one made of the 3 remaining bytes and the length.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d) {
    Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) s.block(little_endian(p + at, 8), c);
    // The tail has at most 7 bytes, which leaves the top byte free for the length modulo 256. This
    // word is mixed in even when there is no tail.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    last |= little_endian(p + whole, bytes.size() - whole);
    s.block(last, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Makes an id of up to 8 characters from 0-9 and a-z by hashing the current time with this
// thread's keys. Keys per thread need no lock. Nothing compares the id with those already in use;
// it relies on the hash to keep them apart.
std::string new_item_id() {
    thread_local IdKeys keys;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The time as 16 little-endian bytes.
    unsigned char bytes[16] = {};
    const auto wide = static_cast<unsigned __int128>(nanos);
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(wide >> (8 * i));
    // Stepping k0 on makes the hash input differ even when two ids fall on the same clock reading,
    // as can happen when a whole list is built in one go.
    std::uint64_t n = siphash(keys.k0++, keys.k1, std::string_view(reinterpret_cast<char*>(bytes), 16), 1, 3) >> 1;
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id;
    // The lowest digit comes first, and whatever is left after 8 digits is dropped. An n of 36
    // would give "01": remainder 0, then 1.
    while (n != 0 && id.size() < 8) {
        id.push_back(digits[n % 36]);
        n /= 36;
    }
    return id;
}

std::string list_title(const std::string& title) {
    return title.empty() ? std::string("Список") : title;
}

// The readable form that goes out as the message body. An empty title with items "a" and "b" and
// note "n" gives four lines: "Список", "- a", "- b", "n".
std::string list_text(const std::string& title, const std::vector<std::string>& items, const std::string& note) {
    std::string out = list_title(title);
    for (const auto& x : items) out += "\n- " + x;
    if (!note.empty()) out += "\n" + note;
    return out;
}

// Uses only the item texts, so ticks do not show in the result.
std::string list_text(const MsgTodo& list) {
    std::vector<std::string> texts;
    texts.reserve(list.i.size());
    for (const auto& i : list.i) texts.push_back(i.x);
    return list_text(list.t, texts, list.n);
}

json new_list_items(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& x : texts) out.push_back({{"id", new_item_id()}, {"x", x}});
    return out;
}

// Keeps the id of each item whose text is unchanged, because ticks name items by id. With milk (id
// 1), milk (id 2) and bread (id 3), the texts bread, milk, tea get 3, 1 and a new id; 2 is gone.
// An item whose text was changed counts as new.
json merge_list_items(const std::vector<std::string>& texts, const std::vector<MsgTodoItem>& current) {
    std::vector<const MsgTodoItem*> pool;
    pool.reserve(current.size());
    for (const auto& i : current) pool.push_back(&i);
    json out = json::array();
    for (const auto& x : texts) {
        auto same = std::find_if(pool.begin(), pool.end(), [&](const MsgTodoItem* i) { return i->x == x; });
        if (same == pool.end()) {
            out.push_back({{"id", new_item_id()}, {"x", x}});
            continue;
        }
        out.push_back({{"id", (*same)->id}, {"x", x}});
        // A matched item leaves the pool so that equal texts don't share an id; erase keeps the
        // order, so duplicates pair up from first to last. The id must be read before this, as
        // erase invalidates same.
        pool.erase(same);
    }
    return out;
}

// Builds the messages afresh from the timeline on each call and takes the list out of the matching
// one, so the caller gets its own copy. An unknown event and a chat without timeline or context
// give the same text.
Result<MsgTodo, std::string> find_list(const Open& open, const std::string& event) {
    if (!open.timeline || !open.context) return fail(std::string(list_gone_text));
    // Held in a variable because the span below only points at the items.
    const auto items = open.timeline->items();
    for (auto& m : build_items(std::span<const matrix::timeline::TimelineItem>(items), *open.context))
        if (m.event == event && m.todo) return std::move(*m.todo);
    return fail(std::string(list_gone_text));
}

Status send_list_op(Open& open, const std::string& body, json op) {
    // Has to come before queueing, as in new_inner, and before op is moved away in the next line.
    // The pending entry gets the same body as the message.
    if (open.context) open.context->put_pending(body, op);
    return queue_message(open, {{"msgtype", "m.notice"}, {"body", body}, {std::string(list_op_key), std::move(op)}});
}

// Arguments are taken by value so that they live in the coroutine across the wait for the chat.
// The count is checked before that wait.
asio::awaitable<Status> todo_new(std::shared_ptr<Core> core, std::string title, std::vector<std::string> items,
                                 std::string note) {
    if (auto refused = count_refusal(items)) co_return fail(*refused);
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    if (!log_failure("новый список", new_inner(**open, title, items, note))) co_return fail(std::string(list_not_sent_text));
    co_return Status{};
}

asio::awaitable<Status> todo_set(std::shared_ptr<Core> core, std::string list, std::string title,
                                 std::vector<std::string> items, std::string note) {
    if (auto refused = count_refusal(items)) co_return fail(*refused);
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    co_return log_failure("правка списка", set_inner(**open, list, title, items, note));
}

asio::awaitable<Status> todo_check(std::shared_ptr<Core> core, std::string list, std::string item, bool on) {
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    co_return log_failure("отметка списка", check_inner(**open, list, item, on));
}

}  // namespace drelt::core::chat
