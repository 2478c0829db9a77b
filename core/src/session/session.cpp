// Password sign-in, saving and restoring the session, and the session run with its tasks.
#include "drelt/core/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "drelt/core/account/devices.hpp"
#include "drelt/core/base/bulk.hpp"
#include "drelt/core/base/config.hpp"
#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/core/calls/call_widget.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/core/chats/rows.hpp"
#include "drelt/core/lists/lists_room.hpp"
#include "drelt/core/vault/vault_room.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/send_queue/client_transport.hpp"
#include "drelt/platform/random.hpp"
#include "base/text.hpp"
#include "session/room_encryptor.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

SessionTiming& session_timing() {
    static SessionTiming timing;
    return timing;
}

PendingAccount::~PendingAccount() {
    store.reset();
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    if (!folder.empty()) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

}  // namespace drelt::core

namespace drelt::core::lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string credential_text(const platform::CredentialFailure& f) {
    if (f.kind == platform::CredentialFailure::Kind::locked) return store_locked_text;
    return f.cause.empty() ? std::string("хранилище секретов недоступно") : f.cause;
}

// The run state for a credential store that failed the start: locked, or otherwise unavailable.
void set_store_failed(Core& core, const platform::CredentialFailure& f) {
    if (f.kind == platform::CredentialFailure::Kind::locked)
        core.set_store_locked();
    else
        core.set_store_unavailable();
}

template <typename F>
void spawn(const asio::any_io_executor& ex, F&& task, std::string name = "сессия") {
    guard::spawn(ex, std::move(name), std::forward<F>(task));
}

// The stored session's text parsed, the passphrase read and the client built over the store.
asio::awaitable<Result<std::shared_ptr<MatrixAccount>, std::string>> restore_stored(std::string text) {
    auto session = matrix::session_from_json(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!session) co_return fail(session.error().describe());
    auto key = db_key();
    if (!key) co_return fail(credential_text(key.error()));
    auto built = co_await build_client(*key, std::move(*session));
    OPENSSL_cleanse(key->data(), key->size());
    co_return built;
}

}  // namespace

std::string login_localpart(std::string_view typed) {
    std::string_view t = typed;
    std::string trimmed = trim_unicode(t);
    std::string_view s = trimmed;
    while (s.starts_with('@')) s.remove_prefix(1);
    s = s.substr(0, s.find(':'));
    return chat::text::lower(s);
}

Result<matrix::ClientConfig, std::string> client_config() {
    auto trust = service_trust();
    if (!trust) return fail(trust.error());
    matrix::ClientConfig c;
    c.homeserver = config::homeserver();
    c.http.trust = std::move(*trust);
    c.http.user_agent.clear();
    return c;
}

asio::awaitable<Result<std::shared_ptr<MatrixAccount>, std::string>> build_client(const std::string& passphrase,
                                                                                  matrix::Session session) {
    auto cfg = client_config();
    if (!cfg) co_return fail(cfg.error());
    const fs::path folder = store_dir();
    if (folder.empty()) co_return fail(std::string("нет папки данных"));
    auto store = matrix::store::Store::open(folder, passphrase);
    if (!store) co_return fail("хранилище: " + matrix::store::describe(store.error()));
    auto client = matrix::Client::restore(co_await asio::this_coro::executor, *cfg, std::move(session));
    if (!client) co_return fail(client.error().describe());
    co_return std::make_shared<MatrixAccount>(*client, std::shared_ptr<matrix::store::Store>(std::move(*store)));
}

asio::awaitable<Result<std::unique_ptr<PendingAccount>, std::string>> fresh_client() {
    const fs::path dir = data_dir();
    if (dir.empty()) co_return fail(std::string("нет папки данных"));
    auto pending = std::make_unique<PendingAccount>();
    const fs::path folder = dir / "mx.new";
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) co_return fail("не удалить " + folder.string());
    pending->folder = folder;
    auto bytes = platform::random_bytes(32);
    if (!bytes) co_return fail(bytes.error());
    pending->passphrase = hex_encode(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    auto cfg = client_config();
    if (!cfg) co_return fail(cfg.error());
    auto store = matrix::store::Store::open(folder, pending->passphrase);
    if (!store) co_return fail("хранилище: " + matrix::store::describe(store.error()));
    pending->store = std::move(*store);
    auto client = matrix::Client::create(co_await asio::this_coro::executor, *cfg);
    if (!client) co_return fail(client.error().describe());
    pending->client = *client;
    co_return pending;
}

namespace {

bool store_present(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / matrix::store::Store::database_file, ec);
}

// Whether the store in `folder` opens with the key `key` (the store is closed again at once).
bool opens_with(const fs::path& folder, const std::optional<std::string>& key) {
    if (!key || key->empty()) return false;
    return matrix::store::Store::open(folder, *key).ok();
}

