// Open, close and read a chat; the own id; presence; the typed recovery key.
#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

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

// Null covers two cases alike: no client at all, and a client that is not a MatrixAccount.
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
    // The old chat goes before the new one is made, so a failed opening leaves the slot empty and
    // not back on the earlier chat.
    slot.slot().reset();
    auto sync = co_await core->sync_service();
    // The sink ends up inside the open chat, which sits in the core's own slot. A strong pointer
    // here would close a circle and keep both alive; with the weak one, events after the core's
    // end are dropped.
    std::weak_ptr<Core> weak = core;
    OpenSink sink = [weak](const std::string& name, const nlohmann::ordered_json& payload) {
        if (auto c = weak.lock()) c->emit(name, payload);
    };
    auto made = Open::make(id, std::move(sink), sync, std::move(account));
    auto open = co_await std::move(made);
    if (!open) co_return fail(open.error());
    // Asked after the opening, which may have waited for the first answer to store the room.
    const bool direct = sync && sync->rooms().get(id).value_or(matrix::room::RoomInfo{}).is_direct();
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

// Does two separate things: takes the open room off the missed calls, then moves the own read
// receipt to the room's latest event. The first happens even without an account or sync service.
// If one of those or a latest event is lacking, the second is left out and the result is still
// success.
asio::awaitable<Status> read(std::shared_ptr<Core> core) {
    auto slot = co_await core->chat_slot();
    if (!slot.slot()) co_return Status{};
    const std::string room = slot.slot()->room;
    core->change_missed([&](std::set<std::string>& set) {
        // Nothing erased means the set is unchanged, so it is neither journalled nor saved.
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
    // Nothing to send when it would not move the own receipt forward: it stands on the latest event
    // already, or on one after it (a reaction, say, which the list does not count as latest).
    if (auto receipts = matrix::room::load_receipts(account->store()->state(), room); receipts) {
        auto& events = account->store()->events();
        // Gives nothing both for a failed lookup and for an event that is not stored. The order of
        // the two events is then unknown, and the check below falls through to sending.
        auto position = [&](const std::string& id) -> std::optional<std::int64_t> {
            auto found = events.find(room, id);
            if (!found || !*found) return std::nullopt;
            return (*found)->position;
        };
        const auto latest_at = position(event);
        // The own receipt may stand in the unthreaded place or under "main", and one of them being
        // far enough is sufficient. With the latest event at position 10, a receipt at 12 or on
        // that same event ends the call; one at 7 leads on to the next place and at last to the
        // send.
        for (const char* thread : {matrix::room::unthreaded, "main"}) {
            auto own = receipts->of_user(account->user_id(), "m.read", thread);
            if (!own) continue;
            if (own->event_id == event) co_return Status{};
            const auto own_at = position(own->event_id);
            if (own_at && latest_at && *own_at >= *latest_at) co_return Status{};
        }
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
    // The request goes out each time, but the journal gets a line only on a change, because
    // exchange() hands back the previous value: online, online, offline makes three requests and
    // two lines.
    if (last_sent.exchange(now) != now) journal::write(false, std::string("присутствие: ") + (online ? "в сети" : "не в сети"));
    co_return Status{};
}

namespace {

// One user's presence: online, offline, or the failure's text.
struct PresenceSeen {
    bool ok = false;
    bool online = false;
    std::string error;
};

asio::awaitable<PresenceSeen> presence_of(std::shared_ptr<MatrixAccount> account, std::string user) {
    matrix::api::GetPresence get{std::move(user)};
    auto got = co_await account->mx()->send(get);
    if (!got) co_return PresenceSeen{false, false, got.error().describe()};
    // Either sign is enough: a user whose presence reads "unavailable" but who is currently active
    // counts as online.
    co_return PresenceSeen{true, got->currently_active.value_or(false) || got->presence == "online", {}};
}

}  // namespace

std::function<std::int64_t()>& presence_clock() {
    static std::function<std::int64_t()> clock = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return clock;
}

// Answers with an array of [user, online] pairs. Entries that do not parse as user ids are dropped
// beforehand, and a user whose request failed is absent from the answer, not shown as offline.
asio::awaitable<Result<json, std::string>> presence(std::shared_ptr<Core> core,
                                                    std::vector<std::string> users) {
    static std::atomic<std::int64_t> last_line{0};
    auto account = co_await account_of(*core);
    if (!account) co_return fail(std::string(not_signed_in));
    std::vector<std::string> kept;
    for (const auto& u : users)
        if (matrix::UserId::parse(u)) kept.push_back(u);
    json out = json::array();
    if (kept.empty()) co_return out;
    // Every user asked at once; the answers come back in the order asked.
    const auto ex = co_await asio::this_coro::executor;
    // Only the type is taken from the call inside decltype; nothing is started there. The requests
    // begin when the group is awaited, as deferred operations do not run on creation.
    std::vector<decltype(asio::co_spawn(ex, presence_of(account, std::string()), asio::deferred))> asks;
    for (const auto& u : kept) asks.push_back(asio::co_spawn(ex, presence_of(account, u), asio::deferred));
    auto [order, failures, seen] = co_await asio::experimental::make_parallel_group(std::move(asks))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    std::size_t failed = 0;
    std::string last_error;
    // One index serves `kept`, `failures` and `seen`, because the group files its results by place
    // of launch. The order of finishing comes separately in `order`.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (failures[i] || !seen[i].ok) {
            ++failed;
            last_error = failures[i] ? std::string("прервано") : seen[i].error;
            continue;
        }
        out.push_back(json::array({kept[i], seen[i].online}));
    }
    const std::int64_t now = presence_clock()();
    // Keeps the failure lines more than 600 seconds apart: after a line at 1000, a failure at 1600
    // stays silent and one at 1601 is written. As `last_line` starts at 0, the first failure under
    // the system clock is written at once.
    if (failed > 0 && now - last_line.load() > 600) {
        last_line.store(now);
        journal::write(true, "в сети ли собеседник — не узнали у " + std::to_string(failed) + " из " +
                                 std::to_string(users.size()) + ": " + last_error);
    }
    co_return out;
}

std::string normalise_key(const std::string& typed) {
    // Split at every run of Unicode White_Space (a no-break or ideographic space pasted in too), in place:
    // the key is copied nowhere else.
    std::string out;
    // The result is never longer than the input, since each space written stands for at least one
    // byte of white space. This one reservation therefore suffices, and no regrowth leaves a piece
    // of the key behind on the heap.
    out.reserve(typed.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(typed.data());
    const auto length = static_cast<std::int32_t>(typed.size());
    bool gap = false;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves `i` past one code point and gives a negative `c` for an ill-formed
        // sequence. Such bytes do not count as space and are kept as typed.
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            gap = true;
            continue;
        }
        // A gap is written only once another visible character follows, so space at either end
        // vanishes: "  ab   cd " becomes "ab cd".
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(typed, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

namespace {

// The account data of secret storage, fresh from the server.
asio::awaitable<matrix::secrets::AccountData> recovery_account_data(MatrixAccount& account) {
    matrix::secrets::AccountData data;
    // A type that cannot be fetched, is absent or is not JSON simply stays out of `data`. The
    // coroutine holds references to locals and often to a temporary string, so each call has to be
    // awaited in the same expression that makes it.
    auto take = [&](const std::string& type) -> asio::awaitable<void> {
        auto got = co_await account.fetch(type);
        if (!got || !*got) co_return;
        json v = json::parse(**got, nullptr, false);
        if (!v.is_discarded()) data[type] = std::move(v);
    };
    // This entry has to come first: its "key" field names the key whose description is fetched
    // next. With the value "abc" the next type is "m.secret_storage.key.abc".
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
    // The context borrows from `data` and `published`, so both must outlive its use. A part that
    // was not published goes in as null.
    matrix::secrets::RecoveryContext ctx{data, published.own ? &*published.own : nullptr,
                                         published.backup ? &*published.backup : nullptr};
    auto recovered = matrix::secrets::recover_with_key(key, ctx);
    // Wiped before the result is looked at, so that the failing return leaves no key in this frame
    // either.
    OPENSSL_cleanse(key.data(), key.size());
    if (!recovered) co_return fail(recovered.error().what);
    // With an e2ee object the recovered secrets are adopted there, and the account records what
    // that step reports as held. Without one it records what the recovery itself yielded.
    if (auto e2ee = account->e2ee()) {
        auto held = co_await e2ee->adopt(*recovered, published);
        account->set_held(held);
    } else {
        account->set_held(recovered->held());
    }
    co_return Status{};
}

// The typed text is wiped as soon as its normalised form exists. That form is wiped here when
// nobody is signed in, and otherwise handed to apply_recovery_key, which wipes it after use. The
// user sees one fixed text for a refusal; the cause goes to the journal.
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
    // Detached, so the caller hears of success without waiting for this check.
    asio::co_spawn(co_await asio::this_coro::executor, check_recovery(core, account), asio::detached);
    co_return Status{};
}

}  // namespace drelt::core::lib
