// Open, close and read a chat; the own id; presence; the typed recovery key.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <openssl/crypto.h>

#include "drelt/core/alerts.hpp"
#include "drelt/core/call.hpp"
#include "drelt/core/journal.hpp"
#include "drelt/core/room_cmds.hpp"
#include "drelt/core/session.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/keys.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/cross_signing.hpp"
#include "drelt/matrix/secrets/recovery.hpp"
#include "e2ee_run.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

asio::awaitable<std::shared_ptr<MatrixAccount>> account_of(Core& core) {
    auto c = co_await core.client();
    if (!c) co_return nullptr;
    co_return std::dynamic_pointer_cast<MatrixAccount>(*c);
}

}  // namespace

asio::awaitable<Status> open_chat(std::shared_ptr<Core> core, std::string id) {
    auto account = co_await account_of(*core);
    if (!account) co_return fail(std::string(not_signed_in));
    auto slot = co_await core->chat_slot();
    slot.slot().reset();
    auto sync = co_await core->sync_service();
    std::weak_ptr<Core> weak = core;
    OpenSink sink = [weak](const std::string& name, const nlohmann::ordered_json& payload) {
        if (auto c = weak.lock()) c->emit(name, payload);
    };
    const bool direct = sync && sync->rooms().get(id).value_or(matrix::room::RoomInfo{}).is_direct();
    auto made = Open::make(id, std::move(sink), std::move(sync), std::move(account));
    auto open = co_await std::move(made);
    if (!open) co_return fail(open.error());
    slot.slot() = std::move(*open);
    journal::write(false, "чат открыт");
    // Not one of the chat's tasks: closing the chat leaves the one check to finish.
    if (direct) asio::co_spawn(co_await asio::this_coro::executor, chat::call_rights_task(core, id), asio::detached);
    co_return Status{};
}

asio::awaitable<void> close_chat(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    slot.slot().reset();
}

asio::awaitable<Result<bool, std::string>> older(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    if (!slot.slot()) co_return fail(std::string("чат не открыт"));
    co_return co_await slot.slot()->older(30);
}

asio::awaitable<Status> read(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    if (!slot.slot()) co_return Status{};
    const std::string room = slot.slot()->room;
    core->change_missed([&](std::set<std::string>& set) {
        if (set.erase(room) == 0) return;
        journal::write(false, "пропущенный звонок увиден, таких чатов " + std::to_string(set.size()));
        save_missed(set);
    });
    auto account = co_await account_of(*core);
    auto sync = co_await core->sync_service();
    if (!account || !sync) co_return Status{};
    auto info = sync->rooms().get(room);
    if (!info || !info->latest || info->latest->event_id.empty()) co_return Status{};
    const std::string event = info->latest->event_id;
    // Nothing to send when the own receipt is there already.
    if (auto receipts = matrix::room::load_receipts(account->store()->state(), room); receipts) {
        auto own = receipts->of_user(account->user_id(), "m.read", matrix::room::unthreaded);
        if (own && own->event_id == event) co_return Status{};
    }
    matrix::api::SendReceipt receipt;
    receipt.room_id = room;
    receipt.event_id = event;
    auto sent = co_await account->mx()->send(receipt);
    if (!sent) co_return fail(sent.error().describe());
    co_return Status{};
}

asio::awaitable<std::optional<std::string>> me(std::shared_ptr<Core> core) {
    auto account = co_await account_of(*core);
    if (!account) co_return std::nullopt;
    auto user = account->user_id();
    if (user.empty()) co_return std::nullopt;
    co_return user;
}

asio::awaitable<Status> set_presence(std::shared_ptr<Core> core, bool online) {
    // 0 not yet set, 1 online, 2 offline.
    static std::atomic<int> last_sent{0};
    auto account = co_await account_of(*core);
    if (!account || account->user_id().empty()) co_return fail(std::string(not_signed_in));
    matrix::api::SetPresence set{account->user_id(), online ? "online" : "offline", std::nullopt};
    auto done = co_await account->mx()->send(set);
    if (!done) {
        journal::write(true, "присутствие не отправилось: " + done.error().describe());
        co_return fail(std::string("присутствие не отправилось"));
    }
    const int now = online ? 1 : 2;
    if (last_sent.exchange(now) != now) journal::write(false, std::string("присутствие: ") + (online ? "в сети" : "не в сети"));
    co_return Status{};
}