void wipe(std::optional<std::string>& text) {
    if (text) OPENSSL_cleanse(text->data(), text->size());
    text.reset();
}

}  // namespace

fs::path kept_store_dir() {
    const fs::path base = data_dir();
    if (base.empty()) return {};
    std::error_code ec;
    fs::path dir = base / "mx.kept";
    for (int n = 2; fs::exists(dir, ec); ++n) dir = base / ("mx.kept." + std::to_string(n));
    return dir;
}

Result<std::shared_ptr<MatrixAccount>, std::string> swap_in(const std::shared_ptr<Core>& core,
                                                            std::unique_ptr<PendingAccount> pending,
                                                            platform::CredentialStore& secrets) {
    auto session = pending->client->session();
    if (!session) return fail(std::string("сервер не выдал сессию"));
    const fs::path target = store_dir();
    // The old key is put back should the new session not be kept, so nothing changes on a failure.
    auto read = secret_get(secrets, db_key_entry);
    if (!read) return fail(credential_text(read.error()));
    std::optional<std::string> old_key = std::move(*read);
    if (auto s = secret_set(secrets, db_key_entry, pending->passphrase); !s) {
        wipe(old_key);
        return fail(credential_text(s.error()));
    }
    if (auto s = secret_set(secrets, session_entry, matrix::session_to_json(*session)); !s) {
        if (old_key)
            (void)secret_set(secrets, db_key_entry, *old_key);
        else
            secret_delete(secrets, db_key_entry);
        wipe(old_key);
        return fail(credential_text(s.error()));
    }
    // Only now that the new store can be opened again does the old one go. One its own key does not open
    // (the entry is gone, or is another's) is set aside: its key may come back.
    pending->store.reset();
    std::error_code ec;
    if (store_present(target) && !opens_with(target, old_key)) {
        const fs::path aside = kept_store_dir();
        fs::rename(target, aside, ec);
        if (ec) {
            wipe(old_key);
            return fail("не отложить " + target.string() + ": " + ec.message());
        }
        journal::write(false, "хранилище, которое не открылось своим ключом, отложено: " + aside.string());
    }
    wipe(old_key);
    fs::remove_all(target, ec);
    if (ec) return fail("не удалить " + target.string());
    fs::rename(pending->folder, target, ec);
    if (ec) return fail("не переложить " + pending->folder.string() + ": " + ec.message());
    pending->folder.clear();
    auto store = matrix::store::Store::open(target, pending->passphrase);
    if (!store) return fail("хранилище: " + matrix::store::describe(store.error()));
    journal::write(false, "вход выполнен, устройство заведено");
    core->clear_error();
    return std::make_shared<MatrixAccount>(pending->client,
                                           std::shared_ptr<matrix::store::Store>(std::move(*store)));
}

asio::awaitable<Status> save_session(std::shared_ptr<Core> core, std::unique_ptr<PendingAccount> pending) {
    // Read while no client is in the slot, so no sign-out can come before it.
    const std::uint64_t generation = core->generation();
    auto account = swap_in(core, std::move(pending), secrets());
    if (!account) co_return fail(account.error());
    // In the slot before the sign-in lock goes, so a second sign-in waiting on it finds the session.
    co_await core->put_client(*account);
    spawn(co_await asio::this_coro::executor, run_session(core, *account, generation));
    co_return Status{};
}

asio::awaitable<Status> login(std::shared_ptr<Core> core, std::string user, std::string password) {
    const std::string localpart = login_localpart(user);
    if (localpart.empty() || password.empty()) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(std::string("Нужны имя и пароль"));
    }
    auto serial = co_await core->sign_in_lock().lock();
    // A second sign-in over a running session would pull its store away under it.
    if (auto running = co_await core->client(); running) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(std::string("Уже вошли"));
    }
    auto pending = co_await fresh_client();
    if (!pending) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(pending.error());
    }
    auto answer = co_await (*pending)->client->login_password(localpart, password, device_display_name);
    OPENSSL_cleanse(password.data(), password.size());
    if (!answer) {
        journal::write(true, "вход не удался: " + answer.error().describe());
        co_return fail(std::string("Имя или пароль не подошли"));
    }
    co_return co_await save_session(core, std::move(*pending));
}

