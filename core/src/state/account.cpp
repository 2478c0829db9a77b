// The program's account data: reads that prefer this computer's own recent writes, and writes under the
// program's prefix, one writer per kind at a time.
#include "drelt/core/state/account.hpp"

#include <chrono>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/types.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

inline constexpr const char* server_refused = "Сервер не принял правку";

// A recent write lasts until the local copy equals it or 10 s have passed.
constexpr std::chrono::seconds recent_write_life{10};

// Callers hold account_writer(type) while this runs. In shown mode the value enters the recent
// writes and the snapshot before the request goes out, so the user sees it at once and
// read_account_json prefers it to an older copy.
asio::awaitable<Status> store(Core& core, Client& client, const std::string& type, json value,
                              WriteMode mode, const StoreRefusal& refused) {
    const std::string raw = value.dump();
    if (mode == WriteMode::shown) {
        {
            // The block ends the lock before the co_await below: a std::mutex must not stay locked
            // while a coroutine is suspended.
            auto& recent = core.recent_writes();
            std::lock_guard lk(recent.m);
            recent.by_type[type] = Core::RecentWrite{value, core.monotonic_now()};
        }
        core.apply_account_data(type, value);
    }
    Status put = co_await client.account_data().put(type, raw);
    if (put) co_return Status{};

    // With the entry gone, read_account_json returns what it reads instead of the value that was
    // not stored.
    if (mode == WriteMode::shown) {
        auto& recent = core.recent_writes();
        std::lock_guard lk(recent.m);
        recent.by_type.erase(type);
    }
    // A caller's own refused builds the whole error text. An empty one gives the general text, and
    // the cause goes to the journal.
    if (refused) co_return fail(refused(put.error()));
    journal::write(true, "сервер не принял " + type + ": " + put.error());
    co_return fail(std::string(server_refused));
}

}  // namespace

asio::awaitable<json> read_account_json(Core& core, Client& client, const std::string& type) {
    auto read = co_await types::account_data_of_kind(client, type, false);
    // A failed read and absent data both become null here, so a recent write can still answer for
    // them.
    json value = read && read->has_value() ? std::move(**read) : json(nullptr);

    auto& recent = core.recent_writes();
    std::lock_guard lk(recent.m);
    auto it = recent.by_type.find(type);
    if (it == recent.by_type.end()) co_return value;
    // The cast drops fractions: 9.9 s counts as 9 and the recent write still wins, while at 10 s
    // it is erased and the value just read is returned.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(core.monotonic_now() - it->second.at);
    if (it->second.value == value || elapsed >= recent_write_life) {
        recent.by_type.erase(it);
        co_return value;
    }
    co_return it->second.value;
}

asio::awaitable<Status> write_account_json(Core& core, const std::string& type, json value) {
    auto client = co_await core.client();
    if (!client) co_return fail(client.error());
    auto writer = co_await core.account_writer(type).lock();
    co_return co_await store(core, **client, type, std::move(value), WriteMode::shown, {});
}

// Takes no writer lock itself. The caller must already hold account_writer(type), or two writes of
// one kind can overlap.
asio::awaitable<Status> write_account_json_held(Core& core, Client& client, const std::string& type, json value) {
    co_return co_await store(core, client, type, std::move(value), WriteMode::shown, {});
}

asio::awaitable<Status> change_account_json(Core& core, const std::string& type, AccountChange change,
                                            WriteMode mode, StoreRefusal refused) {
    auto client = co_await core.client();
    if (!client) co_return fail(client.error());
    // Held from the read to the end of the write, so a change made meanwhile on this computer is never lost.
    auto writer = co_await core.account_writer(type).lock();
    auto current = co_await types::account_data_of_kind(**client, type, true);
    // A failed read ends here, so change gets null only when the account has no such data, and an
    // unread value is not overwritten.
    if (!current) co_return fail(group::account_read_error(type, current.error()));
    json next = change(current->has_value() ? std::move(**current) : json(nullptr));
    co_return co_await store(core, **client, type, std::move(next), mode, refused);
}

asio::awaitable<Status> save_folders(Core& core, json value) {
    // The order matters: contains comes before each value[...], which on a non-const json would
    // insert a missing key.
    if (!value.is_object() || !value.contains("folders") || !value["folders"].is_array() ||
        !value.contains("rooms") || !value["rooms"].is_object())
        co_return fail(std::string("папки не в том виде"));
    co_return co_await write_account_json(core, "ru.dastrin.drelt.folders", std::move(value));
}

asio::awaitable<Status> save_archive(Core& core, std::vector<std::string> rooms) {
    // Two rooms give {"rooms":["!a","!b"]}, the form apply_account_data reads back. No rooms give
    // an empty array.
    json value = json::object();
    value["rooms"] = std::move(rooms);
    co_return co_await write_account_json(core, "ru.dastrin.drelt.archive", std::move(value));
}

}  // namespace drelt::core::lib

namespace drelt::core::group {

std::string account_read_error(std::string_view type, std::string_view cause) {
    journal::write(true, std::string(type) + " не прочиталось: " + std::string(cause));
    return read_later;
}

}  // namespace drelt::core::group
