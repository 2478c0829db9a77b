// The core object: its run state and setters, the client and open-chat slots, the shared sets.
#include "drelt/core/state/core.hpp"

#include <algorithm>
#include <openssl/crypto.h>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/matrix/sync/sync_service.hpp"

namespace drelt::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The changes the setters make, each shared by the plain setter and the one for a session's pass.
void to_syncing(CoreSnapshot& s) { s.phase = phase::syncing; }
// The login phase wins: a request for the key that arrives after the session has ended must not
// take the user off the login screen.
void to_need_key(CoreSnapshot& s) {
    if (s.phase != phase::login) s.phase = phase::need_key;
}
void to_phone_key_error(CoreSnapshot& s) { s.error = "Ключ с телефона не подошёл — введи его."; }
std::string check_text(std::uint64_t encrypted, std::uint64_t decrypted) {
    return "Из последних " + std::to_string(encrypted) + " шифрованных сообщений расшифровано " +
           std::to_string(decrypted);
}

}  // namespace

std::shared_ptr<Core> Core::create(EventSink sink, MonotonicClock clock) {
    return std::shared_ptr<Core>(new Core(std::move(sink), std::move(clock)));
}

namespace {
// Shared by the whole process. It numbers the cores from 1, and mark_of puts that number in front,
// so a mark given by one core does not match another's.
std::atomic<std::uint64_t> cores_made{0};
}  // namespace

Core::Core(EventSink sink, MonotonicClock clock)
    : sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : MonotonicClock(std::chrono::steady_clock::now)),
      instance_(cores_made.fetch_add(1) + 1) {
    // The saved sets are loaded without their locks, since no other thread can reach the object
    // until the constructor returns.
    missed_ = lib::read_missed(lib::missed_file());
    lists_.state = lists::load();
    vault::load(vault_, vault::default_file());
}

// Without a sink the event is dropped silently.
void Core::emit(const std::string& name, const nlohmann::ordered_json& payload) const {
    if (sink_) sink_(name, payload);
}

// --- run state ---------------------------------------------------------------------------------------

CoreSnapshot Core::state() const {
    std::lock_guard lk(snapshot_m_);
    return snapshot_;
}

// Serialized outside the lock, so a change waits only for the copy; the text is kept unless the snapshot
// moved meanwhile.
std::pair<std::uint64_t, std::string> Core::text_now() const {
    CoreSnapshot copy;
    std::uint64_t at = 0;
    {
        std::lock_guard lk(snapshot_m_);
        // text_at_ names the value of moved_ that text_ was made from. When they are equal, the
        // kept text is current and nothing is serialized.
        if (text_at_ == moved_) return {moved_, text_};
        copy = snapshot_;
        at = moved_;
    }
    std::string text = to_json_text(copy);
    serialized_.fetch_add(1);
    std::lock_guard lk(snapshot_m_);
    // If moved_ went from 7 to 8 during serialization, the text is still returned with 7, which it
    // matches, but it is not kept. The next call then serializes state 8.
    if (moved_ == at) {
        text_ = text;
        text_at_ = at;
    }
    return {at, std::move(text)};
}

std::string Core::state_json() const {
    return text_now().second;
}

// Core 2 at its 15th change gives "2.15". Callers hand this back to state_since as the state they
// know.
std::string Core::mark_of(std::uint64_t at) const {
    return std::to_string(instance_) + "." + std::to_string(at);
}

Core::StateSince Core::state_since(std::string_view known) const {
    {
        std::lock_guard lk(snapshot_m_);
        // An equal mark means the caller is up to date, so no text goes back. An empty mark asks
        // for the text in any case.
        if (!known.empty() && known == mark_of(moved_)) return {std::string(known), std::nullopt};
    }
    auto [at, text] = text_now();
    texts_.fetch_add(1);
    // The mark is built from the text's own number, not from the present moved_. A change made in
    // between therefore shows up as a different mark on the next call.
    return {mark_of(at), std::move(text)};
}

