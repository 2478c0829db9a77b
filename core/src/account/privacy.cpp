// Privacy choices in the account data and findability at the helper service.
#include "drelt/core/account/privacy.hpp"

#include <algorithm>

#include "drelt/core/account/contacts.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/account.hpp"

namespace drelt::core::settings {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The journal's words for each key.
const char* label_of(std::string_view key) {
    // The last return stands for "calls" without testing it: set_privacy has already turned away
    // any key but the three.
    if (key == "write") return "писать мне";
    if (key == "groups") return "звать в группы";
    return "мне звонить";
}

}  // namespace

bool is_mode(std::string_view mode) {
    return mode == "all" || mode == "contacts" || mode == "none";
}

// Every unusable value reads as "all": a document that is not an object, a missing key, a value
// that is not a string, or an unknown word. A stored "friends" therefore gives "all", not an
// error.
std::string mode_of(const json& privacy, std::string_view key) {
    if (!privacy.is_object()) return "all";
    auto it = privacy.find(std::string(key));
    if (it == privacy.end() || !it->is_string()) return "all";
    // get_ref throws on another type, so the is_string check above has to come first.
    const auto& value = it->get_ref<const std::string&>();
    return value == "contacts" || value == "none" ? value : "all";
}

// Contacts minus the blocked ones, sorted, so the same set gives the same list whatever order the
// contacts arrive in. With contacts c, a, b and b blocked the result is a, c.
std::vector<std::string> find_book(const std::vector<group::ContactRow>& contacts,
                                   const std::vector<std::string>& blocked) {
    std::vector<std::string> book;
    for (const auto& row : contacts)
        if (std::find(blocked.begin(), blocked.end(), row.user) == blocked.end()) book.push_back(row.user);
    std::sort(book.begin(), book.end());
    return book;
}

asio::awaitable<Status> set_privacy(Core& core, std::string key, std::string mode) {
    // Key and mode are checked before anything goes to the network, because both are written into
    // the account document as they are.
    if ((key != "write" && key != "groups" && key != "calls") || !is_mode(mode))
        co_return fail(std::string(unknown_choice));
    auto client = co_await core.connected_client();
    if (!client) co_return fail(std::move(client.error()));
    // Applied to the current document, so it replaces one key and leaves the other choices alone.
    // The captures are copies because the lambda is moved into another call, and key and mode are
    // still needed for the journal afterwards.
    lib::AccountChange change = [key, mode](json current) {
        if (!current.is_object()) current = json::object();
        current[key] = mode;
        return current;
    };
    // Splits a failure in two: the cause goes to the journal and the user gets the fixed text.
    lib::StoreRefusal refused = [key](const std::string& cause) {
        journal::write(true, key + " не сохранилось: " + cause);
        return std::string(privacy_not_saved);
    };
    // Stored as it stands: the run state shows no privacy choice, so nothing is kept aside for it.
    Status stored = co_await lib::change_account_json(core, privacy_kind, std::move(change),
                                                      lib::WriteMode::direct, std::move(refused));
    if (!stored) co_return stored;
    journal::write(false, std::string("кто может ") + label_of(key) + ": " + mode);
    co_return Status{};
}

asio::awaitable<Result<std::vector<std::string>, std::string>> privacy_modes(Core& core) {
    auto client = co_await core.connected_client();
    if (!client) co_return fail(std::move(client.error()));
    auto privacy = co_await group::load_account_object(**client, privacy_kind);
    if (!privacy) co_return fail(std::move(privacy.error()));
    // The caller tells the three modes apart by position alone: write, groups, calls. Changing the
    // order here would swap the choices without any error.
    co_return std::vector<std::string>{mode_of(*privacy, "write"), mode_of(*privacy, "groups"),
                                       mode_of(*privacy, "calls")};
}

asio::awaitable<Result<std::string, std::string>> set_find(Core& core, std::string mode) {
    if (!is_mode(mode)) co_return fail(std::string(unknown_choice));
    json body = json::object();
    body["find"] = mode;
    // The contact list travels only with this mode; for "all" and "none" the body holds just the
    // mode.
    if (mode == "contacts") {
        // A copy, taken before the co_await below, so a change of the state while this coroutine
        // is suspended cannot alter the list halfway.
        const auto blocked = core.state().blocked;
        auto contacts = co_await group::contacts_for_invite(core);
        // Stops before the request, so the service is not switched to "contacts" without a list.
        if (!contacts) co_return fail(std::move(contacts.error()));
        body["book"] = find_book(*contacts, blocked);
    }
    std::optional<json> send = std::move(body);
    group::QueryPairs no_query;
    auto answer =
        co_await group::service_request(core, "POST", "/contact/find", std::move(no_query), std::move(send));
    if (!answer) co_return fail(std::move(answer.error()));
    // The requested mode is only the fallback: if the answer carries a "find" string, that is what
    // gets journalled and returned.
    std::string result = mode;
    if (answer->is_object())
        if (auto it = answer->find("find"); it != answer->end() && it->is_string())
            result = it->get<std::string>();
    journal::write(false, "кто может найти меня: " + result);
    co_return result;
}

}  // namespace drelt::core::settings
