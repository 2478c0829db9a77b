// The signed-in Matrix session as the core holds it.
#include "drelt/core/state/matrix_account.hpp"

#include <nlohmann/json.hpp>

#include "drelt/core/state/core.hpp"
#include "drelt/matrix/api/account.hpp"

namespace drelt::core {

namespace asio = boost::asio;
using nlohmann::json;

MatrixAccount::~MatrixAccount() {
    // Its senders stop at their next wait; what is queued stays in the store for the next run.
    if (sending_.queue) sending_.queue->stop();
}

std::optional<std::string> MatrixAccount::access_token() const {
    auto s = client_->session();
    if (!s || s->access_token.empty()) return std::nullopt;
    return s->access_token;
}

std::string MatrixAccount::user_id() const {
    auto s = client_->session();
    return s ? s->user_id : std::string();
}

Result<RawContent, std::string> MatrixAccount::local(const std::string& type) {
    auto got = store_->state().account_data("", type);
    if (!got) return fail(matrix::store::describe(got.error()));
    return *got;
}

asio::awaitable<Result<RawContent, std::string>> MatrixAccount::fetch(const std::string& type) {
    const std::string user = user_id();
    if (user.empty()) co_return fail(std::string(not_signed_in));
    matrix::api::GetAccountData get{user, type};
    auto got = co_await client_->send(get);
    if (!got) {
        if (got.error().not_found()) co_return RawContent{};
        co_return fail(got.error().describe());
    }
    co_return RawContent{got->dump()};
}

asio::awaitable<Status> MatrixAccount::put(const std::string& type, const std::string& raw) {
    const std::string user = user_id();
    if (user.empty()) co_return fail(std::string(not_signed_in));
    json content = json::parse(raw, nullptr, false);
    if (content.is_discarded()) co_return fail(std::string("данные аккаунта не в виде JSON"));
    matrix::api::SetAccountData set{user, type, content};
    auto done = co_await client_->send(set);
    if (!done) co_return fail(done.error().describe());
    // Keep the local copy in step, so the next read does not see the older value.
    if (auto s = store_->state().put_account_data("", type, content.dump()); !s)
        co_return fail(matrix::store::describe(s.error()));
    co_return Status{};
}

}  // namespace drelt::core