// The change runs on a copy under snapshot_m_, so it must not call other methods that take this
// lock. If it throws, the snapshot stays as it was. moved_ steps only when the result differs,
// which lets state_since answer without a text after a setter that changed nothing.
void Core::update_state(const std::function<void(CoreSnapshot&)>& change) {
    std::lock_guard lk(snapshot_m_);
    CoreSnapshot next = snapshot_;
    change(next);
    if (next == snapshot_) return;
    snapshot_ = std::move(next);
    ++moved_;
}

void Core::set_offline(bool offline) {
    update_state([&](CoreSnapshot& s) { s.offline = offline; });
}

void Core::set_rooms(std::vector<RoomRow> rows, std::vector<std::string> archive,
                     std::vector<std::string> muted, std::vector<std::string> blocked, json folders) {
    std::lock_guard lk(snapshot_m_);
    store_rooms(std::move(rows), std::move(archive), std::move(muted), std::move(blocked), std::move(folders));
}

// The refresher stores its pass every 2 s, mostly the same as the last: compared in place, not copied.
void Core::store_rooms(std::vector<RoomRow> rows, std::vector<std::string> archive,
                       std::vector<std::string> muted, std::vector<std::string> blocked, json folders) {
    // The caller must hold snapshot_m_, as set_rooms and set_rooms_for do; this method does not
    // lock.
    CoreSnapshot& s = snapshot_;
    if (s.rooms == rows && s.archive == archive && s.muted == muted && s.blocked == blocked &&
        s.folders == folders)
        return;
    s.rooms = std::move(rows);
    s.archive = std::move(archive);
    s.muted = std::move(muted);
    s.blocked = std::move(blocked);
    s.folders = std::move(folders);
    ++moved_;
}

void Core::set_syncing() {
    update_state(to_syncing);
}

void Core::set_sync_failed() {
    update_state([](CoreSnapshot& s) { s.error = "Синхронизация не запустилась"; });
}

void Core::set_recovery(const std::string& recovery) {
    update_state([&](CoreSnapshot& s) { s.recovery = recovery; });
}

void Core::set_need_key() {
    update_state(to_need_key);
}

void Core::set_ready() {
    update_state([](CoreSnapshot& s) { s.phase = phase::ready; });
}

bool Core::set_ready_for(std::uint64_t generation) {
    return update_state_for(generation, [](CoreSnapshot& s) { s.phase = phase::ready; });
}

void Core::set_check(std::uint64_t encrypted, std::uint64_t decrypted) {
    std::string text = check_text(encrypted, decrypted);
    update_state([&](CoreSnapshot& s) { s.check = std::move(text); });
}

// True means the session is still current, even when the change altered nothing; false means the
// generation has moved on and the change was not run. The comparison happens under snapshot_m_. So
// once the generation is raised before the snapshot is reset, a late pass either finds the new
// number or wrote before the reset and is wiped by it.
bool Core::update_state_for(std::uint64_t generation, const std::function<void(CoreSnapshot&)>& change) {
    std::lock_guard lk(snapshot_m_);
    if (generation_.load() != generation) return false;
    CoreSnapshot next = snapshot_;
    change(next);
    if (next == snapshot_) return true;
    snapshot_ = std::move(next);
    ++moved_;
    return true;
}

bool Core::set_syncing_for(std::uint64_t generation) {
    return update_state_for(generation, to_syncing);
}

bool Core::set_offline_for(std::uint64_t generation, bool offline) {
    return update_state_for(generation, [&](CoreSnapshot& s) { s.offline = offline; });
}

