// The contact card at the helper service and what each peer may see of it. The core adds nothing:
// it sends what the page gives and hands the answers back.
#include "drelt/core/account/contacts.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_service.hpp"

namespace drelt::core::settings {

namespace asio = boost::asio;
using nlohmann::json;

// Passes contact card requests to the helper service: the user's own card, a peer's card, and the
// choice of fields a peer may see. Answers and errors come back as the service call gives them,
// except that the visible fields are turned into a list of strings. The journal gets only the fact
// of an action or a count, not the card's contents.
asio::awaitable<Result<json, std::string>> contact_me(Core& core) {
    co_return co_await group::service_request(core, "GET", "/contact/me");
}

asio::awaitable<Result<json, std::string>> contact_save(Core& core, std::string phone, std::string about,
                                                        std::string tg) {
    std::optional<json> card =
        json{{"phone", std::move(phone)}, {"about", std::move(about)}, {"tg", std::move(tg)}};
    group::QueryPairs no_query;
    auto saved =
        co_await group::service_request(core, "PUT", "/contact/me", std::move(no_query), std::move(card));
    // Only a successful save is noted; on failure the error goes back to the caller unrecorded
    // here.
    if (saved) journal::write(false, "телефон, Telegram и «о себе» сохранены");
    co_return saved;
}

asio::awaitable<Result<json, std::string>> contact_of(Core& core, std::string user) {
    group::QueryPairs query{{"user", std::move(user)}};
    auto card = co_await group::service_request(core, "GET", "/contact/of", std::move(query));
    if (card) journal::write(false, "карточка собеседника пришла");
    co_return card;
}

// Without `fields` this asks what the peer sees; with them it sets that. An empty list is still a
// write, so it differs from no list at all.
asio::awaitable<Result<std::vector<std::string>, std::string>> contact_show(
    Core& core, std::string user, std::optional<std::vector<std::string>> fields) {
    // A placeholder, replaced in both branches below.
    Result<json, std::string> answer = fail(std::string());
    if (!fields) {
        group::QueryPairs query{{"user", std::move(user)}};
        answer = co_await group::service_request(core, "GET", "/contact/show", std::move(query));
    } else {
        // The count is taken before the list is moved into the body.
        journal::write(false, "что видит собеседник: полей " + std::to_string(fields->size()));
        std::optional<json> body = json{{"fields", std::move(*fields)}, {"user", std::move(user)}};
        group::QueryPairs no_query;
        answer = co_await group::service_request(core, "POST", "/contact/show", std::move(no_query),
                                                 std::move(body));
    }
    if (!answer) co_return fail(std::move(answer.error()));
    // Checked first because the non-const operator[] below would insert a null for an absent key
    // and throw on an array or a string.
    if (!answer->is_object() || !answer->contains("fields")) co_return std::vector<std::string>{};
    co_return lib::json_strings((*answer)["fields"]);
}

}  // namespace drelt::core::settings
