// The computer's preferences: prefs.json in the data folder, one JSON object the page reads at load and
// changes one key at a time.
#include "bodies/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "drelt/core/base/lib.hpp"
#include "base/panic.hpp"

namespace drelt::app::settings {

namespace fs = std::filesystem;

namespace {

// Two writers inside the process would each rewrite the file from their own read.
std::mutex& file_mutex() {
    // The mutex is not recursive. `read_prefs` therefore takes no lock itself and `write_prefs`
    // can call it while holding this one; calling `read_pref` from there would deadlock.
    static std::mutex m;
    return m;
}

// Writes the bytes and flushes them to the disk; the system's error text on failure.
std::optional<std::string> write_synced(const fs::path& file, const std::string& bytes) {
    // O_TRUNC discards what an interrupted write may have left under this name, and O_NOFOLLOW
    // makes the open fail if the name is a symbolic link. Mode 0600 applies only when the file is
    // created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    std::string_view rest = bytes;
    // A single write may take only part of the data: if 4096 of 10000 bytes go out, the loop
    // continues with the remaining 5904. An interrupted call is simply repeated.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error number is saved first because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::string(std::strerror(e));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

}  // namespace

bool known_pref(std::string_view key) {
    return std::find(pref_keys.begin(), pref_keys.end(), key) != pref_keys.end();
}

fs::path prefs_file() {
    const auto dir = core::lib::data_dir();
    // The empty path is passed on as it is; joining it would give a relative "prefs.json" in the
    // current working directory.
    return dir.empty() ? dir : dir / "prefs.json";
}

nlohmann::ordered_json read_prefs(const fs::path& file) {
    if (file.empty()) return nlohmann::ordered_json::object();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return nlohmann::ordered_json::object();
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // The error flag has to be read before the stream is closed. After a read error the partial
    // text is dropped, not parsed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return nlohmann::ordered_json::object();
    // The last argument turns exceptions off, so bad text comes back as a discarded value that the
    // next line tests.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::ordered_json::object();
    return value;
}

nlohmann::json read_pref(std::string_view key) {
    std::lock_guard lk(file_mutex());
    const auto all = read_prefs(prefs_file());
    auto it = all.find(key);
    return it == all.end() ? nlohmann::json() : nlohmann::json(*it);
}

Status write_prefs(const fs::path& file, const std::string& key, const nlohmann::json& value) {
    // Unknown keys are refused before the lock and before any file work.
    if (!known_pref(key)) return fail(std::string("неизвестная настройка"));
    std::lock_guard lk(file_mutex());
    // A plain json object keeps the keys of every level in ascending byte order.
    nlohmann::json all = nlohmann::json(read_prefs(file));
    if (value.is_null())
        all.erase(key);
    else
        all[key] = value;
    std::optional<std::string> failure;
    if (file.empty()) {
        // This takes the common failure path below, so it is journalled and answered like a disk
        // error.
        failure = "нет папки данных";
    } else {
        std::error_code ec;
        // The result is not checked here: if the folder could not be made, opening the temporary
        // file fails and reports it.
        fs::create_directories(file.parent_path(), ec);
        fs::path temp = file;
        // "prefs.json" becomes "prefs.tmp" in the same folder, so the rename stays within one file
        // system. The name is fixed, and the mutex keeps two writers from sharing it.
        temp.replace_extension(".tmp");
        // With the replace handler, invalid UTF-8 in a string becomes the replacement character;
        // the default handler would throw from `dump`.
        failure =
            write_synced(temp, all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        if (!failure) {
            // The rename comes only after the bytes were written and flushed, so a reader finds
            // either the whole old file or the whole new one.
            fs::rename(temp, file, ec);
            if (ec) failure = ec.message();
        }
    }
    if (failure) {
        journal_write(true, "настройки компьютера не записались: " + *failure);
        return fail(std::string("Не сохранилось на диске."));
    }
    journal_write(false, "настройка компьютера «" + key + "» сохранена");
    return Status{};
}

Answer read_prefs_command(Call&) {
    std::lock_guard lk(file_mutex());
    return reply(read_prefs(prefs_file()));
}

Answer write_prefs_command(Call& call) {
    auto written = write_prefs(prefs_file(), call.arg<std::string>("key"), call.arg<nlohmann::json>("value"));
    if (!written) return fail(written.error());
    return null_reply();
}

}  // namespace drelt::app::settings
