// The session's secrets from secret storage: kept sealed across restarts, the own device signed with them,
// and the key backup read and written once its signature checks.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "drelt/core/base/journal.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/secrets/backup_session.hpp"
#include "drelt/matrix/secrets/kept_secrets.hpp"
#include "drelt/matrix/secrets/recovery_tracker.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core {

namespace asio = boost::asio;
namespace secrets = matrix::secrets;
using nlohmann::json;

namespace {

// Room keys per upload request, and requests per pass, so one pass never runs for long.
constexpr std::size_t upload_batch = 100;
// With 100 keys per request, one pass sends at most 2000; the rest wait for a later pass.
constexpr int upload_rounds = 20;
// Rooms looked up in the backup per pass for events that wait for their key.
constexpr std::size_t rooms_per_pass = 8;

// Under this kind and id the crypto store keeps the version of the backup that the upload marks
// belong to.
constexpr const char* uploaded_kind = "backup";
constexpr const char* uploaded_id = "uploaded";

}  // namespace

// Asks for the account's own keys and for the backup version. The two requests are independent,
// and a failure of one does not stop the other. own_known and backup_known say that the server
// answered, so initialize can tell "there is none" from "could not ask".
asio::awaitable<Published> fetch_published(matrix::Client& client, const std::string& user_id) {
    Published out;
    matrix::api::ApiRequest query;
    query.method = "POST";
    query.path = "/_matrix/client/v3/keys/query";
    // An empty device list asks for all devices of the user.
    query.body = json{{"device_keys", json{{user_id, json::array()}}}};
    if (auto answer = co_await client.call(query); answer) {
        // Set even when no identity is found in the answer: own then stays empty, which means the
        // account shows none that can be used.
        out.own_known = true;
        if (auto id = secrets::identity_from_keys_query(*answer, user_id); id) out.own = std::move(*id);
        if (auto d = answer->find("device_keys"); d != answer->end() && d->is_object())
            if (auto mine = d->find(user_id); mine != d->end() && mine->is_object()) out.own_devices = *mine;
    } else {
        journal::write(true, "ключи своего аккаунта не получены: " + answer.error().describe());
    }
    matrix::api::ApiRequest version;
    version.path = "/_matrix/client/v3/room_keys/version";
    auto answer = co_await client.call(version);
    if (answer) {
        out.backup_known = true;
        if (auto b = secrets::parse_backup_version(*answer); b)
            out.backup = std::move(*b);
        else
            journal::write(true, "резервная копия ключей не прочитана: " + b.error().what);
    } else if (answer.error().not_found()) {
        // Not found is a full answer: the account has no backup.
        out.backup_known = true;
    } else {
        journal::write(true, "резервная копия ключей не запрошена: " + answer.error().describe());
    }
    co_return out;
}

secrets::HeldSecrets E2eeRun::held() const {
    std::lock_guard lk(secrets_m_);
    return held_;
}

void E2eeRun::forget_secrets() {
    std::lock_guard lk(secrets_m_);
    // All four are cleared under one lock, so a pass sees either the old set or none of it.
    // Without backup_, backup_pass and upload_room_keys end early.
    secrets_.reset();  // the keys wipe themselves
    held_ = {};
    backup_.reset();
    read_whole_backup_ = false;
}

asio::awaitable<void> E2eeRun::wait_for_e2ee_initialization_tasks() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Looks at the flag every 50 ms. initialize sets it on its last line, so this waits for its
    // network requests as well.
    while (!initialized_.load()) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::optional<secrets::PublicKey32> E2eeRun::own_device_key() {
    std::string key;
    with_machine([&](matrix::crypto::OlmMachine& m) { key = m.ed25519_key(); });
    auto decoded = secrets::decode_public_key(key, "device key");
    if (!decoded) return std::nullopt;
    return *decoded;
}

