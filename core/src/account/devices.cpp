// This computer and the account's devices.
#include "drelt/core/account/devices.hpp"

#include <openssl/crypto.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "drelt/core/account/signout.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/core/state/types.hpp"
#include "base/text.hpp"

namespace drelt::core::devices {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// put_own_record cuts the computer's own name to this many characters and set_alias cuts a typed
// alias to the next one. Both go through first_chars, so the limits are handed over as characters,
// not as std::string sizes.
constexpr std::size_t record_name_chars = 40;
constexpr std::size_t alias_chars = 40;
constexpr const char* read_failed = "Не прочиталось — нет соединения с сервером.";
constexpr const char* separator = " · ";

// Gives nullopt for a null record, a record that is not an object, a missing key and a value that
// is not a string. The document comes from the server, so callers can read any record through here
// and fall back with value_or without checking its shape first.
std::optional<std::string> text_member(const json* record, const char* key) {
    if (!record || !record->is_object()) return std::nullopt;
    auto it = record->find(key);
    if (it == record->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// False for a missing kind as well as an unknown word, so a caller may dereference the optional
// once this has returned true.
bool known_kind(const std::optional<std::string>& kind) {
    return kind && (*kind == "computer" || *kind == "phone");
}

// The records read afresh from the homeserver, in shape; the journal line and the user's text on failure.
asio::awaitable<Result<json, std::string>> read_records(group::Connected& c) {
    // Two layers come back: the outer one is the failed read, the inner one says whether a
    // document exists. An account without the document is not an error: it becomes null here and
    // records_in_shape turns that into {"devices": {}}.
    auto read = co_await types::account_data_of_kind(*c.account, records_kind, true);
    if (!read) {
        journal::write(true, std::string(records_kind) + " не прочиталось: " + read.error());
        co_return fail(std::string(read_failed));
    }
    co_return records_in_shape(read->has_value() ? std::move(**read) : json(nullptr));
}

// An empty device id counts as unknown. Passed on as it is, it would become a key in the records
// document.
std::optional<std::string> own_device_of(const group::Connected& c) {
    auto s = c.mx().session();
    if (!s || s->device_id.empty()) return std::nullopt;
    return s->device_id;
}

}  // namespace

nlohmann::ordered_json to_json(const DeviceRow& row) {
    nlohmann::ordered_json j;
    j["id"] = row.id;
    j["kind"] = row.kind;
    j["name"] = row.name;
    j["alias"] = row.alias ? nlohmann::ordered_json(*row.alias) : nlohmann::ordered_json(nullptr);
    j["seen"] = row.seen;
    j["mine"] = row.mine;
    return j;
}

// Works out the kind from the name the device carries at the homeserver, for devices whose record
// states no known kind. An empty string means neither kind, and device_row then falls back to the
// shown name.
std::string device_kind(std::string_view name) {
    const std::string drelt = "Дрелт", kavu = "Каву";
    if (name == drelt) return "phone";
    // Must stay ahead of the next check: "Дрелт · компьютер" also begins with "Дрелт · " and would
    // come out as a phone. With this order "Дрелт · компьютер" gives "computer", "Дрелт · Pixel"
    // gives "phone" and "Дрелтик" gives "", as it lacks the separator.
    if (name.starts_with("Дрелт · компьютер")) return "computer";
    if (name.starts_with(drelt + separator)) return "phone";
    if (name == kavu || name.starts_with(kavu + separator)) return "phone";
    return "";
}

// After this call content["devices"] is an object, which put_own_record, merge_records and
// set_alias rely on when they index it. Other top-level members of a valid document are kept, so
// writing it back does not drop them.
json records_in_shape(json content) {
    if (!content.is_object()) content = json::object();
    if (!content.contains("devices") || !content["devices"].is_object()) content["devices"] = json::object();
    return content;
}

// Returns true when the document was changed, which the callers use to decide on a write. Only
// name and kind are set, so an alias already in the record survives.
bool put_own_record(json& doc, const std::string& device_id, const std::string& computer) {
    // The cut comes before the comparison. A name of 50 characters is stored as 40, and comparing
    // all 50 with the stored 40 would report a change at every listing.
    const std::string name = chat::text::first_chars(computer, record_name_chars);
    json& records = doc["devices"];
    if (auto it = records.find(device_id); it != records.end()) {
        if (text_member(&*it, "name") == name && text_member(&*it, "kind") == std::string("computer"))
            return false;
    }
    // For a new id operator[] inserts null, so the next line makes an object of it. A damaged
    // record of another type is replaced the same way.
    json& record = records[device_id];
    if (!record.is_object()) record = json::object();
    record["name"] = name;
    record["kind"] = "computer";
    return true;
}

// Joins what the server says about a device with its record. The record wins for kind and name;
// the server's display name fills in where the record is missing or unusable.
DeviceRow device_row(const matrix::api::Device& device, const json& records,
                     const std::optional<std::string>& own_device) {
    DeviceRow row;
    row.id = device.device_id;
    const json* record = nullptr;
    // Points into records rather than copying, so records must not change while the row is built.
    if (auto it = records.find(device.device_id); it != records.end()) record = &*it;
    const std::string shown = chat::text::trim(device.display_name.value_or(""));
    auto kind = text_member(record, "kind");
    row.kind = known_kind(kind) ? *kind : device_kind(shown);
    const std::string named = chat::text::trim(text_member(record, "name").value_or(""));
    // The order decides what the user sees: the record's name, then a general word for a known
    // kind, then the display name, then "Устройство". A phone without a record whose display name
    // is "Дрелт · Pixel" is therefore shown as "Телефон".
    if (!named.empty()) row.name = named;
    else if (row.kind == "computer") row.name = "Компьютер";
    else if (row.kind == "phone") row.name = "Телефон";
    else if (!shown.empty()) row.name = shown;
    else row.name = "Устройство";
    const std::string alias = chat::text::trim(text_member(record, "alias").value_or(""));
    if (!alias.empty()) row.alias = alias;
    // Zero stands for unknown. A negative time cast to unsigned would turn into a huge number and
    // put the device above those seen recently.
    row.seen = device.last_seen_ts && *device.last_seen_ts > 0 ? static_cast<std::uint64_t>(*device.last_seen_ts) : 0;
    row.mine = own_device && *own_device == row.id;
    return row;
}

// Drops records of devices the server no longer lists, then refreshes this computer's own. The
// list must be a successful answer: an empty one would erase every record but the own one, so
// list() returns on a failed request before getting here.
Merge merge_records(json& doc, const std::vector<matrix::api::Device>& listed,
                    const std::optional<std::string>& own_device, const std::string& computer) {
    std::set<std::string> ids;
    for (const auto& d : listed) ids.insert(d.device_id);
    Merge m;
    json& records = doc["devices"];
    for (auto it = records.begin(); it != records.end();) {
        // The own record stays even when the server's list lacks this device, so an alias on it is
        // not lost.
        if (!ids.contains(it.key()) && (!own_device || it.key() != *own_device)) {
            // erase returns the iterator to the next record, which is why ++it stands in the other
            // branch; doing both would skip a record.
            it = records.erase(it);
            ++m.removed;
        } else {
            ++it;
        }
    }
    if (own_device) m.own_changed = put_own_record(doc, *own_device, computer);
    return m;
}

std::vector<DeviceRow> sorted_rows(const std::vector<matrix::api::Device>& listed, const json& records,
                                   const std::optional<std::string>& own_device) {
    std::vector<DeviceRow> rows;
    rows.reserve(listed.size());
    for (const auto& d : listed) rows.push_back(device_row(d, records, own_device));
    // This computer comes first, then the most recently seen, with unknown times (0) at the end.
    // Given seen times 9, 0 and 5 where 5 is this computer, the result is 5, 9, 0. Equal rows keep
    // the server's order because the sort is stable.
    std::stable_sort(rows.begin(), rows.end(), [](const DeviceRow& a, const DeviceRow& b) {
        if (a.mine != b.mine) return a.mine;
        return a.seen > b.seen;
    });
    return rows;
}

// Trims before cutting, so leading spaces do not use up the 40 characters. A blank alias means
// "remove it".
void set_alias(json& doc, const std::string& id, std::string_view alias) {
    const std::string cut = chat::text::first_chars(chat::text::trim(alias), alias_chars);
    json& records = doc["devices"];
    // Indexing creates the entry even when an alias is being cleared for a device without a
    // record. The last line of the function takes such an empty record out again, while a record
    // that still has a name or kind stays.
    json& record = records[id];
    if (!record.is_object()) record = json::object();
    if (cut.empty()) record.erase("alias");
    else record["alias"] = cut;
    if (record.empty()) records.erase(id);
}

// Meant for an error that came after the password was sent: a fresh authentication challenge at
// that point means the password was not accepted, just like M_FORBIDDEN. The first text goes to
// the journal, the second to the user.
Refusal refusal_of(const matrix::Error& error) {
    if (matrix::api::uia_challenge(error) || error.is("M_FORBIDDEN"))
        return {"пароль не подошёл", "Пароль не подошёл."};
    if (error.is("M_LIMIT_EXCEEDED")) return {"много попыток", "Слишком много попыток — подожди минуту."};
    return {"сервер отказал", "Сервер не ответил — попробуй позже."};
}

// Every change of the records document below holds the kind's writer lock from its fresh read to its
// write, so an alias set while a listing writes is not lost.

asio::awaitable<Result<std::vector<DeviceRow>, std::string>> list(std::shared_ptr<Core> core) {
    auto c = co_await group::connect(*core);
    if (!c) co_return fail(std::move(c.error()));
    // Taken before the read and held until the coroutine ends, so the merge and the write work on
    // the same state of the document.
    auto writer = co_await core->account_writer(records_kind).lock();
    auto doc = co_await read_records(*c);
    if (!doc) co_return fail(std::move(doc.error()));
    const matrix::api::GetDevices get;
    auto listed = co_await c->mx().send(get);
    if (!listed) {
        journal::write(true, "устройства: сервер не дал список: " + listed.error().describe());
        co_return fail(std::string("Список не загрузился — нет соединения с сервером."));
    }
    const auto own = own_device_of(*c);
    const Merge m = merge_records(*doc, listed->devices, own, computer_name());
    // Without a difference nothing is sent, so opening the list repeatedly does not rewrite the
    // account data.
    if (m.own_changed || m.removed > 0) {
        // The document is passed without std::move because the rows below are built from it. A
        // failed write is journalled and the list is still returned, since the merged records are
        // at hand.
        auto put = co_await lib::write_account_json_held(*core, *c->account, records_kind, *doc);
        if (put)
            journal::write(false, std::string("записи устройств: своя ") + (m.own_changed ? "положена" : "на месте") +
                                      ", ушедших убрано " + std::to_string(m.removed));
        else
            journal::write(true, "записи устройств не легли: " + put.error());
    }
    const json& records = (*doc)["devices"];
    auto rows = sorted_rows(listed->devices, records, own);
    const auto with_record =
        std::count_if(rows.begin(), rows.end(), [&](const DeviceRow& r) { return records.contains(r.id); });
    journal::write(false, "устройства: " + std::to_string(rows.size()) + ", с записью " + std::to_string(with_record));
    co_return rows;
}

asio::awaitable<Status> alias(std::shared_ptr<Core> core, std::string id, std::string alias) {
    auto c = co_await group::connect(*core);
    if (!c) co_return fail(std::move(c.error()));
    auto writer = co_await core->account_writer(records_kind).lock();
    auto doc = co_await read_records(*c);
    if (!doc) co_return fail(std::move(doc.error()));
    // The id is not compared with the server's list here. A record made for an id that is not
    // listed is erased by merge_records at the next listing.
    set_alias(*doc, id, alias);
    const bool set = !chat::text::trim(alias).empty();
    auto put = co_await lib::write_account_json_held(*core, *c->account, records_kind, std::move(*doc));
    journal::write(false, std::string("псевдоним устройства ") + (!put ? "не сохранился" : set ? "задан" : "снят"));
    co_return put;
}

// The password is taken by value so that this frame owns a buffer it can overwrite. Each return
// before the server call, and the line right after it, runs OPENSSL_cleanse, which the compiler
// may not drop as a dead store. A new early return needs the same call.
asio::awaitable<Status> device_off(std::shared_ptr<Core> core, std::string id, std::string password) {
    auto c = co_await group::connect(*core);
    if (!c) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(std::move(c.error()));
    }
    // This computer is refused here because its sign-out goes through settings::logout, which also
    // wipes the local data.
    if (own_device_of(*c) == id) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(std::string("Это устройство — для него «Выйти»."));
    }
    if (!c->mx().user_id()) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(std::string("Нужен вход в мессенджер."));
    }
    auto mx = c->account->mx();
    std::vector<std::string> which{id};
    auto done = co_await mx->delete_devices(std::move(which), password);
    OPENSSL_cleanse(password.data(), password.size());
    if (!done) {
        const auto& f = done.error();
        // The failure came before the password went out, so it says nothing about the password.
        // Sending it through refusal_of could tell the user that the password was wrong.
        if (!f.password_sent) {
            journal::write(true, "отключение: сервер ответил " + f.error.describe());
            co_return fail(std::string("Сервер не ответил — попробуй позже."));
        }
        const Refusal r = refusal_of(f.error);
        journal::write(true, std::string("отключение не вышло: ") + r.word);
        co_return fail(std::string(r.text));
    }
    if (!done->password_asked) journal::write(true, "отключение: сервер не спросил пароль");
    journal::write(false, "устройство отключено");

    // The signed-out device is gone either way; a record left behind goes at the next listing.
    auto writer = co_await core->account_writer(records_kind).lock();
    // Read directly instead of through read_records, because from here on a failure is only
    // journalled: the device is already signed out and the user gets success.
    auto doc = co_await types::account_data_of_kind(*c->account, records_kind, true);
    if (!doc) {
        journal::write(true, "запись отключённого не убрана: " + doc.error());
        co_return Status{};
    }
    json records = records_in_shape(doc->has_value() ? std::move(**doc) : json(nullptr));
    // erase by key returns how many members went. Zero means the device had no record, and the
    // write is spared.
    if (records["devices"].erase(id) == 0) co_return Status{};
    auto put = co_await lib::write_account_json_held(*core, *c->account, records_kind, std::move(records));
    if (!put) journal::write(true, "запись отключённого не убрана: " + put.error());
    co_return Status{};
}