asio::awaitable<json> presence(std::shared_ptr<Core> core, std::vector<std::string> users) {
    static std::atomic<std::int64_t> last_line{0};
    auto account = co_await account_of(*core);
    json out = json::array();
    if (!account) co_return out;
    std::size_t failed = 0;
    std::string last_error;
    for (const auto& u : users) {
        if (!matrix::UserId::parse(u)) continue;
        matrix::api::GetPresence get{u};
        auto got = co_await account->mx()->send(get);
        if (!got) {
            ++failed;
            last_error = got.error().describe();
            continue;
        }
        out.push_back(json::array({u, got->currently_active.value_or(false) || got->presence == "online"}));
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (failed > 0 && now - last_line.load() > 600) {
        last_line.store(now);
        journal::write(true, "в сети ли собеседник — не узнали у " + std::to_string(failed) + " из " +
                                 std::to_string(users.size()) + ": " + last_error);
    }
    co_return out;
}

std::string normalise_key(const std::string& typed) {
    std::string out;
    std::size_t i = 0;
    while (i < typed.size()) {
        while (i < typed.size() && std::isspace(static_cast<unsigned char>(typed[i]))) ++i;
        std::size_t start = i;
        while (i < typed.size() && !std::isspace(static_cast<unsigned char>(typed[i]))) ++i;
        if (i > start) {
            if (!out.empty()) out += ' ';
            out.append(typed, start, i - start);
        }
    }
    return out;
}

namespace {

// The account data of secret storage, fresh from the server.
asio::awaitable<matrix::secrets::AccountData> recovery_account_data(MatrixAccount& account) {
    matrix::secrets::AccountData data;
    auto take = [&](const std::string& type) -> asio::awaitable<void> {
        auto got = co_await account.fetch(type);
        if (!got || !*got) co_return;
        json v = json::parse(**got, nullptr, false);
        if (!v.is_discarded()) data[type] = std::move(v);
    };
    co_await take("m.secret_storage.default_key");
    if (auto it = data.find("m.secret_storage.default_key");
        it != data.end() && it->second.is_object() && it->second.value("key", json()).is_string())
        co_await take("m.secret_storage.key." + it->second["key"].get<std::string>());
    for (const char* t : {"m.cross_signing.master", "m.cross_signing.self_signing", "m.cross_signing.user_signing",
                          "m.megolm_backup.v1"})
        co_await take(t);
    co_return data;
}

}  // namespace

asio::awaitable<Status> apply_recovery_key(std::shared_ptr<MatrixAccount> account, std::string key) {
    auto data = co_await recovery_account_data(*account);
    Published published = co_await fetch_published(*account->mx(), account->user_id());
    matrix::secrets::RecoveryContext ctx{data, published.own ? &*published.own : nullptr,
                                         published.backup ? &*published.backup : nullptr};
    auto recovered = matrix::secrets::recover_with_key(key, ctx);
    OPENSSL_cleanse(key.data(), key.size());
    if (!recovered) co_return fail(recovered.error().what);
    if (auto e2ee = account->e2ee()) {
        auto held = co_await e2ee->adopt(*recovered, published);
        account->set_held(held);
    } else {
        account->set_held(recovered->held());
    }
    co_return Status{};
}

asio::awaitable<Status> recover(std::shared_ptr<Core> core, std::string key) {
    std::string normal = normalise_key(key);
    OPENSSL_cleanse(key.data(), key.size());
    auto account = co_await account_of(*core);
    if (!account) {
        OPENSSL_cleanse(normal.data(), normal.size());
        co_return fail(std::string(not_signed_in));
    }
    // Named first: GCC 12 mishandles arguments built inside a co_await expression.
    auto applying = apply_recovery_key(account, std::move(normal));
    Status applied = co_await std::move(applying);
    if (!applied) {
        journal::write(true, "ключ не подошёл: " + applied.error());
        co_return fail(std::string("Ключ не подошёл"));
    }
    journal::write(false, "ключ принят");
    asio::co_spawn(co_await asio::this_coro::executor, check_recovery(core, account), asio::detached);
    co_return Status{};
}

}  // namespace drelt::core::lib