bool Core::set_rooms_for(std::uint64_t generation, std::vector<RoomRow> rows, std::vector<std::string> archive,
                         std::vector<std::string> muted, std::vector<std::string> blocked, json folders,
                         std::uint64_t* stored_mark) {
    std::lock_guard lk(snapshot_m_);
    if (generation_.load() != generation) return false;
    store_rooms(std::move(rows), std::move(archive), std::move(muted), std::move(blocked), std::move(folders));
    // Read under the same lock as the store, so the mark belongs to these rows even if another
    // setter is waiting. It is also given when the rows were unchanged, and left untouched when
    // the generation differs.
    if (stored_mark) *stored_mark = moved_;
    return true;
}

std::uint64_t Core::state_mark() const {
    std::lock_guard lk(snapshot_m_);
    return moved_;
}

bool Core::set_recovery_for(std::uint64_t generation, const std::string& recovery) {
    return update_state_for(generation, [&](CoreSnapshot& s) { s.recovery = recovery; });
}

bool Core::set_need_key_for(std::uint64_t generation) {
    return update_state_for(generation, to_need_key);
}

bool Core::set_check_for(std::uint64_t generation, std::uint64_t encrypted, std::uint64_t decrypted) {
    std::string text = check_text(encrypted, decrypted);
    return update_state_for(generation, [&](CoreSnapshot& s) { s.check = std::move(text); });
}

bool Core::set_phone_key_error_for(std::uint64_t generation) {
    return update_state_for(generation, to_phone_key_error);
}

void Core::keep_phone_key(std::string key) {
    std::lock_guard lk(phone_key_m_);
    // The old key is wiped before assign, which may move to a new buffer or write a shorter text
    // and leave old bytes in memory.
    OPENSSL_cleanse(phone_key_.data(), phone_key_.size());
    phone_key_.assign(key);
    // key is this function's own copy, so it must be wiped too. The string the caller passed from
    // is the caller's to wipe.
    OPENSSL_cleanse(key.data(), key.size());
}

namespace {

// Copied out and wiped in place (a move could leave a short key's bytes behind); the caller wipes its own.
std::optional<std::string> take_key(std::string& key) {
    if (key.empty()) return std::nullopt;
    std::optional<std::string> out(key);
    // Wiped before clear, which only sets the length to zero and would leave the bytes in the
    // buffer.
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
    return out;
}

}  // namespace

// The key can be taken once: it is wiped as it is handed out, and a second call gets nullopt until
// keep_phone_key stores another.
std::optional<std::string> Core::take_phone_key() {
    std::lock_guard lk(phone_key_m_);
    return take_key(phone_key_);
}

std::optional<std::string> Core::take_phone_key_for(std::uint64_t generation) {
    // Raising the generation drops the key first: one still here under the lock with the generation
    // unchanged is this session's.
    std::lock_guard lk(phone_key_m_);
    if (generation_.load() != generation) return std::nullopt;
    return take_key(phone_key_);
}

void Core::drop_phone_key() {
    std::lock_guard lk(phone_key_m_);
    OPENSSL_cleanse(phone_key_.data(), phone_key_.size());
    phone_key_.clear();
}

void Core::set_phone_key_error() {
    update_state(to_phone_key_error);
}

void Core::set_store_unavailable() {
    update_state([](CoreSnapshot& s) {
        s.phase = phase::login;
        s.error = "Хранилище секретов системы недоступно";
    });
}

void Core::set_restore_failed() {
    update_state([](CoreSnapshot& s) {
        s.phase = phase::login;
        s.error = "Войди заново";
    });
}

void Core::set_store_locked() {
    update_state([](CoreSnapshot& s) {
        s.phase = phase::login;
        s.error = store_locked_text;
    });
}

void Core::set_store_key_missing() {
    update_state([](CoreSnapshot& s) {
        s.phase = phase::login;
        s.error = store_key_missing_text;
    });
}

void Core::set_no_session() {
    update_state([](CoreSnapshot& s) { s.phase = phase::login; });
}