asio::awaitable<void> start(std::shared_ptr<Core> core) {
    const std::uint64_t generation = core->generation();
    std::error_code ec;
    if (auto out = out_dir(); !out.empty()) fs::remove_all(out, ec);
    auto entry = secret_get(session_entry);
    if (!entry) {
        journal::write(true, "хранилище секретов недоступно: " + credential_text(entry.error()));
        set_store_failed(*core, entry.error());
        co_return;
    }
    if (!*entry) {
        journal::write(false, "сессии нет — нужен вход");
        core->set_no_session();
        co_return;
    }
    // A store whose key entry is gone is never opened with a fresh key: it would not open, and the sign-in
    // that follows would replace it.
    auto key = secret_get(db_key_entry);
    if (!key) {
        journal::write(true, "хранилище секретов недоступно: " + credential_text(key.error()));
        set_store_failed(*core, key.error());
        co_return;
    }
    const bool key_missing = !key->has_value();
    if (*key) OPENSSL_cleanse((*key)->data(), (*key)->size());
    if (key_missing && store_present(store_dir())) {
        journal::write(true, "ключа хранилища нет в хранилище секретов — хранилище оставлено как есть");
        core->set_store_key_missing();
        co_return;
    }
    auto restored = co_await restore_stored(**entry);
    if (!restored) {
        journal::write(true, "сессия не восстановилась: " + restored.error());
        core->set_restore_failed();
        co_return;
    }
    journal::write(false, "сессия восстановлена");
    co_await run_session(core, *restored, generation);
}

// The send queue over the client with the session's room encryption, and the live timelines fed from
// sync and from late decryption. Before sync starts, so no answer passes a timeline by.
static void setup_sending(const asio::any_io_executor& ex, MatrixAccount& account,
                          const std::shared_ptr<matrix::sync::SyncService>& sync,
                          const std::shared_ptr<E2eeRun>& e2ee) {
    auto timelines = std::make_shared<matrix::timeline::TimelineRegistry>();
    sync->add_timeline_batch_handler(
        [timelines](const std::string& room, std::span<const matrix::ReceivedEvent> events) {
            timelines->add_live_events(room, events);
        },
        "живые ленты");
    sync->add_receipt_handler(
        [timelines](const std::string& room, const json& content) { timelines->add_receipts(room, content); },
        "отметки прочтения");
    if (e2ee)
        e2ee->on_redecrypted([timelines, weak = std::weak_ptr(sync)](const std::string& room, const json& event,
                                                                       const matrix::Decryption& decryption) {
            // The chat row's preview and unread count follow too, not only the open timelines.
            if (auto s = weak.lock()) s->late_decryption(room, event, decryption);
            timelines->add_decrypted(room, event, decryption);
        });
    // Even without a machine: the encryptor then refuses encrypted rooms instead of sending in clear.
    auto encryptor = std::make_shared<SessionEncryptor>(e2ee, account.store(), sync);
    auto transport = std::make_shared<matrix::send_queue::ClientTransport>(account.mx(), encryptor);
    auto queue = matrix::send_queue::SendQueue::create(ex, *account.store(), transport,
                                                       std::make_shared<matrix::send_queue::SystemClock>());
    if (auto s = queue->start(); !s) journal::write(true, "очередь отправки не запустилась: " + s.error().message);
    MatrixAccount::Sending sending;
    sending.queue = std::move(queue);
    sending.timelines = std::move(timelines);
    sending.encryptor = encryptor;
    if (e2ee) sending.decryptor = std::make_shared<SessionDecryptor>(e2ee);
    account.set_sending(std::move(sending));
}

