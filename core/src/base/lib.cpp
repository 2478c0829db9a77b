// The data folder, the credential-store entries of the service "drelt" and the built-in authorities.
#include "drelt/core/base/lib.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "drelt/core/base/config.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/platform/folders.hpp"
#include "drelt/platform/random.hpp"

namespace drelt::core::lib {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::CredentialFailure;
using platform::CredentialStore;

namespace {
fs::path in_data_dir(const char* name) {
    fs::path base = data_dir();
    // An empty base must stay empty: joining a name to it would give a relative path, and files
    // would land in the current folder. The journal and read_missed both take an empty path to
    // mean that there is no place for the file.
    return base.empty() ? fs::path{} : base / name;
}
}  // namespace

fs::path data_dir() {
    fs::path base = platform::user_data_home();
    return base.empty() ? fs::path{} : base / "drelt";
}
fs::path out_dir() {
    return in_data_dir("out");
}
fs::path article_dir() {
    return in_data_dir("article");
}
fs::path store_dir() {
    return in_data_dir("mx");
}
fs::path journal_dir() {
    return in_data_dir("journal");
}
fs::path missed_file() {
    return in_data_dir("missed.json");
}

namespace {

// Reads errno, so it must be called right after the failed call, before anything else can change
// it.
std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

Result<void, std::string> write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted call wrote nothing, so it is repeated from the same offset. After a short
        // write, done moves on and the next call sends only the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error("запись"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// Writes the text to tmp and then renames it over file, so a reader finds either the old content
// or the new, never a part. Both paths must be on the same file system, since rename does not
// cross from one to another.
Result<void, std::string> replace_file(const fs::path& file, const fs::path& tmp, std::string_view text) {
    std::error_code ec;
    // The error code is ignored because a folder that could not be made shows up as a failure of
    // the open below.
    fs::create_directories(file.parent_path(), ec);
    // O_TRUNC clears what an interrupted earlier run may have left in tmp.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("открытие"));
    auto written = write_all(fd, text);
    // The data must be on disk before the rename makes it the file, or a crash could leave it empty.
    if (written && ::fsync(fd) != 0) written = fail(os_error("сброс на диск"));
    // A close can still report a write the disk did not take (NFS, a full quota).
    if (::close(fd) != 0 && written) written = fail(os_error("закрытие"));
    // Reached with the write, the flush and the close all tested. On failure the temporary file is
    // removed and the old file still holds its content.
    if (written && ::rename(tmp.c_str(), file.c_str()) != 0) written = fail(os_error("переименование"));
    if (!written) {
        fs::remove(tmp, ec);
        return written;
    }
    // The rename itself reaches the disk with the folder.
    if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return written;
}

// Unlike replace_file, this empties the existing file at once and fills it again, so a failure
// midway leaves it short. The file keeps its identity and permissions, and the parent folder must
// already exist.
Result<void, std::string> write_in_place(const fs::path& file, std::string_view text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("открытие"));
    auto written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = fail(os_error("сброс на диск"));
    // The close runs even after a failed write, so the descriptor is not leaked, but the first
    // error is the one reported.
    if (::close(fd) != 0 && written) written = fail(os_error("закрытие"));
    return written;
}

std::set<std::string> read_missed(const fs::path& file) {
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The false argument makes the parser return a discarded value for bad JSON instead of
    // throwing. A missing file, bad JSON and a non-array all read as an empty set.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::set<std::string> rooms;
    for (const auto& v : value) {
        // One element that is not a string voids the whole list, and the names gathered so far are
        // not returned.
        if (!v.is_string()) return {};
        rooms.insert(v.get<std::string>());
    }
    return rooms;
}

CredentialStore& secrets() {
    // The store is made on first use and lives until the process exits, so the returned reference
    // can be kept. Overloads that take a store let callers use another one.
    static std::unique_ptr<CredentialStore> store = platform::secret_service_store(secret_service);
    return *store;
}

SecretRead secret_get(const std::string& name) {
    return secret_get(secrets(), name);
}
SecretRead secret_get(CredentialStore& store, const std::string& name) {
    return store.read(name);
}

Result<void, CredentialFailure> secret_set(const std::string& name, const std::string& text) {
    return secret_set(secrets(), name, text);
}
Result<void, CredentialFailure> secret_set(CredentialStore& store, const std::string& name,
                                           const std::string& text) {
    return store.write(name, text);
}

void secret_delete(const std::string& name) {
    secret_delete(secrets(), name);
}
void secret_delete(CredentialStore& store, const std::string& name) {
    (void)store.remove(name);
}

Result<std::string, CredentialFailure> db_key() {
    return db_key(secrets());
}

// Returns the kept key, or makes and keeps a new one when the store has no entry.
Result<std::string, CredentialFailure> db_key(CredentialStore& store) {
    auto stored = secret_get(store, db_key_entry);
    // A failed read is not the same as a missing entry. Going on here would write a new key over
    // one that may exist, and data locked with the old key could no longer be opened.
    if (!stored) return fail(stored.error());
    if (stored->has_value()) return **stored;

    auto bytes = platform::random_bytes(32);
    if (!bytes) return fail(CredentialFailure{CredentialFailure::Kind::refused, bytes.error()});
    // 32 random bytes become a text of 64 hexadecimal digits; this text is what is stored and
    // returned.
    std::string key = hex_encode(*bytes);
    std::fill(bytes->begin(), bytes->end(), 0);
    // A passphrase that was not kept must never open a store: it would be lost with the process.
    auto kept = secret_set(store, db_key_entry, key);
    if (!kept) return fail(kept.error());
    return key;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half comes first: 0x2f gives digit 2 and then digit 15, so "2f".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

namespace {

std::string openssl_error() {
    // Takes the earliest queued error, then clears the rest so that they are not mistaken for the
    // cause of a later failure. An empty queue has no text of its own, hence the fixed message.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no certificate";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

// Splits a PEM text into single certificates and returns each as text once it has parsed. Text
// between blocks is skipped, a text with no block gives an empty list, and one bad block fails the
// whole call.
Result<std::vector<std::string>, std::string> parse_roots(const std::string& pem_text) {
    std::vector<std::string> roots;
    std::size_t pos = 0;
    static constexpr std::string_view begin = "-----BEGIN";
    static constexpr std::string_view end_marker = "-----END CERTIFICATE-----";
    while ((pos = pem_text.find(begin, pos)) != std::string::npos) {
        std::size_t end = pem_text.find(end_marker, pos);
        // A block without its end marker runs to the end of the text, so it goes to the parser and
        // is reported instead of being passed over.
        std::size_t stop = end == std::string::npos ? pem_text.size() : end + end_marker.size();
        std::string block = pem_text.substr(pos, stop - pos) + "\n";
        pos = stop;

        // The BIO reads the block's memory without copying it, so the block may be moved into the
        // list only after parsing.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
        if (!cert) return fail("сертификат центра: " + openssl_error());
        roots.push_back(std::move(block));
    }
    return roots;
}

Result<std::vector<std::string>, std::string> extra_roots() {
    auto pem = config::authorities_pem();
    if (!pem) return fail("сертификат центра: " + pem.error());
    return parse_roots(*pem);
}

// Elements that are not strings are skipped one by one, unlike in read_missed, and a value that is
// not an array gives an empty list.
std::vector<std::string> json_strings(const json& elements) {
    std::vector<std::string> out;
    if (!elements.is_array()) return out;
    for (const auto& e : elements)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::optional<std::string> json_text(const json& object, const char* key) {
    return matrix::api::opt_string(object, key);
}

}  // namespace drelt::core::lib
