// The vault's state, vault.json, its view and the operations of the vault commands.
#include "drelt/core/vault/vault.hpp"

#include <time.h>

#include <fstream>
#include <iterator>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/lists/listdata.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::core::vault {

namespace fs = std::filesystem;

namespace {

// Overwrites each secret before clear, which would only release the memory with the bytes still in
// it.
void wipe_codes(std::vector<Code>& codes) {
    for (auto& c : codes) matrix::crypto::wipe(c.secret.str());
    codes.clear();
}

void end_request(VaultState& s) {
    if (s.request) matrix::crypto::wipe(s.request->pair.secret.data(), s.request->pair.secret.size());
    s.request.reset();
}

// Only the device id and the room go into the file; the key, the codes and the pending request are
// left out.
std::string file_text(const VaultState& s) {
    json j = {{"dev", s.dev}, {"room", s.room ? json(*s.room) : json(nullptr)}};
    return j.dump();
}

// The 8-hour close and the request's expiry when due; whether either acted.
bool apply_limits(VaultState& s, std::uint64_t now, std::chrono::milliseconds boot) {
    // The two limits use different clocks. The open time is measured on the boot clock, so
    // changing the date cannot stretch it, while a request is stamped and compared in wall time.
    // Both act at the limit itself, not after it.
    bool acted = false;
    if (s.key && std::chrono::duration_cast<std::chrono::seconds>(boot - s.opened).count() >= open_seconds) {
        wipe(s);
        journal::write(false, "сейф: закрыт, прошло 8 часов");
        acted = true;
    }
    if (s.request && now >= s.request->at + request_ms) {
        end_request(s);
        s.note = "late";
        journal::write(false, "сейф: просьба истекла без ответа");
        acted = true;
    }
    return acted;
}

// Reading the view also changes the state: due limits are applied and a waiting snapshot is opened
// first. The caller holds the lock.
json view_of(VaultState& s, const Clocks& clocks) {
    const std::uint64_t now = clocks.wall_ms();
    const auto boot = clocks.boot();
    apply_limits(s, now, boot);
    const bool stale = s.key ? !open_codes(s) : false;

    json asking = nullptr;
    if (s.request) {
        const std::uint64_t end = s.request->at + request_ms;
        asking = {{"left", end > now ? (end - now) / 1000 : 0}, {"sent", s.request->sent}};
    }
    json codes = json::array();
    // When the newest snapshot does not open, codes from an earlier one may still be in memory;
    // they are held back from the view.
    if (s.key && !stale)
        for (const auto& c : s.codes) codes.push_back(vaultdata::code_row(c, now));
    json hours = nullptr;
    if (s.key) {
        // What is left, in whole seconds rounded down: 7 from the first millisecond on, 0 in the last hour.
        const std::int64_t passed_ms = std::max<std::int64_t>((boot - s.opened).count(), 0);
        // With 8 hours allowed and an hour and a half gone, 23,400,000 ms remain, which is 23,400
        // s, and integer division by 3600 gives 6.
        hours = std::max<std::int64_t>(open_seconds * 1000 - passed_ms, 0) / 1000 / 3600;
    }
    return {{"asking", std::move(asking)}, {"codes", std::move(codes)}, {"hours", std::move(hours)},
            {"live", s.live},          {"note", s.note ? json(*s.note) : json(nullptr)},
            {"open", s.key.has_value()}, {"room", s.room.has_value()}, {"stale", stale}};
}

}  // namespace

Clocks real_clocks() {
    return {[] {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
                return ms > 0 ? static_cast<std::uint64_t>(ms) : std::uint64_t{0};
            },
            [] {
                // CLOCK_BOOTTIME keeps counting through suspend, so hours asleep count toward the
                // open time.
                timespec t{};
                ::clock_gettime(CLOCK_BOOTTIME, &t);
                return std::chrono::milliseconds(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000);
            }};
}

fs::path default_file() {
    const fs::path dir = lib::data_dir();
    return dir.empty() ? fs::path() : dir / "vault.json";
}