asio::awaitable<void> run_session(std::shared_ptr<Core> core, std::shared_ptr<MatrixAccount> account,
                                  std::uint64_t generation) {
    const auto ex = co_await asio::this_coro::executor;
    // Before any request of this session, so a token refused at the very first sync is not missed.
    auto session_changes = account->mx()->subscribe_session_changes();
    // A sign-out before this point has wiped the session: nothing of it may come back.
    if (!co_await core->put_client_for(generation, account)) co_return;
    if (!core->set_syncing_for(generation)) co_return;
    if (session_timing().client_in) session_timing().client_in();
    const std::uint64_t started = call::local_now();
    matrix::sync::E2eeHooks hooks;
    auto [e2ee, cause] = E2eeRun::open(ex, account->mx(), account->store(), bulk_spread());
    if (e2ee) {
        hooks = e2ee->hooks();
        account->set_e2ee(e2ee);
    } else {
        // Without the machine the session still syncs; encrypted messages stay unreadable.
        journal::write(true, "шифрование не открылось: " + cause);
    }
    matrix::sync::SyncConfig config;
    config.first_screen = true;
    config.on_fault = [](const matrix::sync::HandlerFault& f) {
        journal::write(true, "синхронизация: сбой в «" + f.handler + "» на событии " +
                                 (f.event_id.empty() ? std::string("-") : f.event_id) + " в комнате " +
                                 (f.room_id.empty() ? std::string("-") : f.room_id) + ": " + f.cause);
    };
    auto built = matrix::sync::SyncService::create(ex, account->mx(), account->store(), config, std::move(hooks));
    if (!built) {
        journal::write(true, "синхронизация не собралась: " + matrix::store::describe(built.error()));
        if (core->generation() == generation) core->set_sync_failed();
        co_return;
    }
    auto sync = *built;
    setup_sending(ex, *account, sync, e2ee);
    // A running call's page follows its room and this device's to-device messages.
    sync->add_timeline_batch_handler(
        [](const std::string& room, std::span<const matrix::ReceivedEvent> events) {
            std::vector<json> plain;
            plain.reserve(events.size());
            for (const auto& e : events) plain.push_back(call::with_verdict(e.event, e.decryption));
            call::call_relay().room_events(room, plain);
        },
        "звонок: события комнаты");
    sync->add_to_device_handler([](const json& event) { call::call_relay().to_device(event); },
                                "звонок: личные события");
    // The loop is queued on the service's strand, never started inline here.
    sync->start();
    auto states = sync->subscribe_state();
    // A sign-out since the client went in found no service to stop: this one stops here instead.
    if (!co_await core->put_sync_for(generation, sync)) {
        journal::write(false, "синхронизация прежнего входа остановлена");
        co_return;
    }
    journal::write(false, "синхронизация запущена");

    // The session tasks, in their order. Tasks of parts built elsewhere join here in their places:
    //   1 own device record, 2 remote sign-out watcher
    spawn(ex, devices::write_own_device(core), "своё устройство");
    spawn(ex, devices::watch_signed_out(core, generation, std::move(session_changes)), "выход с сервера");
    //   3 connection watcher
    std::weak_ptr<MatrixAccount> weak_account = account;
    auto recheck = [ex, weak_core = std::weak_ptr<Core>(core), weak_account, generation] {
        auto c = weak_core.lock();
        auto a = weak_account.lock();
        if (c && a) spawn(ex, check_recovery(std::move(c), std::move(a), generation), "проверка ключа");
    };
    spawn(ex, watch_sync_state(std::move(states), core, generation, std::move(recheck)), "соединение");
    //   3a end-to-end requests: our keys first, then after every sync answer
    if (e2ee) {
        std::weak_ptr<Core> weak = core;
        auto alive = [weak, generation] {
            auto c = weak.lock();
            return c && c->generation() == generation;
        };
        e2ee->start(std::move(alive));
    }
    //   4 send-queue watcher
    if (auto queue = account->sending().queue)
        spawn(ex, watch_send_queue(queue->subscribe_failures()), "сбои отправки");
    //   5 account data and chat rows every 2 s
    spawn(ex, refresh_account_data(core, account, sync, generation), "обновление строк");
    //   6 lists room
    spawn(ex, lists::room_task(core, account, sync, generation), "списки");
    //   7 saved-messages room
    spawn(ex, ensure_saved_room(account, sync), "избранное");
    //   8 vault room
    spawn(ex, vault::room_task(core, account, sync, generation), "сейф");
    // Then the ring handler, the stale call-member clean-up, and last the recovery check.
    {
        group::Connected c;
        c.account = account;
        c.sync = sync;
        register_ring_handler(ex, core, c, generation, started);
        call::spawn_member_cleanup(ex, core, std::move(c));
    }
    co_await check_recovery(core, account, generation);
}

asio::awaitable<void> watch_sync_state(matrix::Broadcast<matrix::sync::SyncState>::Receiver states,
                                       std::shared_ptr<Core> core, std::uint64_t generation,
                                       std::function<void()> back_online) {
    using Kind = matrix::sync::SyncState::Kind;
    for (;;) {
        auto next = co_await states.next();
        if (next.closed()) co_return;
        if (!next.item) continue;
        if (core->generation() != generation) co_return;
        const bool offline = next.item->kind == Kind::Offline;
        if (next.item->kind == Kind::Error) journal::write(true, "синхронизация встала: " + next.item->cause);
        if (core->state().offline == offline) continue;
        journal::write(false, offline ? "соединения нет" : "соединение есть");
        if (!core->set_offline_for(generation, offline)) co_return;
        // A check that found no key while the server was out of reach gets a second look.
        if (!offline && back_online && core->state().phase == "need_key") back_online();
    }
}

asio::awaitable<void> watch_send_queue(
    matrix::Broadcast<matrix::send_queue::SendFailure>::Receiver failures) {
    for (;;) {
        auto next = co_await failures.next();
        if (next.closed()) co_return;
        if (next.lagged()) {
            journal::write(true, "отправка не прошла, ошибок пропущено: " + std::to_string(next.missed));
            continue;
        }
        const auto& e = next.item->error;
        journal::write(
            true, std::string("отправка не прошла, ") +
                      (e.recoverable ? "очередь чата встала" : "сообщение заперто, следующие в чате ждут") +
                      ": " + e.message);
    }
}

}  // namespace drelt::core::lib