// Picks up the secrets kept by an earlier run: loads them, compares them with what the account
// publishes now, then stores them and follows up on the device signature and the backup. With none
// kept, or unreadable ones, it goes straight to the end.
asio::awaitable<void> E2eeRun::initialize() {
    std::optional<secrets::RecoveredSecrets> kept;
    with_machine([&](matrix::crypto::OlmMachine&) {
        auto loaded = secrets::load_kept_secrets(crypto_store_);
        if (!loaded)
            journal::write(true, "сохранённые секреты не прочитались: " + loaded.error().what);
        else
            kept = std::move(*loaded);
    });
    if (kept) {
        auto session = client_->session();
        const std::string user = session ? session->user_id : std::string();
        Published published = co_await fetch_published(*client_, user);
        // A null pointer stands for a part that is missing or was not received; the flags below
        // decide whether that result counts.
        const auto checked = secrets::check_held(kept->seeds, kept->backup_key ? &*kept->backup_key : nullptr,
                                                 published.own ? &*published.own : nullptr,
                                                 published.backup ? &*published.backup : nullptr);
        // What could not be checked for want of an answer counts as it was when it was recovered.
        secrets::HeldSecrets held = kept->held();
        // If the keys query failed but the backup version came, the three signing keys stay as
        // they were recovered and only backup takes the checked value.
        if (published.own_known) {
            held.master = checked.master;
            held.self_signing = checked.self_signing;
            held.user_signing = checked.user_signing;
        }
        if (published.backup_known) held.backup = checked.backup;
        {
            std::lock_guard lk(secrets_m_);
            // The secrets are stored whole, including parts that no longer match. held_ says which
            // of them may be used, and read_backup looks at it first.
            secrets_ = *kept;
            held_ = held;
        }
        // False: after a restart only sessions that are still missing are looked up, while adopt
        // asks for the whole backup.
        co_await follow_secrets(*kept, published, false);
    }
    // Set even when nothing was kept, or wait_for_e2ee_initialization_tasks would wait forever.
    initialized_.store(true);
}

// Takes over freshly recovered secrets. If they cannot be saved, that is only journaled: they
// still work for this run but will not be there after a restart.
asio::awaitable<secrets::HeldSecrets> E2eeRun::adopt(const secrets::RecoveredSecrets& recovered,
                                                      const Published& published) {
    std::string cause;
    with_machine([&](matrix::crypto::OlmMachine&) {
        if (auto kept = secrets::keep_secrets(crypto_store_, recovered); !kept) cause = kept.error().what;
    });
    if (!cause.empty()) journal::write(true, "секреты восстановления не сохранились: " + cause);
    const secrets::HeldSecrets held = recovered.held();
    {
        std::lock_guard lk(secrets_m_);
        secrets_ = recovered;
        held_ = held;
    }
    co_await follow_secrets(recovered, published, true);
    co_return held;
}

// Signs this device if needed and then starts using the backup. It needs the account's published
// identity, this device's key and a session; without any of these it journals the reason and does
// neither. A failed signature upload does not keep the backup from being used.
asio::awaitable<void> E2eeRun::follow_secrets(const secrets::RecoveredSecrets& recovered,
                                              const Published& published, bool read_all) {
    if (!published.own) {
        journal::write(true, "ключи кросс-подписи аккаунта не получены: устройство не подписано, копия ключей не взята");
        co_return;
    }
    auto device_key = own_device_key();
    auto session = client_->session();
    if (!device_key || !session) {
        journal::write(true, "ключ этого устройства не прочитан: устройство не подписано");
        co_return;
    }
    auto next = secrets::follow_up(recovered, *published.own, published.own_devices, session->device_id, *device_key,
                                   published.backup ? &*published.backup : nullptr);
    if (next.device_signature_upload) {
        matrix::api::ApiRequest upload;
        upload.method = "POST";
        upload.path = "/_matrix/client/v3/keys/signatures/upload";
        upload.body = *next.device_signature_upload;
        auto got = co_await client_->call(upload);
        // The server can accept the request and still list refused signatures under "failures", so
        // an answer alone does not mean success. An absent or empty list does.
        if (!got)
            journal::write(true, "подпись устройства не ушла: " + got.error().describe());
        else if (auto f = got->find("failures"); f != got->end() && f->is_object() && !f->empty())
            journal::write(true, "подпись устройства не принята: " + f->dump());
        else
            journal::write(false, "устройство подписано ключом аккаунта");
    }
    if (next.backup_refused) {
        journal::write(false, "резервная копия ключей не используется: " + next.backup_refused->what);
        co_return;
    }
    // published.backup is read without a check here, so follow_up has to report backup_refused
    // whenever it was given no backup.
    use_backup(*published.backup, read_all);
}