// The whole snapshot is replaced, so rooms, folders, lists and recovery state of the closed
// account do not stay behind the login screen. Only the phase and the reason are then set.
void Core::set_revoked() {
    update_state([](CoreSnapshot& s) {
        s = CoreSnapshot{};
        s.phase = phase::login;
        s.error = "Доступ к аккаунту закрыли с другого устройства. Чтобы вернуться, войди снова.";
    });
}

// The same full reset as set_revoked, but with no error, since the user needs no explanation here.
void Core::set_logged_out() {
    update_state([](CoreSnapshot& s) {
        s = CoreSnapshot{};
        s.phase = phase::login;
    });
}

void Core::clear_error() {
    update_state([](CoreSnapshot& s) { s.error.clear(); });
}

// Puts one kind of account data into the snapshot; store calls it before the server has answered.
// Mute and archive take the list under "rooms", and a value of another shape, such as null,
// empties the list. Folders are kept as the whole json. Other kinds change nothing.
void Core::apply_account_data(const std::string& kind, const json& value) {
    auto rooms_of = [](const json& v) {
        return v.is_object() && v.contains("rooms") ? lib::json_strings(v["rooms"])
                                                    : std::vector<std::string>{};
    };
    if (kind == "ru.dastrin.drelt.mute") {
        auto rooms = rooms_of(value);
        // Moving out of the captured list works because update_state calls the change once.
        update_state([&](CoreSnapshot& s) { s.muted = std::move(rooms); });
    } else if (kind == "ru.dastrin.drelt.folders") {
        update_state([&](CoreSnapshot& s) { s.folders = value; });
    } else if (kind == "ru.dastrin.drelt.archive") {
        auto rooms = rooms_of(value);
        update_state([&](CoreSnapshot& s) { s.archive = std::move(rooms); });
    }
}

void Core::drop_row(const std::string& room) {
    update_state([&](CoreSnapshot& s) { lib::drop_row_filter(s.rooms, room); });
}

void Core::set_blocked(const std::string& user, bool on) {
    update_state([&](CoreSnapshot& s) {
        // Erased first, so a user is listed at most once. Blocking @a again in [@a, @b] gives [@b,
        // @a].
        std::erase(s.blocked, user);
        if (on) s.blocked.push_back(user);
    });
}

// --- client slot -------------------------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<Client>, std::string>> Core::client() {
    std::shared_ptr<Client> copy;
    {
        // The lock covers only the copy of the pointer. The caller's shared_ptr keeps the client
        // alive through long requests, even if the slot is emptied or refilled meanwhile.
        auto lock = co_await client_m_.lock();
        copy = client_;
    }
    if (!copy) co_return fail(std::string(not_signed_in));
    co_return copy;
}

// The same as client(), but with the error text for callers that need a connection.
asio::awaitable<Result<std::shared_ptr<Client>, std::string>> Core::connected_client() {
    auto held = co_await client();
    if (!held) co_return fail(std::string(not_connected));
    co_return std::move(*held);
}

asio::awaitable<Result<std::string, std::string>> Core::access_token() {
    std::optional<std::string> token;
    {
        // The token is copied out under the lock, so the slot may change as soon as the block
        // ends.
        auto lock = co_await client_m_.lock();
        if (client_) token = client_->access_token();
    }
    if (!token) co_return fail(std::string(not_signed_in));
    co_return std::move(*token);
}

asio::awaitable<void> Core::put_client(std::shared_ptr<Client> client) {
    auto lock = co_await client_m_.lock();
    client_ = std::move(client);
}

asio::awaitable<bool> Core::put_client_for(std::uint64_t generation, std::shared_ptr<Client> client) {
    auto lock = co_await client_m_.lock();
    // The sign-out raises the generation before it empties the slot: a client put in after that stays.
    if (generation_.load() != generation) co_return false;
    client_ = std::move(client);
    co_return true;
}

