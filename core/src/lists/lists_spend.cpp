// The expenses view's data from the helper service's account sections.
#include "drelt/core/lists/spend.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group_service.hpp"

namespace drelt::core::lists {

using nlohmann::json;

namespace {

// Fetches the account sections from the helper service and reshapes two of them into the JSON the
// expenses view reads. spend awaits the request and passes the answer to spend_view, which reaches
// each section's data through section_data. A missing or wrongly shaped section becomes an empty
// value, so only a failed request ends in an error.
const json* section_data(const json& answer, const char* name) {
    if (!answer.is_object()) return nullptr;
    auto sections = answer.find("sections");
    if (sections == answer.end() || !sections->is_object()) return nullptr;
    auto entry = sections->find(name);
    if (entry == sections->end() || !entry->is_object()) return nullptr;
    auto data = entry->find("data");
    return data == entry->end() ? nullptr : &*data;
}

}  // namespace

SpendView spend_view(const json& answer) {
    SpendView out;
    json p = json::array();
    if (const json* archive = section_data(answer, "archive"); archive && archive->is_object())
        if (auto it = archive->find("p"); it != archive->end() && it->is_array()) p = *it;
    json cats = json::object();
    if (const json* data = section_data(answer, "cats"); data && data->is_object()) {
        out.categories = data->size();
        if (!data->empty()) cats = *data;
    }
    // Counted before the next statement moves p into the view, which would leave it null with size
    // 0.
    out.purchases = p.size();
    out.view = json{{"cats", std::move(cats)}, {"p", std::move(p)}};
    return out;
}

boost::asio::awaitable<Result<json, std::string>> spend(Core& core) {
    group::QueryPairs since{{"since", "0"}};
    auto answer = co_await group::service_request(core, "GET", "/account", std::move(since));
    if (!answer) {
        // The detailed error goes to the journal only; the caller gets the fixed spend_failed
        // text.
        journal::write(true, "расходы: " + answer.error());
        co_return fail(std::string(spend_failed));
    }
    SpendView got = spend_view(*answer);
    journal::write(false, "расходы: покупок в истории " + std::to_string(got.purchases) + ", категорий " +
                              std::to_string(got.categories));
    co_return std::move(got.view);
}

}  // namespace drelt::core::lists
