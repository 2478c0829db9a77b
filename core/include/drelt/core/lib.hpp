#pragma once
// The data folder, the credential-store entries, the built-in authorities and the program's account data.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/client.hpp"
#include "drelt/platform/credential_store.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::lib {

// The data folder: $XDG_DATA_HOME/drelt, else ~/.local/share/drelt. Empty when the user has no
// absolute home folder at all; every path below is then empty too and nothing is written.
std::filesystem::path data_dir();
std::filesystem::path out_dir();      // "out": prepared copies of attachments
std::filesystem::path article_dir();  // "article": article drafts
std::filesystem::path store_dir();    // "mx": the encrypted Matrix stores
std::filesystem::path journal_dir();  // "journal"
std::filesystem::path missed_file();  // "missed.json"

// Writes the text to `tmp`, flushes it to disk and renames it over `file` (the folder is made when
// missing), so the file is always whole: the old text or the new. Fails with the step and the system's
// error text; a failed write leaves no temporary file behind.
Result<void, std::string> replace_file(const std::filesystem::path& file, const std::filesystem::path& tmp,
                                       std::string_view text);

// Writes the text over the file where it stands (truncated first, no temporary name). Succeeds only when
// every byte, the flush and the close did; fails with the step and the system's error text.
Result<void, std::string> write_in_place(const std::filesystem::path& file, std::string_view text);

// The missed-call set from missed.json: empty unless the file holds a JSON array of strings.
std::set<std::string> read_missed(const std::filesystem::path& file);

inline constexpr const char* secret_service = "drelt";
inline constexpr const char* db_key_entry = "db-key";
inline constexpr const char* session_entry = "session";

// The process's credential store (the Secret Service, service "drelt").
platform::CredentialStore& secrets();

using SecretRead = Result<std::optional<std::string>, platform::CredentialFailure>;
SecretRead secret_get(const std::string& name);
SecretRead secret_get(platform::CredentialStore& store, const std::string& name);
Result<void, platform::CredentialFailure> secret_set(const std::string& name, const std::string& text);
Result<void, platform::CredentialFailure> secret_set(platform::CredentialStore& store,
                                                     const std::string& name, const std::string& text);
// Swallows every error, a missing entry included.
void secret_delete(const std::string& name);
void secret_delete(platform::CredentialStore& store, const std::string& name);

// The passphrase of the Matrix stores, made on first need. Never answers a passphrase that was not kept.
Result<std::string, platform::CredentialFailure> db_key();
Result<std::string, platform::CredentialFailure> db_key(platform::CredentialStore& store);

std::string hex_encode(std::span<const std::uint8_t> bytes);

// The built-in authorities, each checked to parse as one X.509 certificate and handed back as PEM;
// fails with "сертификат центра: " and the parser's error.
Result<std::vector<std::string>, std::string> extra_roots();
Result<std::vector<std::string>, std::string> parse_roots(const std::string& pem_text);

// The string elements of a JSON array, in order, duplicates kept; empty for anything else.
std::vector<std::string> json_strings(const nlohmann::json& elements);
// The member `key` of an object when it is a string; none for a missing member, another type or a non-object.
std::optional<std::string> json_text(const nlohmann::json& object, const char* key);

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