asio::awaitable<std::shared_ptr<Client>> Core::take_client() {
    auto lock = co_await client_m_.lock();
    // The slot is left null, so client() fails with not_signed_in from here on, while holders of
    // earlier copies can finish.
    co_return std::exchange(client_, nullptr);
}

// --- identity ----------------------------------------------------------------------------------------

asio::awaitable<Result<brain::Me, std::string>> Core::identity() {
    // Held across the request on purpose: callers that arrive together wait for the first answer
    // and then take it from identity_, instead of each asking the service.
    auto lock = co_await identity_m_.lock();
    if (identity_ && std::chrono::duration_cast<std::chrono::seconds>(clock_() - identity_->at) < identity_kept)
        co_return identity_->me;
    auto token = co_await access_token();
    if (!token) co_return fail(token.error());
    auto me = co_await brain::who_am_i(std::move(*token));
    // A failure is not kept, so the next call asks again.
    if (!me) co_return fail(me.error());
    // The age counts from the arrival of the answer, not from the start of the request.
    identity_ = KnownIdentity{*me, clock_()};
    co_return std::move(*me);
}

asio::awaitable<void> Core::forget_identity() {
    // Waits for a running identity() to finish, so the answer it stores is forgotten as well.
    auto lock = co_await identity_m_.lock();
    identity_.reset();
}

// --- sync-service slot ------------------------------------------------------------------------------

asio::awaitable<Core::SyncServicePtr> Core::sync_service() {
    auto lock = co_await sync_m_.lock();
    co_return sync_;
}

asio::awaitable<Core::SyncServicePtr> Core::put_sync(SyncServicePtr service) {
    auto lock = co_await sync_m_.lock();
    // The former service is returned still running; stopping it is up to the caller.
    co_return std::exchange(sync_, std::move(service));
}

// Stores the service only if the session is still current. Either way one service may be left
// over: the one replaced, or the new one when its session has ended. That one is stopped here, so
// the caller has nothing to clean up when it gets false.
asio::awaitable<bool> Core::put_sync_for(std::uint64_t generation, SyncServicePtr service) {
    SyncServicePtr old;
    bool in = false;
    {
        auto lock = co_await sync_m_.lock();
        if (generation_.load() == generation) {
            old = std::exchange(sync_, std::move(service));
            in = true;
        } else {
            old = std::move(service);
        }
    }
    // Stopped after the lock is released, so others can use the slot while the stop runs.
    if (old) co_await old->stop();
    co_return in;
}

asio::awaitable<Core::SyncServicePtr> Core::take_sync() {
    auto lock = co_await sync_m_.lock();
    co_return std::exchange(sync_, nullptr);
}

asio::awaitable<void> Core::stop_sync() {
    // Unlike put_sync_for, this holds the lock through the stop: nobody can read the slot or put a
    // new service in until the old one has stopped.
    auto lock = co_await sync_m_.lock();
    if (auto service = std::exchange(sync_, nullptr)) co_await service->stop();
}

// --- open chat ---------------------------------------------------------------------------------------

asio::awaitable<Core::ChatSlot> Core::chat_slot() {
    auto lock = co_await chat_m_.lock();
    // The lock moves into the returned ChatSlot, so chat_m_ stays taken for as long as the caller
    // keeps that object. Others who want the open chat wait until then.
    co_return ChatSlot(std::move(lock), chat_);
}

asio::awaitable<Result<Core::OpenRoom, std::string>> Core::open_room() {
    ChatSlot slot = co_await chat_slot();
    // With no open chat the local slot goes away on return and frees the lock. Otherwise the lock
    // travels on inside OpenRoom.
    if (!slot.slot()) co_return fail(std::string(no_open_chat));
    co_return OpenRoom(std::move(slot));
}

// --- shared sets -------------------------------------------------------------------------------------

void Core::hide_room(const std::string& room) {
    std::lock_guard lk(hidden_m_);
    hidden_.insert(room);
}

