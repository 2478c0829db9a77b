#pragma once
// The program's account data: reads that prefer this computer's own recent writes (Core::recent_writes),
// writes under the program's prefix with one writer per kind at a time, and the folders and archive
// commands that write them.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/state/client.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::lib {

// The program's account data of a kind, preferring this computer's own recent write; null when absent
// or unreadable. Never fails.
boost::asio::awaitable<nlohmann::json> read_account_json(Core& core, Client& client, const std::string& type);
// Writes under the program's prefix, shows the value in the run state at once. Fails with
// "ещё не вошли" or "Сервер не принял правку".
boost::asio::awaitable<Status> write_account_json(Core& core, const std::string& type, nlohmann::json value);
// The same write for a caller that holds core.account_writer(type) itself, around a read-change-write
// that may end without writing.
boost::asio::awaitable<Status> write_account_json_held(Core& core, Client& client, const std::string& type,
                                                       nlohmann::json value);
// Read-modify-write of one kind: reads the server's copy (phone form as fallback; null when absent),
// applies the change and writes the result, with no other writer of that kind in between. A read
// failure answers "Не прочиталось — попробуй позже." and writes nothing.
// shown: the result is written as by write_account_json (run state, recent write); direct: only stored.
// Inside a coroutine, name a capturing lambda before passing it here: GCC 12 destroys a capturing lambda
// temporary of a co_await expression twice.
// A read failure is journalled as "{type} не прочиталось: {cause}". The change runs only after a good read,
// and a write always follows it.
using AccountChange = std::function<nlohmann::json(nlohmann::json current)>;
enum class WriteMode { shown, direct };
// The user's sentence for a write the homeserver refused, given its cause; it journals what it needs.
// Without one: the error line "сервер не принял {type}: {cause}" and "Сервер не принял правку".
using StoreRefusal = std::function<std::string(const std::string& cause)>;
boost::asio::awaitable<Status> change_account_json(Core& core, const std::string& type, AccountChange change,
                                                   WriteMode mode = WriteMode::shown, StoreRefusal refused = {});

// Commands `save_folders` {json} and `save_archive` {rooms}.
boost::asio::awaitable<Status> save_folders(Core& core, nlohmann::json json);
boost::asio::awaitable<Status> save_archive(Core& core, std::vector<std::string> rooms);

}  // namespace drelt::core::lib

namespace drelt::core::group {

inline constexpr const char* read_later = "Не прочиталось — попробуй позже.";
// Journals "type не прочиталось: cause" and answers "Не прочиталось — попробуй позже.".
std::string account_read_error(std::string_view type, std::string_view cause);

}  // namespace drelt::core::group
