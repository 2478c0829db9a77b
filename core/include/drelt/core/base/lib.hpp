#pragma once
// The data folder, the credential-store entries, the built-in authorities and small JSON readers. The
// program's account data is state/account.hpp.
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

#include "drelt/platform/credential_store.hpp"
#include "drelt/platform/result.hpp"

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

}  // namespace drelt::core::lib