void Core::hide_room_for(std::uint64_t generation, const std::string& room) {
    std::lock_guard lk(hidden_m_);
    // Checked under hidden_m_, which forget_account_sets also takes. If the generation is raised
    // before the sets are cleared, a late pass cannot put a room of the old account back.
    if (generation_.load() == generation) hidden_.insert(room);
}

void Core::show_room(const std::string& room) {
    std::lock_guard lk(hidden_m_);
    // Both sets are cleared of the room together: removed_ holds only rooms that are also in
    // hidden_.
    hidden_.erase(room);
    removed_.erase(room);
}

std::set<std::string> Core::hidden() const {
    std::lock_guard lk(hidden_m_);
    return hidden_;
}

void Core::follow_removed(const std::string& room, std::string membership) {
    std::lock_guard lk(hidden_m_);
    // A room that is not hidden is ignored, which keeps removed_ within hidden_. For a hidden one
    // the last known membership is replaced.
    if (hidden_.contains(room)) removed_[room] = std::move(membership);
}

std::map<std::string, std::string> Core::removed() const {
    std::lock_guard lk(hidden_m_);
    return removed_;
}

// Moves a removed room from one membership to another and tells whether it should be shown again.
// With "leave" kept, a move from "leave" to "invite" takes the room out of both sets and returns
// true; a move to "ban" is only recorded and returns false.
bool Core::removed_moved(const std::string& room, const std::string& was, const std::string& now) {
    std::lock_guard lk(hidden_m_);
    auto it = removed_.find(room);
    // If the kept membership is no longer was, someone else has already handled a change, and this
    // one is ignored.
    if (it == removed_.end() || it->second != was || now == was) return false;
    if (now == "join" || now == "invite") {
        removed_.erase(it);
        hidden_.erase(room);
        return true;
    }
    it->second = now;
    return false;
}

std::set<std::string> Core::missed() const {
    std::lock_guard lk(missed_m_);
    return missed_;
}

bool Core::add_missed(const std::string& room) {
    std::lock_guard lk(missed_m_);
    // True only when the room was not there before, so a caller can tell a real change from a
    // repeat.
    return missed_.insert(room).second;
}

bool Core::remove_missed(const std::string& room) {
    std::lock_guard lk(missed_m_);
    return missed_.erase(room) > 0;
}

void Core::change_missed(const std::function<void(std::set<std::string>&)>& change) {
    std::lock_guard lk(missed_m_);
    // Runs under missed_m_, so the change must not call missed(), add_missed or remove_missed.
    change(missed_);
}

void Core::forget_account_sets() {
    {
        // This lock ends with its block, before the recent writes are locked, so the two are not
        // held together. Recent writes go too, or read_account_json could answer the next account
        // with a value of this one.
        std::lock_guard lk(hidden_m_);
        hidden_.clear();
        removed_.clear();
    }
    std::lock_guard lk(recent_writes_.m);
    recent_writes_.by_type.clear();
}

AsyncMutex& Core::account_writer(const std::string& type) {
    std::lock_guard lk(writers_m_);
    auto& slot = writers_[type];
    // Made on first use and held by pointer, so its address stays put as the map grows and callers
    // can keep the reference across a co_await. writers_m_ guards only this lookup, not the write
    // itself.
    if (!slot) slot = std::make_unique<AsyncMutex>();
    return *slot;
}

namespace link {

void clear(Core& core) {
    {
        std::lock_guard lk(core.link().m);
        auto& s = core.link().state;
        // Raised along with the reset, so work that remembered the earlier number can tell that
        // its meeting is over.
        ++s.generation;
        s.meeting.reset();  // the key pair wipes its secret as it goes
        s.state.clear();
        s.note.reset();
        s.renewals = 0;
    }
    // Called after the link's lock is released, so that lock and the phone key's are not nested
    // here.
    core.drop_phone_key();
}

}  // namespace link

}  // namespace drelt::core