// Puts this computer's record in place without asking for the device list, so it removes no other
// record. Failures reach the journal at most, as the caller gets no result.
asio::awaitable<void> write_own_device(std::shared_ptr<Core> core) {
    auto c = co_await group::connect(*core);
    if (!c) co_return;
    const auto own = own_device_of(*c);
    if (!own) co_return;
    // A fresh read, never the local copy: after a new sign-in the store knows no other device's record yet.
    auto writer = co_await core->account_writer(records_kind).lock();
    auto doc = co_await read_records(*c);
    if (!doc) co_return;
    if (!put_own_record(*doc, *own, computer_name())) co_return;
    auto put = co_await lib::write_account_json_held(*core, *c->account, records_kind, std::move(*doc));
    if (put) journal::write(false, "своя запись устройства положена");
    else journal::write(true, "своя запись устройства не легла: " + put.error());
}

// Waits for the server to reject this session's token and then wipes the local data. The
// generation is the number of the session being watched; wipe_session raises it, so a watcher of
// an earlier session finds a different number and leaves.
asio::awaitable<void> watch_signed_out(std::shared_ptr<Core> core, std::uint64_t generation,
                                       matrix::SessionChanges::Receiver changes) {
    using Kind = matrix::SessionChange::Kind;
    for (;;) {
        const auto change = co_await changes.next();
        if (change.kind == Kind::Closed) co_return;
        // Only a hard sign-out leaves the loop for the wipe. A soft one is journalled and the
        // waiting goes on, with the local data kept.
        if (change.kind == Kind::UnknownToken && !change.soft_logout) break;
        if (change.kind == Kind::UnknownToken) journal::write(true, "сервер просит войти заново (мягкий выход)");
        if (core->generation() != generation) co_return;
    }
    // A sign-out of this computer ends the token itself; a wiped or replaced session is not this one.
    if (core->signing_out() || core->generation() != generation) co_return;
    journal::write(true, "доступ закрыт с другого устройства: вход стирается");
    // Runs to its end before the revoked mark is set, in the same order as logout, which wipes
    // first and then calls set_logged_out.
    co_await settings::wipe_session(core, "доступ закрыт с другого устройства");
    core->set_revoked();
    journal::write(false, "вход стёрт: сессия, переписка и черновики");
}

}  // namespace drelt::core::devices
