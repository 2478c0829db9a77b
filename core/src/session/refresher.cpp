// The account-data and chat-list refresher, the saved-messages room and the recovery check of a session.
#include <openssl/crypto.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <map>

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/chats/alerts.hpp"
#include "drelt/core/chats/rows.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/core/vault/vault.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/secrets/recovery_state.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

using Updates = matrix::Broadcast<matrix::sync::RoomUpdates>::Receiver;
using Screens = matrix::Broadcast<matrix::sync::SyncService::FirstScreenPtr>::Receiver;

bool has_synced(MatrixAccount& account) {
    auto token = account.store()->state().sync_token();
    return token && *token;
}

// The pause between two chat lists. Until an answer with rooms has come, `first` follows the sync: its
// first such answer ends the pause, so the rows of a fresh sign-in show as soon as they are stored rather
// than up to a pause later; the pauses are the usual ones from then on.
// The first screen of a fresh sign-in ends it too, once.
asio::awaitable<void> pause_or_first_answer(std::optional<Updates>& first, std::optional<Screens>& screen,
                                            std::chrono::milliseconds d) {
    if (!first) co_return co_await pause(d);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    if (screen)
        co_await (t.async_wait(asio::use_awaitable) || first->ready() || screen->ready());
    else
        co_await (t.async_wait(asio::use_awaitable) || first->ready());
    if (screen && screen->try_next()) screen.reset();
    if (first->try_next()) {
        first.reset();
        screen.reset();
    }
}

// Until the joined rooms hold what the store's first sync answer brought; false when the sync service
// ended first. The rooms follow the stored answer a moment later and are announced; an answer without
// rooms announces nothing, so the store is looked at again now and then.
asio::awaitable<bool> first_answer_stored(MatrixAccount& account, matrix::sync::SyncService& sync) {
    using namespace asio::experimental::awaitable_operators;
    auto updates = sync.subscribe_room_updates();
    if (has_synced(account)) co_return true;
    for (bool stored = false;;) {
        if (sync.state().kind == matrix::sync::SyncState::Kind::Terminated) co_return false;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
        co_await (t.async_wait(asio::use_awaitable) || updates.ready());
        if (auto n = updates.try_next()) co_return !n->closed() || has_synced(account);
        // Stored a whole wait ago and still nothing announced: an answer without rooms.
        if (stored) co_return true;
        stored = has_synced(account);
    }
}

std::int64_t now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : ms;
}