void E2eeRun::use_backup(const secrets::BackupVersion& backup, bool read_all) {
    with_machine([&](matrix::crypto::OlmMachine& m) {
        // Which backup the upload marks of the room keys belong to; a new backup starts empty.
        auto stored = crypto_store_.load(uploaded_kind, uploaded_id);
        // A failed load, no stored version and another version all count as a different backup.
        const bool same = stored && *stored && (*stored)->str() == backup.version;
        if (!same) {
            // The marks are reset before the new version is saved, and a failed reset leaves the
            // version unsaved, so the next call tries again. In the other order, old marks could
            // pass for the new backup's and those keys would not be uploaded to it.
            if (auto s = m.forget_backed_up(); !s)
                journal::write(true, "отметки резервной копии не сброшены: " + s.error().message);
            else if (auto saved = crypto_store_.save(uploaded_kind, uploaded_id,
                                                     matrix::crypto::SecretString(backup.version));
                     !saved)
                journal::write(true, "версия резервной копии не сохранилась: " + saved.error());
        }
    });
    {
        std::lock_guard lk(secrets_m_);
        backup_ = backup;
        // Joined with the earlier value, so a whole read already asked for is not lost when a
        // second call passes false before the pass runs.
        read_whole_backup_ = read_whole_backup_ || read_all;
        // Sessions looked up before may be found in this backup, so they may be tried again.
        looked_up_.clear();
    }
    journal::write(false, "резервная копия ключей " + backup.version + " используется");
    wake();
}

// One pass of backup work: first it reads, either the whole backup or the rooms with missing
// sessions, then it uploads keys that are not there yet.
asio::awaitable<void> E2eeRun::backup_pass() {
    bool whole = false;
    {
        std::lock_guard lk(secrets_m_);
        if (!backup_) co_return;
        // Taking the flag also clears it, so the whole backup is read once per request and later
        // passes go by missing sessions.
        whole = std::exchange(read_whole_backup_, false);
    }
    if (whole) {
        co_await read_backup(std::nullopt);
    } else {
        std::vector<matrix::crypto::RoomSessionRef> missing;
        // Collected before secrets_m_ is taken, so the machine is not entered while that lock is
        // held.
        with_machine([&](matrix::crypto::OlmMachine& m) { missing = m.missing_sessions(); });
        std::vector<std::string> rooms;
        {
            std::lock_guard lk(secrets_m_);
            for (const auto& m : missing) {
                const bool new_room = std::find(rooms.begin(), rooms.end(), m.room_id) == rooms.end();
                // Must come before the insert below. With 8 rooms chosen, a session of a ninth is
                // skipped without being marked, so a later pass still takes it; further sessions
                // of a chosen room go on and are marked.
                if (new_room && rooms.size() >= rooms_per_pass) continue;
                // A session looked up before does not cause another request, even if the backup
                // did not have it.
                if (!looked_up_.insert(m).second) continue;
                if (new_room) rooms.push_back(m.room_id);
            }
        }
        for (const auto& room : rooms) co_await read_backup(room);
    }
    co_await upload_room_keys();
}

