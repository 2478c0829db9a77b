// The self-update of the shell. The check thread blocks on one manifest request at a time; `update_now` runs
// as a task on the run time, unpacks on the blocking pool and renames on its own thread.
#include "shell/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "drelt/core/base/config.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "base/app.hpp"
#include "base/runtime.hpp"
#include "files/main_media.hpp"
#include "panel/call.hpp"

// A detached thread asks for the release manifest at intervals, and the shared `Releases` keeps
// the last version found until a command asks for it. `update_now` then takes that manifest
// through a chain where each step needs the one before: download and digest check, unpack beside
// the program, swap by renames, record, start of the new program, exit. The swap keeps the old
// entries as NAME.old, so `roll_back` can undo it as long as the unpack folder still stands. A
// JSON record in the program folder carries the updater's own names from one run to the next. The
// next start reads it to clear the leftovers, and the next install reads it to tell its own
// entries from others.
extern char** environ;

namespace drelt::app::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = matrix::http;

namespace {

// Made inside the program folder, not in the data folder: the swap is done by renames, and a
// rename cannot cross file systems.
constexpr const char* kUnpack = ".drelt-update";
// What the updater put into the program folder and what it set aside there; nothing else is its to remove.
constexpr const char* kRecord = ".drelt-update.json";
// The archive has to hold this folder at its top with the program in it, Drelt/drelt; `update_now`
// turns down an unpacked archive without that file.
constexpr const char* kRelease = "Drelt";
constexpr const char* kProgram = "drelt";
constexpr const char* kDownload = "update.zip";
const std::string kBadPath = "Неверный путь к файлу обновления.";
const std::string kNotUnpacked = "Архив не распаковался.";
const std::string kShared = "В папке программы лежат и чужие файлы — поставь новую версию сам.";

void info_line(const std::string& text) {
    core::journal::write(false, text);
}
void error_line(const std::string& text) {
    core::journal::write(true, text);
}

// One flag for the whole process, set while an install runs. `update_now` takes it with an
// exchange, and every way out after that has to clear it, or later updates would be refused until
// a restart.
std::atomic<bool>& running() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Empty until `set_blocking` fills it; `update_now` takes an empty executor as a sign to use the
// picture pool.
asio::any_io_executor& blocking_executor() {
    static asio::any_io_executor ex;
    return ex;
}

// Removes a folder with its content or a file; errors ignored.
void remove_any(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Gives an empty string for input that is all white space. `digest_matches` needs it for digests
// that come with a line break or spaces around them.
std::string trim_ascii(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// SHA-256 of a file read in parts, as lowercase hex; nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // bytes hashed are those of the file itself.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buf(1 << 16);
    // A read of 0 is the end of the file and stops the loop with `ok` still true. A negative
    // result clears `ok`, so a half-read file never yields a digest.
    for (ssize_t n; ok && (n = ::read(fd, buf.data(), buf.size())) != 0;) {
        if (n < 0) ok = false;
        else ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return core::lib::hex_encode(std::span<const std::uint8_t>(md, len));
}

bool flush_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    // The close stands first in the condition so that it runs even after a failed fsync; the other
    // way round the descriptor would leak.
    return ::close(fd) == 0 && ok;
}

// The archive downloaded into `file` and checked against the digest.
asio::awaitable<Status> download(const std::string& url, const fs::path& file, const std::string& digest) {
    http::HttpSettings settings;
    settings.trust = http::TlsTrust::system_and();
    settings.connect_timeout = std::chrono::seconds(20);
    // Half an hour for the whole archive, against 20 seconds for the connection alone.
    settings.request_timeout = std::chrono::seconds(1800);
    settings.https_only = true;
    auto client = http::HttpClient::create(co_await asio::this_coro::executor, std::move(settings));
    if (!client) co_return fail(client.error().describe());
    std::error_code ec;
    // A file left from an earlier try goes first; otherwise the regular-file test below could pass
    // on old content when this answer brings no body.
    fs::remove(file, ec);
    http::HttpRequest request;
    request.url = url;
    request.download_file = file;
    auto answer = co_await (*client)->perform(std::move(request));
    if (!answer) co_return fail(answer.error().describe());
    // Only the error statuses end here. Any other answer still has to pass the digest comparison,
    // so a wrong page with a good status is dropped there.
    if (answer->status >= 400 && answer->status <= 599) {
        fs::remove(file, ec);
        co_return fail("HTTP status " + std::to_string(answer->status));
    }
    if (!fs::is_regular_file(file, ec)) co_return fail(std::string("the answer had no body"));
    if (!flush_file(file)) co_return fail("update.zip: " + std::generic_category().message(errno));
    // The digest is taken from the file on disk, not from the stream, so it covers what the
    // unpacking will read. A mismatch removes the file.
    const auto computed = file_sha256(file);
    if (!computed || !digest_matches(*computed, digest)) {
        fs::remove(file, ec);
        co_return fail(std::string("Архив пришёл с ошибкой — попробуй обновить ещё раз."));
    }
    info_line("обновление: скачано " + std::to_string(fs::file_size(file, ec) / 1024) + " КБ, sha256 сошёлся");
    co_return Status{};
}

// An archive entry's name that stays inside the folder: relative, no "..", not empty once normalised.
bool stays_inside(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    const fs::path p(name);
    // Compared part by part, not as text: "lib/a..b" passes, while "lib/../x" is refused even
    // though it would end up inside.
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// A symbolic link's target resolved from the link's own folder stays inside the unpack folder.
bool link_stays_inside(std::string_view entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Worked out on the text alone, without touching the disk. For the entry "Drelt/lib/a", the
    // target "../../x" gives "x" and passes, while "../../../x" gives "../x", whose first part is
    // ".." and fails.
    const fs::path joined = (fs::path(entry).parent_path() / fs::path(target)).lexically_normal();
    const auto first = joined.begin();
    return first == joined.end() || *first != "..";
}

// Owns the libarchive reader and frees it on every return path. The pointer from `open_archive` is
// borrowed from it and must not outlive it.
struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

Result<archive*, std::string> open_archive(ReadArchive& r, const fs::path& file) {
    // The compression and the format are recognised from the content, so the file name plays no
    // part.
    archive_read_support_filter_all(r.a);
    archive_read_support_format_all(r.a);
    if (archive_read_open_filename(r.a, file.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(std::string(archive_error_string(r.a) ? archive_error_string(r.a) : "cannot open"));
    return r.a;
}

// Every entry's name, link and type checked before anything is written.
Status check_entries(const fs::path& file) {
    // A pass of its own over the headers. The reader only moves forward, so `extract` opens the
    // file again.
    ReadArchive r;
    auto a = open_archive(r, file);
    if (!a) return fail(a.error());
    archive_entry* e = nullptr;
    for (int rc; (rc = archive_read_next_header(*a, &e)) != ARCHIVE_EOF;) {
        // libarchive's codes grow more negative with severity: a warning lets the entry through,
        // anything worse ends the check.
        if (rc < ARCHIVE_WARN) return fail(std::string(archive_error_string(*a) ? archive_error_string(*a) : "bad entry"));
        const char* name = archive_entry_pathname(e);
        if (!name || !stays_inside(name)) return fail("entry outside the folder: " + std::string(name ? name : ""));
        const auto type = archive_entry_filetype(e);
        // Hard links are tested before the type because their target is a path from the archive's
        // root, unlike a symbolic link's, which counts from the link's own folder. Hence
        // `stays_inside` here and `link_stays_inside` below.
        if (const char* hard = archive_entry_hardlink(e)) {
            if (!stays_inside(hard)) return fail("hard link outside the folder: " + std::string(name));
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target || !link_stays_inside(name, target))
                return fail("link leaving the folder: " + std::string(name));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail("not a file, folder or link: " + std::string(name));
        }
    }
    return {};
}

Status extract(const fs::path& file, const fs::path& folder) {
    // Relies on `check_entries` having accepted the same file. A failure midway leaves what was
    // already written; the caller removes the folder.
    ReadArchive r;
    auto a = open_archive(r, file);
    if (!a) return fail(a.error());
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
    // Names were checked to be relative; each is put under the folder here, so absolute names are ours.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* e = nullptr;
    for (int rc; (rc = archive_read_next_header(*a, &e)) != ARCHIVE_EOF;) {
        if (rc < ARCHIVE_WARN) return fail(std::string(archive_error_string(*a)));
        archive_entry_set_pathname(e, (folder / archive_entry_pathname(e)).c_str());
        // A hard link's target must get the same folder prefix as the names, or it would be looked
        // up from the working directory. Symbolic link targets stay as they are, relative to the
        // link.
        if (const char* hard = archive_entry_hardlink(e)) archive_entry_set_hardlink(e, (folder / hard).c_str());
        // No set-user or set-group bits from a download, and nothing anyone else may write.
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        if (archive_write_header(out.get(), e) < ARCHIVE_WARN) return fail(std::string(archive_error_string(out.get())));
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Each block comes with its offset, so holes in a sparse file keep their place.
        for (int d; (d = archive_read_data_block(*a, &buf, &size, &offset)) != ARCHIVE_EOF;) {
            if (d < ARCHIVE_WARN) return fail(std::string(archive_error_string(*a)));
            if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                return fail(std::string(archive_error_string(out.get())));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(std::string(archive_error_string(out.get())));
    }
    // libarchive holds back some folder times and permissions until the close, so an error here is
    // still a failed unpack.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(std::string(archive_error_string(out.get())));
    return {};
}

// Names only, sorted so that the swap runs in the same order each time. On an error `ec` is set
// and the list may be cut short.
std::vector<std::string> sorted_entries(const fs::path& folder, std::error_code& ec) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symbolic link counts as present and gets set aside
    // like a file. A path that cannot be examined counts as absent.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A name of the program folder's own: no folder part, neither "." nor "..".
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Gives an empty list for a missing key or a value of the wrong type. Names with a folder part are
// dropped, because they later become paths to delete: "../x" would lead out of the program folder.
std::vector<std::string> names_at(const nlohmann::json& record, const char* key) {
    std::vector<std::string> out;
    const auto it = record.is_object() ? record.find(key) : record.end();
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& name : *it)
        if (name.is_string() && plain_name(name.get<std::string>())) out.push_back(name.get<std::string>());
    return out;
}

struct Record {
    std::vector<std::string> installed;  // the entries installs moved in
    std::vector<std::string> set_aside;  // what the last install renamed to NAME.old, until the next start
};

// The program folder's record; empty when there is none or it does not read.
Record read_record(const fs::path& program_folder) {
    Record r;
    std::ifstream in(program_folder / kRecord, std::ios::binary);
    if (!in) return r;
    // Parsing without exceptions: broken text gives a discarded value, which is no object, so both
    // lists come out empty.
    const auto record = nlohmann::json::parse(in, nullptr, false);
    r.installed = names_at(record, "installed");
    r.set_aside = names_at(record, "set_aside");
    return r;
}

Status write_record(const fs::path& program_folder, const Record& r) {
    const fs::path file = program_folder / kRecord;
    // Written beside the record and then renamed over it, so a reader finds the old record or the
    // new one, not half of one. `foreign_entry` passes over this name too, as it begins with the
    // record's.
    const fs::path tmp = program_folder / (std::string(kRecord) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // Gives for example {"installed":["drelt","lib"],"set_aside":["drelt"]}; the names in
        // `set_aside` stand without their ".old".
        out << nlohmann::json{{"installed", r.installed}, {"set_aside", r.set_aside}}.dump();
        if (!out.flush()) return fail(std::string("the record does not write"));
    }
    return rename_entry(tmp, file);
}

// The updater's entries after a swap: the release's, and those of earlier installs still in the folder.
std::vector<std::string> installed_names(const Swap& swap, const Record& before, const fs::path& program) {
    // Earlier names have to stay on record. If a past install brought "extra" and this release has
    // none, dropping it would make `foreign_entry` see "extra" as someone else's next time and
    // refuse the update.
    std::set<std::string> names(swap.moved_in.begin(), swap.moved_in.end());
    for (const auto& name : before.installed)
        if (exists_no_follow(program / name)) names.insert(name);
    return {names.begin(), names.end()};
}

// The entry of the program folder that no install of the updater put there, if any: the folder is then
// shared with other programs (~/.local/bin), and an install would set aside and remove what is theirs.
std::optional<std::string> foreign_entry(const fs::path& release, const fs::path& program,
                                         const Record& record) {
    std::error_code ec;
    // The release's names count as own even without a record, so a first update over a hand-made
    // install can pass. With a release of "drelt" and "lib", a folder holding "drelt", "lib" and
    // "lib.old" passes, while one more entry "tool" is returned.
    std::set<std::string> own(record.installed.begin(), record.installed.end());
    for (const auto& name : sorted_entries(release, ec)) own.insert(name);
    for (const auto& name : sorted_entries(program, ec)) {
        if (name == kUnpack || name.starts_with(kRecord) || own.contains(name)) continue;
        // Four is the length of ".old": "lib.old" is tested as "lib".
        if (name.ends_with(".old") && own.contains(name.substr(0, name.size() - 4))) continue;
        return name;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<Result<std::optional<UpdateManifest>, std::string>>> check_task() {
    co_return co_await core::update::check_update(core::update::repo(), core::config::version());
}

asio::awaitable<Status> unpack_task(fs::path archive_file, fs::path folder) {
    co_return unpack(archive_file, folder);
}

Status finish(const std::string& version, Status outcome) {
    // Every failure after the flag is taken and the program file is known leaves through here: the
    // flag is cleared, the cause journaled, and the outcome handed back for the `co_return`.
    running().store(false);
    if (!outcome) error_line("обновление: не поставилось — " + outcome.error());
    (void)version;
    return outcome;
}

}  // namespace

// --- the kept release ----------------------------------------------------------------------------------

void Releases::on_new_version(UpdateManifest manifest, const Emit& emit) {
    {
        std::lock_guard lock(mutex_);
        // The loop finds the same release at each check; returning here keeps the journal line and
        // the event to one for each change of version.
        if (kept_ && kept_->version == manifest.version) return;
        kept_ = manifest;
    }
    info_line("обновление: есть версия " + manifest.version);
    // Emitted after the lock is released, so a receiver may call `newer` or `info` without a
    // deadlock.
    if (emit) emit("update", nlohmann::json(manifest.version).dump());
}

// Hands out a copy, so an install goes on with the manifest it began with even if a check replaces
// the kept one meanwhile.
std::optional<UpdateManifest> Releases::newer() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

std::optional<std::string> Releases::info() const {
    std::lock_guard lock(mutex_);
    if (!kept_) return std::nullopt;
    return kept_->version;
}

Releases& releases() {
    static Releases r;
    return r;
}

// --- the check loop --------------------------------------------------------------------------------------

void check_loop(const LoopDeps& deps, std::optional<int> rounds) {
    // With `rounds` empty the loop runs without end. With 2 it waits `first_check`, checks, waits
    // `check_period`, checks and returns without a last wait.
    deps.sleep(first_check);
    bool failed = false;
    for (int done = 0;;) {
        auto checked = deps.check();
        if (!checked) {
            // Only the first failure in a row is journaled, and the first success after it once; a
            // long time offline thus leaves two lines.
            if (!failed) error_line("обновление: не узнали о новой версии — " + checked.error());
            failed = true;
        } else {
            if (failed) info_line("обновление: сервер снова отвечает");
            failed = false;
            if (*checked) deps.on_new(std::move(**checked));
        }
        if (rounds && ++done >= *rounds) return;
        deps.sleep(check_period);
    }
}

void start(Emit emit, Runtime& runtime, const fs::path& program_folder) {
    // Done before the thread starts, and so before any check of this run can offer an update.
    if (!program_folder.empty()) remove_remnants(program_folder);
    LoopDeps deps;
    deps.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    // Runs on the check thread, which waits in `get()` while the coroutine works on the run time.
    // `get()` also rethrows what the task threw; the catch turns that into a failed check, since
    // an exception leaving the thread would end the process.
    deps.check = [ex = runtime.executor()]() -> Result<std::optional<UpdateManifest>, std::string> {
        try {
            using Checked = Result<std::optional<UpdateManifest>, std::string>;
            // Carried in an optional: the future's slot must start empty.
            Checked got = std::move(*asio::co_spawn(ex, check_task(), asio::use_future).get());
            // A release without the archive this build installs, or without its digest, offers nothing.
            if (got && *got && ((*got)->linux_path.empty() || (*got)->linux_sha256.empty()))
                return std::optional<UpdateManifest>{};
            return got;
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    };
    deps.on_new = [emit](UpdateManifest m) { releases().on_new_version(std::move(m), emit); };
    std::thread([deps = std::move(deps)] { check_loop(deps); }).detach();
}

void emit_update_go(App& app) {
    call::on_panel_shown(app);
    app.emit("update_go", "null");
}

// --- the install -------------------------------------------------------------------------------------------

Result<std::string, std::string> check_url(const std::string& repo, std::string_view path) {
    // The path comes from the manifest and may only name something below `repo`. The two are
    // joined as they stand and a leading slash is refused, so `repo` must end with its own slash.
    if (path.empty() || path.find("..") != std::string_view::npos || path.find("://") != std::string_view::npos ||
        path.front() == '/')
        return fail(kBadPath);
    return repo + std::string(path);
}

bool digest_matches(std::string_view computed, std::string_view expected) {
    // Only the expected side is trimmed; letter case is ignored, so "AB12\n" matches "ab12". The
    // length test comes first because `std::equal` would read past a shorter `computed`.
    const std::string want = trim_ascii(expected);
    if (want.size() != computed.size()) return false;
    return std::equal(want.begin(), want.end(), computed.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

Status unpack(const fs::path& archive_file, const fs::path& folder) {
    // The whole archive is checked before the first write, so a bad last entry leaves the folder
    // empty rather than half filled.
    if (auto checked = check_entries(archive_file); !checked) return checked;
    return extract(archive_file, folder);
}

Status rename_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(ec.message());
    return {};
}

void roll_back(const Swap& swap, const fs::path& release, const fs::path& program, const Rename& rename) {
    // New entries go back first, because each may hold the name that a NAME.old needs next.
    // Results are ignored: one entry that will not move must not keep the rest from being
    // restored.
    for (auto it = swap.moved_in.rbegin(); it != swap.moved_in.rend(); ++it)
        (void)rename(program / *it, release / *it);
    for (auto it = swap.set_aside.rbegin(); it != swap.set_aside.rend(); ++it)
        (void)rename(program / (*it + ".old"), program / *it);
}

Result<Swap, std::string> install(const fs::path& release, const fs::path& program, const Rename& rename) {
    std::error_code ec;
    // Works on top-level entries only: a folder such as "lib" moves as one, with all it holds.
    // Both folders must be on one file system.
    const auto names = sorted_entries(release, ec);
    if (ec) return fail(ec.message());
    Swap swap;
    for (const auto& name : names) {
        const fs::path old = program / (name + ".old");
        // An older NAME.old must go first, as a rename onto a folder that is not empty fails.
        if (exists_no_follow(old)) remove_any(old);
        // A name new in this release has nothing to set aside. It will stand in `moved_in` alone,
        // and a roll-back just takes it out again.
        if (!exists_no_follow(program / name)) continue;
        if (auto moved = rename(program / name, old); !moved) {
            roll_back(swap, release, program, rename);
            return fail("Файл " + name + " занят — закрой звонок и попробуй ещё раз (" + moved.error() + ").");
        }
        // Noted only after the rename worked, so `roll_back` touches nothing that did not move.
        swap.set_aside.push_back(name);
    }
    // Starts only once every old entry is out of the way; a failure here or above undoes all moves
    // made so far.
    for (const auto& name : names) {
        if (auto moved = rename(release / name, program / name); !moved) {
            roll_back(swap, release, program, rename);
            return fail("Новая версия не встала на место (" + moved.error() + ") — осталась прежняя.");
        }
        swap.moved_in.push_back(name);
    }
    info_line("обновление: файлы заменены (" + std::to_string(names.size()) + ")");
    return swap;
}

void remove_remnants(const fs::path& program_folder) {
    std::error_code ec;
    const auto names = sorted_entries(program_folder, ec);
    if (ec) return;
    Record record = read_record(program_folder);
    // The unpack folder is always on the list, since an update cut short leaves it behind without
    // a record of it.
    std::set<std::string> ours = {kUnpack};
    for (const auto& name : record.set_aside) ours.insert(name + ".old");
    int removed = 0;
    for (const auto& name : names) {
        // Only what the updater set aside itself: an "x.old" of another program beside ours stays.
        if (!ours.contains(name)) continue;
        std::error_code rm;
        fs::remove_all(program_folder / name, rm);
        if (rm)
            error_line("обновление: " + name + " не убрался — " + rm.message());
        else
            ++removed;
    }
    if (removed > 0) info_line("обновление: убраны остатки прежней версии (" + std::to_string(removed) + ")");
    // With the list cleared, a NAME.old that turns up later is not taken for the updater's at the
    // next start. A record with nothing set aside is not written again.
    if (!record.set_aside.empty()) {
        record.set_aside.clear();
        if (auto kept = write_record(program_folder, record); !kept)
            error_line("обновление: запись о версии не сохранилась — " + kept.error());
    }
}

Status spawn_after_update(const fs::path& program) {
    pid_t pid = 0;
    const std::string path = program.string();
    char arg0[] = "drelt";
    char arg1[] = "--after-update";
    char* argv[] = {arg0, arg1, nullptr};
    // posix_spawn returns the error number itself and does not promise to set errno. The child
    // gets this process's environment and is not waited for.
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(std::generic_category().message(rc));
    return {};
}

Result<fs::path, std::string> program_file() {
    std::error_code ec;
    // The kernel's link follows the running file through renames, so after a swap it would name
    // "drelt.old". `now_cmd` therefore reads it before the update begins.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

asio::awaitable<Status> update_now(NowDeps deps) {
    auto release = deps.releases->newer();
    if (!release) co_return fail(std::string("Новой версии нет."));
    // The exchange sets the flag and reads its old value in one step, so of two calls at once only
    // one goes on. The return above comes before it and has nothing to clear.
    if (running().exchange(true)) co_return fail(std::string("Обновление уже идёт."));
    info_line("обновление: ставлю " + release->version);
    if (deps.program_file.empty()) {
        running().store(false);
        co_return fail("Не нашёл файл программы: " + deps.program_error);
    }
    const std::string& version = release->version;
    if (release->linux_path.empty() || release->linux_sha256.empty())
        co_return finish(version, fail(std::string("Архива для Linux в этой версии нет.")));
    const fs::path program_folder = deps.program_file.parent_path();
    if (program_folder.empty()) co_return finish(version, fail(std::string("Не нашёл папку программы.")));
    if (deps.data_dir.empty()) co_return finish(version, fail(std::string("Нет папки данных для архива.")));
    const fs::path download_file = deps.data_dir / kDownload;
    auto url = check_url(deps.repo, release->linux_path);
    if (!url) co_return finish(version, fail(url.error()));
    if (auto got = co_await download(*url, download_file, release->linux_sha256); !got)
        co_return finish(version, got);

    const fs::path unpack_folder = program_folder / kUnpack;
    remove_any(unpack_folder);
    std::error_code ec;
    // A system-wide install the user cannot write stays as it is.
    if (::access(program_folder.c_str(), W_OK) != 0) ec = std::error_code(errno, std::generic_category());
    else fs::create_directories(unpack_folder, ec);
    if (ec) {
        remove_any(download_file);
        co_return finish(version, fail("Папка программы закрыта для записи — скачай архив со страницы (" +
                                       ec.message() + ")."));
    }
    auto blocking = deps.blocking ? deps.blocking : asio::any_io_executor(main::picture_pool().get_executor());
    // Unpacking blocks on the disk, so it runs on the other executor; this coroutine is suspended
    // meanwhile and then goes on with its own.
    Status unpacked = co_await asio::co_spawn(blocking, unpack_task(download_file, unpack_folder), asio::use_awaitable);
    remove_any(download_file);
    const fs::path release_folder = unpack_folder / kRelease;
    // The link status is asked, so a symbolic link named "drelt" does not count as the program.
    if (!unpacked || !fs::is_regular_file(fs::symlink_status(release_folder / kProgram, ec))) {
        if (!unpacked) error_line("обновление: архив: " + unpacked.error());
        remove_any(unpack_folder);
        co_return finish(version, fail(kNotUnpacked));
    }
    const Record before = read_record(program_folder);
    // `read_record` gives the same empty result for a missing and an unreadable record, so a
    // roll-back needs this to know whether to write one back or delete the new one.
    const bool recorded = exists_no_follow(program_folder / kRecord);
    if (auto foreign = foreign_entry(release_folder, program_folder, before)) {
        error_line("обновление: в папке программы чужое — " + *foreign);
        remove_any(unpack_folder);
        co_return finish(version, fail(std::string(kShared)));
    }
    auto swap = install(release_folder, program_folder, deps.rename);
    if (!swap) {
        remove_any(unpack_folder);
        co_return finish(version, fail(swap.error()));
    }
    // Before the new program starts: at its start it removes what this install set aside, and only that.
    Record after{installed_names(*swap, before, program_folder), swap->set_aside};
    if (auto kept = write_record(program_folder, after); !kept)
        error_line("обновление: запись о версии не сохранилась — " + kept.error());
    info_line("обновление: " + version + " поставлена, перезапуск");
    if (auto started = deps.spawn(deps.program_file); !started) {
        // A program that does not start is no update: the old one goes back in place.
        error_line("обновление: новая версия не запустилась — " + started.error());
        // Comes before the unpack folder is removed, because the new entries are moved back into
        // it.
        roll_back(*swap, release_folder, program_folder, deps.rename);
        if (recorded) (void)write_record(program_folder, before);
        else remove_any(program_folder / kRecord);
        remove_any(unpack_folder);
        co_return finish(version, fail("Новая версия не запустилась (" + started.error() + ") — осталась прежняя."));
    }
    // The NAME.old entries stay: this process still runs from them, and the new one clears them at
    // its start.
    remove_any(unpack_folder);
    running().store(false);
    if (deps.exit) deps.exit();
    co_return Status{};
}

// --- commands --------------------------------------------------------------------------------------------

void set_blocking(asio::any_io_executor executor) {
    // To be set before the first update starts; an update takes its copy when the command begins.
    blocking_executor() = std::move(executor);
}

Answer info_cmd(Call&) {
    // The version as a JSON string, or null while no newer release is known.
    auto v = releases().info();
    return v ? reply(nlohmann::json(*v)) : null_reply();
}

asio::awaitable<Answer> now_cmd(Call& call) {
    NowDeps deps;
    if (auto p = program_file()) deps.program_file = *p;
    else deps.program_error = p.error();
    deps.data_dir = core::lib::data_dir();
    deps.repo = core::update::repo();
    deps.releases = &releases();
    deps.blocking = blocking_executor();
    App* app = call.ctx.app;
    deps.exit = [app] {
        // GTK belongs to the main thread, while the update ends on the run time, so the quit is
        // passed over rather than called here.
        App::on_main([app] { g_application_quit(G_APPLICATION(app->gtk())); });
    };
    auto done = co_await update_now(std::move(deps));
    if (!done) co_return fail(done.error());
    co_return null_reply();
}

}  // namespace drelt::app::update
