// The typed recovery key: its groups joined, applied to secret storage, and the recovery check after it.
#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/matrix/secrets/backup_version.hpp"
#include "drelt/matrix/secrets/cross_signing.hpp"
#include "drelt/matrix/secrets/recovery.hpp"
#include "drelt/platform/escape.hpp"
#include "state/e2ee_run.hpp"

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

std::string normalise_key(const std::string& typed) {
    // Split at every run of Unicode White_Space (a no-break or ideographic space pasted in too), in place:
    // the key is copied nowhere else.
    std::string out;
    out.reserve(typed.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(typed.data());
    const auto length = static_cast<std::int32_t>(typed.size());
    bool gap = false;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            gap = true;
            continue;
        }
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
    // The session the key is typed into: a sign-out while it is applied leaves the check nothing to do.
    const std::uint64_t generation = core->generation();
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
    asio::co_spawn(co_await asio::this_coro::executor, check_recovery(core, account, generation),
                   platform::report_escape);
    co_return Status{};
}

}  // namespace drelt::core::lib