// Without a room it reads the whole backup. Keys are decrypted, imported into the machine, and the
// events they open are stored.
asio::awaitable<void> E2eeRun::read_backup(std::optional<std::string> room_id) {
    std::optional<secrets::BackupVersion> backup;
    std::optional<secrets::BackupPrivateKey> key;
    {
        // Copied out because the lock cannot be held across the request. The private key is taken
        // only while held_ says it fits the backup.
        std::lock_guard lk(secrets_m_);
        backup = backup_;
        if (held_.backup && secrets_ && secrets_->backup_key) key = *secrets_->backup_key;
    }
    if (!backup || !key) co_return;
    const auto started = std::chrono::steady_clock::now();
    matrix::api::GetRoomKeys get;
    get.version = backup->version;
    get.room_id = room_id;
    auto got = co_await client_->send(get);
    if (!got) {
        // Not found only means that the backup has no such keys, so it is not journaled as an
        // error.
        if (!got.error().not_found())
            journal::write(true, "резервная копия ключей не прочитана: " + got.error().describe());
        co_return;
    }
    auto decrypted = room_id ? secrets::decrypt_room_backup(*key, *room_id, *got) : secrets::decrypt_backup(*key, *got);
    matrix::crypto::BackupImport imported;
    with_machine([&](matrix::crypto::OlmMachine& m) { imported = m.import_backed_up_keys(decrypted.keys); });
    // What the keys opened is stored and shown now, not after the rest of the pass.
    store_redecrypted();
    // The time covers the answer, its decryption, and the events the keys opened, decrypted and stored.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Silent when nothing came of it. With 5 keys imported, 1 refused and 2 that failed to
    // decrypt, the line says 5 taken and 3 that did not fit.
    if (imported.imported > 0 || imported.refused > 0 || !decrypted.failures.empty())
        journal::write(false, "из резервной копии взято ключей: " + std::to_string(imported.imported) +
                                  ", не подошло: " + std::to_string(imported.refused + decrypted.failures.size()) +
                                  ", открыто событий: " + std::to_string(imported.opened) + ", за " +
                                  std::to_string(took) + " мс");
}

asio::awaitable<void> E2eeRun::upload_room_keys() {
    for (int round = 0; round < upload_rounds; ++round) {
        std::optional<secrets::BackupVersion> backup;
        {
            // Read anew each round, so forget_secrets or a change of backup takes effect between
            // requests.
            std::lock_guard lk(secrets_m_);
            backup = backup_;
        }
        if (!backup) co_return;
        std::vector<secrets::BackedUpRoomKey> keys;
        // Gives keys not yet marked as backed up, at most 100. The marks made at the end of each
        // round are what moves the next round forward.
        with_machine([&](matrix::crypto::OlmMachine& m) { keys = m.keys_to_back_up(upload_batch); });
        if (keys.empty()) co_return;
        // Encryption takes the backup's public key alone, so uploading does not depend on the
        // private one.
        auto body = secrets::backup_upload_body(backup->public_key, keys);
        if (!body) {
            journal::write(true, "ключи для резервной копии не зашифровались: " + body.error().what);
            co_return;
        }
        matrix::api::PutRoomKeys put;
        put.version = backup->version;
        put.rooms = std::move((*body)["rooms"]);
        auto sent = co_await client_->send(put);
        if (!sent) {
            // The server now has another backup version. Dropping backup_ stops reads and uploads
            // until use_backup sets one again.
            if (sent.error().is("M_WRONG_ROOM_KEYS_VERSION")) {
                {
                    std::lock_guard lk(secrets_m_);
                    backup_.reset();
                }
                journal::write(true, "резервная копия ключей на сервере сменилась, ключи в неё не идут");
            } else {
                journal::write(true, "ключи в резервную копию не ушли: " + sent.error().describe());
            }
            co_return;
        }
        // Marked only after the server has taken them: a failure before this point means the keys
        // are sent again, not left out.
        std::vector<matrix::crypto::RoomSessionRef> done;
        for (const auto& k : keys) done.push_back({k.room_id, k.session_id});
        std::string cause;
        with_machine([&](matrix::crypto::OlmMachine& m) {
            if (auto s = m.mark_backed_up(done); !s) cause = s.error().message;
        });
        // Without the marks the next round would get the same keys and send them again, so the
        // pass ends here.
        if (!cause.empty()) {
            journal::write(true, "отметки резервной копии не сохранились: " + cause);
            co_return;
        }
    }
}

}  // namespace drelt::core