// A missing or malformed file ends as an empty object, so loading goes on with no room and a new
// device id. That id is only in memory until save or forget next writes the file.
void load(Shared& v, const fs::path& file) {
    json j;
    if (std::ifstream in{file, std::ios::binary}) {
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        j = json::parse(text, nullptr, false);
    }
    if (!j.is_object()) j = json::object();
    std::lock_guard lk(v.m);
    v.file = file;
    v.state = VaultState{};
    if (auto it = j.find("room"); it != j.end() && it->is_string()) v.state.room = it->get<std::string>();
    if (auto it = j.find("dev"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        v.state.dev = it->get<std::string>();
    else
        v.state.dev = listdata::new_id();
}

namespace {

// The caller holds the lock.
void write_file(const Shared& v) {
    if (v.file.empty()) {
        journal::write(true, "сейф: файл не записался: нет папки данных");
        return;
    }
    auto written = lib::replace_file(v.file, fs::path(v.file).replace_extension(".tmp"), file_text(v.state));
    if (!written) journal::write(true, "сейф: файл не записался: " + written.error());
}

}  // namespace

// The current check runs under the lock, right before the change, so a task of an ended session
// leaves the state alone. The live flag is updated even when the room is the same, but only a
// different room causes a disk write.
void save(Shared& v, const std::optional<std::string>& room, bool live, const Current& current) {
    std::lock_guard lk(v.m);
    if (current && !current()) return;
    v.state.live = live;
    if (v.state.room == room) return;
    v.state.room = room;
    write_file(v);
}

// Everything but the device id goes. The secrets are wiped before the assignment, which would
// otherwise drop them without overwriting.
void forget(Shared& v) {
    std::lock_guard lk(v.m);
    const bool had_room = v.state.room.has_value();
    VaultState fresh;
    fresh.dev = v.state.dev;
    end_request(v.state);
    wipe(v.state);
    v.state = std::move(fresh);
    if (had_room) write_file(v);
}

std::optional<std::string> room_id(Shared& v) {
    std::lock_guard lk(v.m);
    return v.state.room;
}

json view(Shared& v) {
    std::lock_guard lk(v.m);
    return view_of(v.state, v.clocks);
}

bool expire(Shared& v) {
    std::lock_guard lk(v.m);
    return apply_limits(v.state, v.clocks.wall_ms(), v.clocks.boot());
}

void set_timer(Shared& v, std::function<void(std::chrono::milliseconds)> after) {
    std::lock_guard lk(v.m);
    v.clocks.after = std::move(after);
}

Result<json, std::string> ask(Shared& v) {
    // Copied under the lock and called after its release, so the timer's code may use the vault.
    // The view call at the end takes the lock itself and needs it free too.
    std::function<void(std::chrono::milliseconds)> after;
    {
        std::lock_guard lk(v.m);
        if (!v.state.key) {
            if (!v.state.room) return fail(std::string(no_room_text));
            auto pair = vaultdata::key_pair();
            if (!pair) {
                journal::write(true, "сейф: ключ просьбы не собрался: нет случайных байтов");
                return fail(std::string("Просьба не собралась."));
            }
            end_request(v.state);
            v.state.request = Request{*pair, v.clocks.wall_ms(), false};
            v.state.note.reset();
            after = v.clocks.after;
        } else {
            return view_of(v.state, v.clocks);
        }
    }
    if (after) after(std::chrono::milliseconds(request_ms));
    journal::write(false, "сейф: просьба к телефону");
    // Wakes the room task, whose next pass posts the request; otherwise it would wait for a
    // timeout or a room update.
    v.wake.notify();
    return view(v);
}

// Works on this side only: a request already posted stays in the room, but a later answer finds
// nothing pending and is skipped.
json cancel(Shared& v) {
    bool had = false;
    {
        std::lock_guard lk(v.m);
        had = v.state.request.has_value();
        end_request(v.state);
    }
    if (had) journal::write(false, "сейф: просьба отменена");
    return view(v);
}

json lock(Shared& v, std::string_view reason) {
    {
        std::lock_guard lk(v.m);
        end_request(v.state);
        if (wipe(v.state)) journal::write(false, "сейф: закрыт — " + std::string(reason));
    }
    return view(v);
}

Result<std::string, std::string> copy_code(Shared& v, std::string_view id) {
    std::lock_guard lk(v.m);
    if (!v.state.key) return fail(std::string("Сейф закрыт."));
    for (const auto& c : v.state.codes)
        if (c.id == id) return vaultdata::otp(c, v.clocks.wall_ms());
    return fail(std::string("Такого кода нет."));
}

// The encrypted snapshot is kept, so the next key can open it. Resetting opened_ts matters for
// that: open_codes takes a matching time as already opened and would leave the list empty.
bool wipe(VaultState& s) {
    const bool was = s.key.has_value();
    if (s.key) matrix::crypto::wipe(s.key->data(), s.key->size());
    s.key.reset();
    wipe_codes(s.codes);
    s.opened_ts = 0;
    return was;
}

// --- messages ------------------------------------------------------------------------------------------

std::optional<json> message_body(std::string_view event_json) {
    const json e = json::parse(event_json, nullptr, false);
    if (!e.is_object()) return std::nullopt;
    auto content = e.find("content");
    if (content == e.end() || !content->is_object()) return std::nullopt;
    auto it = content->find(std::string(tag));
    if (it == content->end()) it = content->find(std::string(phone_tag));
    if (it == content->end() || !it->is_object()) return std::nullopt;
    return *it;
}

namespace {

constexpr auto& text_member = matrix::api::opt_string;

// A "give" or "deny" counts only for this computer's pending request, and not from long before it.
bool answers_request(const VaultState& s, const VaultMessage& m) {
    const auto to = text_member(m.body, "to");
    // The message time comes from the event and the request time from this computer, so the slack
    // allows for clocks that disagree. Adding it to m.ts, rather than subtracting it from the
    // request's time, keeps the unsigned arithmetic from going below zero.
    return to && *to == s.dev && s.request && m.ts + answer_slack_ms >= s.request->at;
}

// Nothing in the vault's state changes until every check has passed, so a give that fails leaves
// the request pending for another.
bool take_give(VaultState& s, const VaultMessage& m, const Clocks& clocks) {
    const auto pub_text = text_member(m.body, "pub");
    const auto ct_text = text_member(m.body, "ct");
    if (!pub_text || !ct_text) return false;
    auto pub = vaultdata::base64_decode(*pub_text);
    auto ct = vaultdata::base64_decode(*ct_text);
    if (!pub || !ct) return false;
    auto key = vaultdata::open_give(s.request->pair, *pub, *ct, s.dev);
    if (!key) return false;
    const auto kid = text_member(m.body, "kid");
    if (!kid || *kid != vaultdata::key_id(*key)) {
        journal::write(true, "сейф: метка ключа не сошлась");
        matrix::crypto::wipe(key->data(), key->size());
        return false;
    }
    // The pair was needed up to open_give and goes now. The wipe must come before the new key is
    // stored, or it would erase that key; it also resets opened_ts, so the kept snapshot is opened
    // afresh.
    end_request(s);
    wipe(s);
    s.key = std::move(*key);
    s.opened = clocks.boot();
    s.note.reset();
    journal::write(false, "сейф: открыт подтверждением с телефона");
    return true;
}

bool take_codes(VaultState& s, const VaultMessage& m) {
    const auto ct_text = text_member(m.body, "ct");
    if (!ct_text) return false;
    auto ct = vaultdata::base64_decode(*ct_text);
    if (!ct) return false;
    // Passes hand over the same timeline items again, so an equal time means no change. With a
    // snapshot at 5000 in hand, 5000 and 4000 are refused and 5001 replaces it.
    if (s.snapshot && s.snapshot->ts >= m.ts) return false;
    s.snapshot = Snapshot{text_member(m.body, "kid").value_or(""), std::vector<std::uint8_t>(ct->begin(), ct->end()),
                          m.ts};
    return true;
}

// One journal line per snapshot that will not open with this key, not one a second while the tab polls.
void tell_failure(VaultState& s, const std::string& kid) {
    std::pair<std::uint64_t, std::string> which{s.snapshot->ts, kid};
    if (s.failure_told == which) return;
    s.failure_told = std::move(which);
    journal::write(true, "сейф: снимок кодов не раскрылся");
}

}  // namespace

// Repeated messages do no harm: a give or deny uses up the request it answers, and an old snapshot
// is refused. List order counts, so a valid deny ahead of a give ends the request and the give is
// skipped.
bool on_messages(Shared& v, const std::vector<VaultMessage>& messages, const Current& current) {
    std::unique_lock lk(v.m);
    if (current && !current()) return false;
    VaultState& s = v.state;
    bool changed = false;
    bool opened = false;
    for (const auto& m : messages) {
        const auto op = text_member(m.body, "op");
        if (!op) continue;
        if (*op == "deny") {
            if (!answers_request(s, m)) continue;
            end_request(s);
            s.note = "deny";
            journal::write(false, "сейф: телефон отказал");
            changed = true;
        } else if (*op == "give") {
            if (!answers_request(s, m)) continue;
            if (take_give(s, m, v.clocks)) changed = opened = true;
        } else if (*op == "codes") {
            if (take_codes(s, m)) changed = true;
        }
    }
    // Done after the loop, so a give and a codes message in the same list work in either order.
    // Any failure to open sets the same note.
    if (changed && s.key && !open_codes(s)) {
        s.note = "kid";
        journal::write(false, "сейф: последний снимок кодов под другим ключом");
    }
    // The 8 hours end on time, also with the tab hidden and the room quiet.
    auto after = opened ? v.clocks.after : nullptr;
    lk.unlock();
    if (after) after(std::chrono::seconds(open_seconds));
    return changed;
}

// True means the codes match the newest snapshot or there is nothing to open; false means a key is
// held and that snapshot did not open with it, which view_of reports as stale.
bool open_codes(VaultState& s) {
    if (!s.key || !s.snapshot || s.snapshot->ts == s.opened_ts) return true;
    const std::string kid = vaultdata::key_id(*s.key);
    if (kid != s.snapshot->kid) return false;
    if (s.key->size() != 32 || s.snapshot->ct.size() <= 28) {
        tell_failure(s, kid);
        return false;
    }
    auto plain = vaultdata::open_codes(*s.key, s.snapshot->ct);
    if (!plain) {
        tell_failure(s, kid);
        return false;
    }
    auto codes = vaultdata::parse_snap(*plain);
    if (!codes) {
        tell_failure(s, kid);
        return false;
    }
    // Reached only with a parsed list. Any earlier failure leaves the previous codes and opened_ts
    // as they were, so the next call tries again.
    wipe_codes(s.codes);
    s.codes = std::move(*codes);
    s.opened_ts = s.snapshot->ts;
    journal::write(false, "сейф: коды раскрыты, записей " + std::to_string(s.codes.size()));
    return true;
}

std::optional<std::pair<json, std::uint64_t>> ask_message(Shared& v, const std::string& computer_name) {
    std::lock_guard lk(v.m);
    const auto& r = v.state.request;
    // An unsent request is offered again on each pass until mark_sent, so a failed post is
    // retried.
    if (!r || r->sent) return std::nullopt;
    json ask = {{"dev", v.state.dev}, {"name", computer_name}, {"op", "ask"},
                {"pub", vaultdata::base64_encode(r->pair.public_key)}, {"t", r->at}};
    json content = {{"body", "Сейф Дрелта: просьба компьютера"}, {"msgtype", "m.notice"}, {std::string(tag), ask}};
    return std::pair{std::move(content), r->at};
}

void mark_sent(Shared& v, std::uint64_t at) {
    std::lock_guard lk(v.m);
    // The lock is not held while the post is under way, so the request may have been cancelled or
    // replaced meanwhile. If the one stamped 5000 was posted and another made at 9000 is now
    // pending, the call for 5000 does nothing and the second still gets posted.
    if (!v.state.request || v.state.request->at != at) return;
    v.state.request->sent = true;
    v.state.note = "sent";
}

}  // namespace drelt::core::vault