std::optional<std::string> room_of(const std::optional<json>& content) {
    if (!content || !content->is_object()) return std::nullopt;
    auto it = content->find("room");
    if (it == content->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> rooms_list(const json& v) {
    return v.is_object() && v.contains("rooms") ? json_strings(v["rooms"]) : std::vector<std::string>{};
}

// A removed chat the user is invited back to, or joined again, leaves the hidden set.
void follow_removed_rooms(Core& core, matrix::sync::SyncService& sync) {
    for (const auto& [room, was] : core.removed()) {
        auto info = sync.rooms().get(room);
        const std::string now = info ? matrix::room::membership_name(info->membership) : "leave";
        if (now != was) core.removed_moved(room, was, now);
    }
}

}  // namespace

std::map<std::string, std::string> alias_map(const json& content) {
    std::map<std::string, std::string> out;
    if (!content.is_object() || !content.contains("users") || !content["users"].is_object()) return out;
    for (const auto& [user, alias] : content["users"].items())
        if (alias.is_string() && !trim_unicode(alias.get<std::string>()).empty()) out[user] = alias.get<std::string>();
    return out;
}

std::vector<std::string> ignored_users(const json& content) {
    std::vector<std::string> out;
    if (!content.is_object() || !content.contains("ignored_users") || !content["ignored_users"].is_object())
        return out;
    for (const auto& [user, _] : content["ignored_users"].items()) out.push_back(user);
    return out;
}

asio::awaitable<std::vector<RoomRow>> build_room_rows(MatrixAccount& account, matrix::sync::SyncService& sync) {
    RowsInput in;
    in.rooms = sync.rooms().with_membership(matrix::room::Membership::join);
    in.own_user_id = account.user_id();
    in.now_ms = now_ms();
    auto& store = *account.store();
    in.receipts = [&store](const std::string& room) {
        auto r = matrix::room::load_receipts(store.state(), room);
        return r ? *r : matrix::room::Receipts{};
    };
    in.event_order = [&store](const std::string& room, const std::string& event) -> std::optional<std::int64_t> {
        auto found = store.events().find(room, event);
        if (!found || !*found) return std::nullopt;
        return (*found)->position;
    };
    if (auto queue = account.sending().queue) {
        in.local_echo = [queue, own = in.own_user_id](const std::string& room) -> std::optional<LocalLatest> {
            auto queued = queue->latest_echo(room);
            if (!queued) return std::nullopt;
            LocalLatest out;
            out.event.sender = own;
            out.event.ts = queued->echo.timestamp;
            out.event.type = queued->echo.event_type;
            out.event.content = queued->echo.content;
            out.sent = queued->state.kind == matrix::timeline::SendState::Kind::sent;
            if (out.sent) out.event.event_id = queued->state.event_id;
            return out;
        };
    }
    bool any_tagged = false;
    for (const auto& r : in.rooms) {
        std::optional<std::string> topic;
        if (!r.topic.empty()) topic = r.topic;
        if (types::kind_is(topic, saved_tag)) any_tagged = true;
    }
    if (any_tagged) {
        auto saved = co_await types::account_data_of_kind(account, std::string(saved_tag), false);
        if (saved) in.saved_room = room_of(*saved);
    }
    co_return lib::build_room_rows(in);
}

std::uint8_t open_chat_tick(const std::vector<chat::Msg>& items) {
    if (items.empty()) return 0;
    const chat::Msg& last = items.back();
    if (!last.own || last.state != chat::send_state::sent) return 0;
    return last.read ? 2 : 1;
}

ListPass shape_pass(std::vector<RoomRow> rows, const std::optional<OpenTick>& open,
                    const std::set<std::string>& hidden, const std::vector<std::string>& dropped,
                    const ListData& data) {
    if (open)
        for (auto& row : rows)
            if (row.id == open->room && !row.saved) {
                row.tick = open->tick;
                break;
            }
    drop_hidden_rows(rows, hidden);
    for (const auto& room : dropped) drop_room_rows(rows, room);
    const auto aliases = alias_map(data.aliases);
    if (!aliases.empty())
        for (auto& row : rows) {
            if (!row.dm || !row.peer) continue;
            auto it = aliases.find(*row.peer);
            if (it == aliases.end()) continue;
            row.real = std::exchange(row.name, it->second);
        }
    ListPass pass;
    pass.rows = std::move(rows);
    pass.blocked = ignored_users(data.ignored);
    pass.folders = data.folders;
    pass.archive = rooms_list(data.archive);
    pass.muted = rooms_list(data.mute);
    return pass;
}

namespace {

// An account data kind of the look: the program's form, else the phone's; null when neither is there.
json screen_kind(const matrix::sync::FirstScreen& screen, std::string_view kind) {
    for (const std::string& type : {std::string(kind), types::sister_kind(kind)})
        if (auto it = screen.account_data.find(type); it != screen.account_data.end()) return it->second;
    return nullptr;
}

}  // namespace

ListPass first_screen_pass(const matrix::sync::FirstScreen& screen, const std::string& own_user_id,
                           const std::set<std::string>& hidden, std::int64_t now_ms) {
    RowsInput in;
    in.rooms = screen.rooms;
    in.own_user_id = own_user_id;
    in.now_ms = now_ms;
    in.receipts = [](const std::string&) { return matrix::room::Receipts{}; };
    in.event_order = [](const std::string&, const std::string&) { return std::optional<std::int64_t>(); };
    in.saved_room = room_of(screen_kind(screen, saved_tag));
    std::vector<std::string> dropped;
    for (std::string_view kind : {lists::tag, vault::tag}) {
        if (auto named = room_of(screen_kind(screen, kind))) dropped.push_back(*named);
        if (auto tagged = find_room_by_topic(screen.rooms, kind, own_user_id)) dropped.push_back(*tagged);
    }
    ListData data;
    data.aliases = screen_kind(screen, "ru.dastrin.drelt.aliases");
    data.ignored = screen_kind(screen, "m.ignored_user_list");
    data.folders = screen_kind(screen, "ru.dastrin.drelt.folders");
    data.archive = screen_kind(screen, "ru.dastrin.drelt.archive");
    data.mute = screen_kind(screen, "ru.dastrin.drelt.mute");
    return shape_pass(lib::build_room_rows(in), std::nullopt, hidden, dropped, data);
}

std::optional<std::string> counts_line(const ListPass& pass, ListCounts& logged) {
    const json& f = pass.folders;
    const ListCounts now{
        pass.rows.size(),
        f.is_object() && f.contains("folders") && f["folders"].is_array() ? f["folders"].size() : 0,
        pass.archive.size()};
    if (now == logged) return std::nullopt;
    logged = now;
    return "чатов: " + std::to_string(now.rows) + ", папок: " + std::to_string(now.folders) +
           ", в архиве: " + std::to_string(now.archive);
}

namespace {

// What the rows are built from, by the counters that move with it: while none moved, the rows built last
// stand and the pass every 2 s costs next to nothing. Rows showing a call are built every pass, as the
// call's memberships run out with the clock.
struct ListSources {
    std::uint64_t rooms = 0;
    std::uint64_t synced = 0;
    std::uint64_t queued = 0;
    // The open chat's room and timeline: a timeline made later may come at a freed one's address.
    std::string open_room;
    const void* open = nullptr;
    std::uint64_t open_items = 0;
    bool operator==(const ListSources&) const = default;
};

struct BuiltRows {
    ListSources from;
    std::vector<RoomRow> rows;
    std::optional<OpenTick> open;
    bool timed = false;
};

// The rest of what a pass shows: while it and the rows stand, the pass ends there.
struct PassInputs {
    std::set<std::string> hidden;
    std::vector<std::string> dropped;
    nlohmann::json aliases, ignored, folders, archive, mute;
    std::set<std::string> missed;
    bool operator==(const PassInputs&) const = default;
};

ListSources list_sources(MatrixAccount& account, matrix::sync::SyncService& sync, const Open* open) {
    ListSources s;
    s.rooms = sync.rooms().version();
    s.synced = sync.changes();
    if (auto queue = account.sending().queue) s.queued = queue->changes();
    if (open && open->timeline && open->context) {
        s.open_room = open->room;
        s.open = open->timeline.get();
        s.open_items = open->timeline->version();
    }
    return s;
}

asio::awaitable<void> refresh_passes(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                     std::shared_ptr<matrix::sync::SyncService> sync,
                                     std::uint64_t generation) {
    const std::uint64_t start = static_cast<std::uint64_t>(now_ms());
    // Before the first list is built, so no answer falls between that list and the wait.
    std::optional<Updates> first_answer;
    std::optional<Screens> first_screen;
    if (!has_synced(*account)) {
        first_answer = sync->subscribe_room_updates();
        first_screen = sync->subscribe_first_screen();
    }
    std::map<std::string, PreviousMark> previous;
    ListCounts logged;
    bool screen_shown = false;
    std::optional<BuiltRows> built;
    std::optional<PassInputs> shown;
    // The snapshot's mark as the last rows stored left it: a row dropped elsewhere meanwhile (a removal
    // that failed, say) moves it, and the pass stores the rows again.
    std::uint64_t stored_mark = 0;
    for (;;) {
        if (core->generation() != generation) {
            journal::write(false, "список чатов прежнего входа остановлен");
            co_return;
        }
        // Until the first answer is stored, the first screen stands for the list: nothing else (alerts,
        // the removed chats, the own rooms) acts on what it shows.
        if (first_answer && !has_synced(*account))
            if (auto screen = sync->first_screen()) {
                if (!std::exchange(screen_shown, true)) {
                    ListPass pass = first_screen_pass(*screen, account->user_id(), core->hidden(), now_ms());
                    journal::write(false, "первый экран: чатов " + std::to_string(pass.rows.size()));
                    if (!core->set_rooms_for(generation, std::move(pass.rows), std::move(pass.archive),
                                             std::move(pass.muted), std::move(pass.blocked), std::move(pass.folders)))
                        co_return;
                }
                co_await pause_or_first_answer(first_answer, first_screen, session_timing().refresh_pause);
                continue;
            }
        // Read before building, so a change that comes meanwhile moves them for the next pass.
        ListSources from;
        {
            auto slot = co_await core->chat_slot();
            from = list_sources(*account, *sync, slot.slot() ? &*slot.slot() : nullptr);
        }
        const bool rebuild = !built || built->timed || !(built->from == from);
        if (rebuild) {
            // Named, not a temporary inside the braces: GCC 12 destroys such temporaries twice.
            auto fresh = co_await build_room_rows(*account, *sync);
            BuiltRows next{from, std::move(fresh), std::nullopt, false};
            next.timed = std::any_of(next.rows.begin(), next.rows.end(), [](const RoomRow& r) { return r.call > 0; });
            // The open chat's row takes its tick from the items the chat shows.
            {
                auto slot = co_await core->chat_slot();
                if (auto& o = slot.slot(); o && o->timeline && o->context) {
                    const auto items = o->timeline->items();
                    next.open = OpenTick{o->room,
                                         open_chat_tick(chat::build_items(
                                             std::span<const matrix::timeline::TimelineItem>(items), *o->context))};
                }
            }
            built = std::move(next);
            core->count_list_build();
        }
        const std::optional<OpenTick> open = built->open;
        follow_removed_rooms(*core, *sync);
        ListData data;
        data.aliases = co_await read_account_json(*core, *account, "ru.dastrin.drelt.aliases");
        data.ignored = co_await read_account_json(*core, *account, "m.ignored_user_list");
        data.folders = co_await read_account_json(*core, *account, "ru.dastrin.drelt.folders");
        data.archive = co_await read_account_json(*core, *account, "ru.dastrin.drelt.archive");
        data.mute = co_await read_account_json(*core, *account, "ru.dastrin.drelt.mute");
        // The hidden lists and vault rooms are never listed. A vault room joins the hidden set, so the
        // room the phone moved the vault away from stays out too.
        std::vector<std::string> dropped;
        if (auto lists_room = lists::room_id(*core)) dropped.push_back(std::move(*lists_room));
        if (auto vault_room = vault::room_id(core->vault())) core->hide_room_for(generation, *vault_room);
        PassInputs inputs{core->hidden(), dropped, data.aliases, data.ignored, data.folders, data.archive, data.mute,
                          core->missed()};
        if (!rebuild && shown && *shown == inputs && core->state_mark() == stored_mark) {
            co_await pause_or_first_answer(first_answer, first_screen, session_timing().refresh_pause);
            continue;
        }
        shown = inputs;
        ListPass pass = shape_pass(built->rows, open, inputs.hidden, dropped, data);
        if (auto line = counts_line(pass, logged)) journal::write(false, *line);
        if (core->generation() != generation) co_return;

        for (const auto& row : pass.rows) {
            auto it = previous.find(row.id);
            raise_alert([&core](const std::string& n, const nlohmann::ordered_json& p) { core->emit(n, p); },
                        row, it == previous.end() ? std::nullopt : std::optional<PreviousMark>(it->second),
                        start, pass.muted);
        }
        previous.clear();
        for (const auto& row : pass.rows) previous[row.id] = {row.unread, row.ts};
        for (auto& row : pass.rows)
            if (inputs.missed.contains(row.id)) row.unread += 1;
        if (!core->set_rooms_for(generation, std::move(pass.rows), std::move(pass.archive), std::move(pass.muted),
                                 std::move(pass.blocked), std::move(pass.folders), &stored_mark))
            co_return;
        co_await pause_or_first_answer(first_answer, first_screen, session_timing().refresh_pause);
    }
}

}  // namespace

asio::awaitable<void> refresh_account_data(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                           std::shared_ptr<matrix::sync::SyncService> sync,
                                           std::uint64_t generation) {
    // The rows are built from what servers and members sent: a pass that throws on it is journalled, and
    // the refresher starts over after its pause.
    while (core->generation() == generation) {
        // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice.
        auto passes = refresh_passes(core, account, sync, generation);
        auto stepping = guard::step("список чатов: проход не удался", std::move(passes));
        const bool ended = co_await std::move(stepping);
        if (ended) co_return;
        co_await pause(session_timing().refresh_pause);
    }
}

asio::awaitable<void> ensure_saved_room(std::shared_ptr<MatrixAccount> account,
                                        std::shared_ptr<matrix::sync::SyncService> sync) {
    co_await pause(session_timing().saved_room_delay);
    // The joined rooms are known once the first answer is stored: a first sync slower than the pause would
    // hide a saved room made elsewhere, and a second one would be made.
    if (!co_await first_answer_stored(*account, *sync)) co_return;
    auto known = co_await types::account_data_of_kind(*account, std::string(saved_tag), true);
    if (!known) co_return;
    if (room_of(*known)) co_return;
    // Only a room this user made for itself counts: a tagged topic in someone's group does not.
    const std::string own = account->user_id();
    for (const auto& r : sync->rooms().with_membership(matrix::room::Membership::join))
        if (is_saved_room(r, own, std::nullopt)) co_return;

    const matrix::api::CreateRoom create = own_room_request("Избранное", std::string(saved_tag));
    auto made = co_await account->mx()->send(create);
    if (!made) {
        journal::write(true, "избранное: комната не завелась: " + made.error().describe());
        co_return;
    }
    const std::string raw = json{{"room", made->room_id}}.dump();
    auto stored = co_await account->put(std::string(saved_tag), raw);
    if (!stored) journal::write(true, "избранное: комната есть, в аккаунт не записалась");
    journal::write(false, "избранное: комната заведена");
}

namespace {

// The account data the recovery state is read from: what the local store holds, so a device that is set
// up knows it at once, online or not. None while the store has never finished a sync.
std::optional<matrix::secrets::AccountData> recovery_account_data(MatrixAccount& account) {
    auto token = account.store()->state().sync_token();
    if (!token || !*token) return std::nullopt;
    matrix::secrets::AccountData data;
    auto take = [&](const std::string& type) {
        auto got = account.local(type);
        if (!got || !*got) return;
        json v = json::parse(**got, nullptr, false);
        if (!v.is_discarded()) data[type] = std::move(v);
    };
    take("m.secret_storage.default_key");
    if (auto it = data.find("m.secret_storage.default_key"); it != data.end() && it->second.contains("key") &&
                                                              it->second["key"].is_string())
        take("m.secret_storage.key." + it->second["key"].get<std::string>());
    for (const char* t : {"m.cross_signing.master", "m.cross_signing.self_signing", "m.cross_signing.user_signing",
                          "m.megolm_backup.v1"})
        take(t);
    return data;
}

}  // namespace

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> count_decrypted(MatrixAccount& account,
                                                                         matrix::sync::SyncService& sync) {
    std::uint64_t encrypted = 0, decrypted = 0;
    const auto e2ee = account.e2ee();
    auto rooms = sync.rooms().with_membership(matrix::room::Membership::join);
    if (rooms.size() > 8) rooms.resize(8);
    for (const auto& r : rooms) {
        matrix::api::Messages page;
        page.room_id = r.room_id;
        page.dir = 'b';
        page.limit = 20;
        auto got = co_await account.mx()->send(page);
        if (!got) continue;
        for (const auto& event : got->chunk) {
            if (matrix::api::text(event, "type") != "m.room.encrypted") continue;
            ++encrypted;
            if (e2ee && e2ee->decrypt(r.room_id, event)) ++decrypted;
        }
    }
    co_return std::make_pair(encrypted, decrypted);
}

asio::awaitable<void> check_recovery(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                    std::uint64_t generation) {
    auto sync = co_await core->sync_service();
    using matrix::secrets::RecoveryState;
    const auto e2ee = account->e2ee();
    if (e2ee) co_await e2ee->wait_for_e2ee_initialization_tasks();
    auto held = [&] { return e2ee ? e2ee->held() : account->held(); };
    auto read = [&] { return matrix::secrets::recovery_state(recovery_account_data(*account), held()); };
    RecoveryState state = read();
    for (int i = 0; state == RecoveryState::unknown && i < 60; ++i) {
        co_await pause(session_timing().recovery_pause);
        state = read();
    }
    // Signed out meanwhile, on this computer or from another device: what this pass found is nobody's now,
    // and a session signed in since then has its own check.
    if (core->generation() != generation) co_return;
    // `recovery` names what this pass found first, even when the phone's key then changes it.
    const std::string name(matrix::secrets::recovery_state_name(state));
    journal::write(false, "ключ восстановления: " + name);
    if (!core->set_recovery_for(generation, name)) co_return;
    if (state != RecoveryState::enabled) {
        if (auto phone = core->take_phone_key_for(generation)) {
            auto applying = apply_recovery_key(account, std::move(*phone));
            OPENSSL_cleanse(phone->data(), phone->size());
            Status applied = co_await std::move(applying);
            if (applied) {
                journal::write(false, "ключ восстановления с телефона принят");
                for (int i = 0; i < 10; ++i) {
                    state = read();
                    if (state == RecoveryState::enabled) break;
                    co_await pause(session_timing().recovery_pause);
                }
            } else {
                journal::write(true, "ключ восстановления с телефона не подошёл: " + applied.error());
                if (!core->set_phone_key_error_for(generation)) co_return;
            }
        }
    }
    if (state == RecoveryState::enabled) {
        if (!core->set_ready_for(generation)) co_return;
        core->emit("callrec_resume", nullptr);
        for (auto wait : {session_timing().first_check, session_timing().second_check}) {
            co_await pause(wait);
            if (!sync || core->generation() != generation) co_return;
            auto [enc, dec] = co_await count_decrypted(*account, *sync);
            if (core->generation() != generation) co_return;
            journal::write(false, "проверка расшифровки: шифрованных " + std::to_string(enc) + ", расшифровано " +
                                      std::to_string(dec));
            if (!core->set_check_for(generation, enc, dec)) co_return;
        }
    } else {
        core->set_need_key_for(generation);
    }
}

}  // namespace drelt::core::lib
