// The administrator switches at the helper service.
#include "drelt/core/account/admin.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group_service.hpp"

namespace drelt::core::settings {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The member when it is an array, else [].
json array_member(const json& answer, const char* key) {
    // An answer of the wrong shape gives an empty list and no error: {"users": {}} and a bare
    // string both end as [].
    if (!answer.is_object()) return json::array();
    auto it = answer.find(key);
    return it != answer.end() && it->is_array() ? *it : json::array();
}

// The feminine forms agree with "нейросеть" and "функция" in the journal lines that use them.
const char* switched(bool on) {
    return on ? "включена" : "выключена";
}

}  // namespace

asio::awaitable<Result<json, std::string>> drelt_users(Core& core) {
    auto answer = co_await group::service_request(core, "GET", "/admin/users");
    if (!answer) co_return fail(std::move(answer.error()));
    json users = array_member(*answer, "users");
    journal::write(false, "пользователи Дрелта: " + std::to_string(users.size()) + " в списке");
    co_return users;
}

// Returns the state the service reports, which may differ from the one asked for.
asio::awaitable<Result<bool, std::string>> drelt_ai(Core& core, std::string user, bool on) {
    std::optional<json> body = json{{"user", std::move(user)}, {"on", on}};
    group::QueryPairs no_query;
    auto answer =
        co_await group::service_request(core, "POST", "/admin/ai", std::move(no_query), std::move(body));
    if (!answer) co_return fail(std::move(answer.error()));
    // The requested value stands unless the answer has a boolean "ai": with `on` true and {"ai":
    // false}, both the result and the journal line say off.
    bool now = on;
    if (answer->is_object())
        if (auto it = answer->find("ai"); it != answer->end() && it->is_boolean()) now = it->get<bool>();
    journal::write(false, std::string("пользователи Дрелта: нейросеть ") + switched(now));
    co_return now;
}

// Returns the list of features from the answer, empty when there is none. The journal line names
// the requested state, as the answer is not searched for this one feature.
asio::awaitable<Result<json, std::string>> drelt_feature(Core& core, std::string user, std::string feature,
                                                         bool on) {
    // `feature` is copied and not moved, because the journal line still needs it after the
    // request.
    std::optional<json> body = json{{"user", std::move(user)}, {"feature", feature}, {"on", on}};
    group::QueryPairs no_query;
    auto answer =
        co_await group::service_request(core, "POST", "/admin/feature", std::move(no_query), std::move(body));
    if (!answer) co_return fail(std::move(answer.error()));
    journal::write(false, "пользователи Дрелта: функция " + feature + " " + switched(on));
    co_return array_member(*answer, "features");
}

}  // namespace drelt::core::settings
