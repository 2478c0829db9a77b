// Run-state records as compact JSON, and the program's account-data names under either prefix.
#include "drelt/core/state/types.hpp"

#include <mutex>
#include <set>

#include "drelt/core/base/journal.hpp"

namespace drelt::core {

using nlohmann::json;

namespace {

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. The default handler
// would throw, and one bad room name would then cost the whole snapshot. Quoting and escaping
// happen here, so callers paste the result in as it is.
std::string text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string text(const std::string& s) {
    return text(json(s));
}

// An unset optional becomes the bare literal null and an empty string stays a quoted one, so the
// reader can tell them apart.
std::string text(const std::optional<std::string>& s) {
    return s ? text(*s) : std::string("null");
}

std::string text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += text(list[i]);
    }
    return out + "]";
}

// Answers a plain C string, which is why callers wrap the key before it in std::string: two char
// pointers cannot be added.
const char* flag(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::string to_json_text(const RoomRow& r) {
    std::string out;
    out.reserve(160 + r.name.size() + r.last.size());
    out += "{\"id\":" + text(r.id);
    out += ",\"name\":" + text(r.name);
    out += std::string(",\"dm\":") + flag(r.dm);
    out += ",\"unread\":" + std::to_string(r.unread);
    out += ",\"last\":" + text(r.last);
    out += ",\"ts\":" + std::to_string(r.ts);
    out += ",\"tick\":" + std::to_string(static_cast<unsigned>(r.tick));
    out += ",\"avatar\":" + text(r.avatar);
    out += ",\"peer\":" + text(r.peer);
    out += ",\"real\":" + text(r.real);
    out += std::string(",\"admin\":") + flag(r.admin);
    out += ",\"call\":" + std::to_string(r.call);
    out += std::string(",\"saved\":") + flag(r.saved);
    out += "}";
    return out;
}

// The object is put together by hand, so every key and comma here must keep the whole valid JSON.
// The overload of text follows each field's declared type; turning an optional into a plain string
// also changes what can appear in the output.
std::string to_json_text(const CoreSnapshot& s) {
    std::string out = "{\"phase\":" + text(s.phase) + ",\"rooms\":[";
    for (std::size_t i = 0; i < s.rooms.size(); ++i) {
        if (i) out += ',';
        out += to_json_text(s.rooms[i]);
    }
    out += "],\"recovery\":" + text(s.recovery);
    out += ",\"check\":" + text(s.check);
    out += ",\"error\":" + text(s.error);
    out += std::string(",\"offline\":") + flag(s.offline);
    out += ",\"folders\":" + text(s.folders);
    out += ",\"archive\":" + text(s.archive);
    out += ",\"muted\":" + text(s.muted);
    out += ",\"blocked\":" + text(s.blocked);
    out += "}";
    return out;
}

}  // namespace drelt::core

namespace drelt::core::lib {

bool keep_visible_room(const std::set<std::string>& hidden, const RoomRow& row) {
    return hidden.empty() || !hidden.contains(row.id);
}

void drop_hidden_rows(std::vector<RoomRow>& rows, const std::set<std::string>& hidden) {
    std::erase_if(rows, [&](const RoomRow& r) { return !keep_visible_room(hidden, r); });
}

void drop_room_rows(std::vector<RoomRow>& rows, std::string_view room) {
    std::erase_if(rows, [&](const RoomRow& r) { return r.id == room; });
}

void drop_row_filter(std::vector<RoomRow>& rows, const std::string& room) {
    drop_room_rows(rows, room);
}

}  // namespace drelt::core::lib

namespace drelt::core::types {

namespace asio = boost::asio;
using nlohmann::json;

// Swaps the program's prefix for the phone's, or puts the phone's in front of a name without the
// program's: with P and Q as the two prefixes, both Px and x give Qx. The bare prefix P passes the
// size test too and gives Q alone.
std::string sister_kind(std::string_view name) {
    std::string_view rest = name;
    if (name.size() > program_prefix.size() - 1 && name.substr(0, program_prefix.size()) == program_prefix)
        rest = name.substr(program_prefix.size());
    return std::string(phone_prefix) + std::string(rest);
}

bool kind_is(const std::optional<std::string>& candidate, std::string_view kind) {
    if (!candidate) return false;
    return *candidate == kind || *candidate == sister_kind(kind);
}

// A null under the program's name counts as missing and lets the phone's form answer. The result
// is null when neither form holds a value or the input is no object.
json json_get_compat(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it != object.end() && !it->is_null()) return *it;
    auto sister = object.find(sister_kind(key));
    return sister != object.end() ? *sister : json(nullptr);
}

namespace {

// Kinds whose phone form was copied under the program's name in this process run.
struct CopiedKinds {
    std::mutex m;
    std::set<std::string> kinds;
};

CopiedKinds& copied_kinds() {
    static CopiedKinds k;
    return k;
}

std::string short_name(const std::string& type) {
    if (type.size() > program_prefix.size() - 1 && type.starts_with(program_prefix))
        return type.substr(program_prefix.size());
    return type;
}

// Three outcomes: an error when the read or the parse fails, an empty optional when there is no
// such entry, otherwise the value. The caller turns to the phone's name only on the second.
asio::awaitable<Result<std::optional<json>, std::string>> read_one(AccountData& data, const std::string& type,
                                                                   bool fresh) {
    // Not a conditional expression: GCC 12 destroys a co_await temporary inside one twice.
    Result<RawContent, std::string> raw = fail(std::string());
    if (fresh)
        raw = co_await data.fetch(type);
    else
        raw = data.local(type);
    if (!raw) co_return fail(raw.error());
    if (!raw->has_value()) co_return std::optional<json>{};
    json value = json::parse(**raw, nullptr, false);
    if (value.is_discarded()) co_return fail("данные аккаунта " + type + " не читаются как JSON");
    co_return std::optional<json>{std::move(value)};
}

}  // namespace

// The program's own entry wins, and the phone's is read only when that one is absent. An error on
// the first read is returned at once: taken for absence, it could let the phone's value be written
// over an existing entry.
asio::awaitable<Result<std::optional<json>, std::string>> account_data_of_kind(Client& client,
                                                                               const std::string& type,
                                                                               bool fresh, bool copy) {
    AccountData& data = client.account_data();
    auto own = co_await read_one(data, type, fresh);
    if (!own || own->has_value()) co_return own;

    auto phone = co_await read_one(data, sister_kind(type), fresh);
    if (!phone || !phone->has_value() || !copy) co_return phone;

    {
        auto& copied = copied_kinds();
        std::lock_guard lk(copied.m);
        // Marked before the write, so a second caller arriving while put is suspended does not
        // copy the same kind again. The block releases the lock before co_await, since a mutex
        // must be unlocked by the thread that locked it and a coroutine may resume on another.
        if (!copied.kinds.insert(type).second) co_return phone;
    }
    const std::string name = short_name(type);
    Status put = co_await data.put(type, (*phone)->dump());
    if (put) {
        journal::write(false, "данные аккаунта " + name + " перенесены под новое имя");
    } else {
        {
            auto& copied = copied_kinds();
            std::lock_guard lk(copied.m);
            // The mark is taken back after a failed write, so a later read tries the copy again.
            copied.kinds.erase(type);
        }
        journal::write(true, "данные аккаунта " + name + " не перенеслись: " + put.error());
    }
    co_return phone;
}

}  // namespace drelt::core::types
