// Downloads into the user's download folder, and showing them in the file manager over D-Bus.
#include "files/main_save.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "base/file_mask.hpp"
#include "files/media_win.hpp"

namespace drelt::app::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::journal::write;

namespace {

std::atomic<std::uint64_t> g_save_counter{0};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unique_suffix() {
    return std::to_string(::getpid()) + "-" + std::to_string(g_save_counter.fetch_add(1));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The whole of `in` into `out`, in the kernel where it can (a reflink on file systems that share blocks).
bool copy_fd(int in, int out) {
    off_t at = 0;
    for (;;) {
        ssize_t n = ::copy_file_range(in, &at, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (at == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        return false;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
        at += n;
    }
}

Fill copy_of(const fs::path& file) {
    return [file](int out) {
        int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) return false;
        bool ok = copy_fd(in, out);
        ::close(in);
        return ok;
    };
}

struct Unnamed {
    bool unsupported = false;  // this folder takes no unnamed files: write it the other way
    std::optional<std::string> name;
};

Unnamed write_unnamed(int dir, const std::string& name, const Fill& fill) {
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return {errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL, std::nullopt};
    if (!fill(fd) || ::fchmod(fd, file_mask::user_file_mode()) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        return {};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool by_proc = true;
    for (int n = 1; n <= 999; ++n) {
        const std::string candidate = candidate_name(name, n);
        int rc = by_proc ? ::linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW)
                         : ::linkat(fd, "", dir, candidate.c_str(), AT_EMPTY_PATH);
        if (rc == 0) {
            ::close(fd);
            return {false, candidate};
        }
        if (errno == EEXIST) continue;
        // Without /proc, the descriptor itself names the file (a right not every user has).
        if (by_proc && errno == ENOENT) {
            by_proc = false;
            --n;
            continue;
        }
        ::close(fd);
        return {!by_proc, std::nullopt};
    }
    ::close(fd);
    return {};
}

std::optional<std::string> write_hidden(int dir, const std::string& name, const Fill& fill) {
    const std::string temp = ".drelt-save-" + unique_suffix();
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::nullopt;
    const bool whole = fill(fd) && ::fchmod(fd, file_mask::user_file_mode()) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !whole) {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::nullopt;
    }
    for (int n = 1; n <= 999; ++n) {
        const std::string candidate = candidate_name(name, n);
        if (::renameat2(dir, temp.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) break;
        // No exclusive rename here: a second link, which also never replaces a file.
        if (::linkat(dir, temp.c_str(), dir, candidate.c_str(), 0) == 0) {
            ::unlinkat(dir, temp.c_str(), 0);
            return candidate;
        }
        if (errno != EEXIST) break;
    }
    ::unlinkat(dir, temp.c_str(), 0);
    return std::nullopt;
}

bool is_webp_file(const fs::path& file) {
    char head[12] = {};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(head, sizeof head)) return false;
    return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every component is a plain name: no root, no "..", nothing hidden.
bool plain_relative(const fs::path& path) {
    if (path.has_root_name() || path.has_root_directory()) return false;
    for (const auto& part : path) {
        const std::string s = part.string();
        if (s.empty()) continue;  // a trailing "/"
        if (s.front() == '.') return false;
    }
    return true;
}

}  // namespace

nlohmann::ordered_json to_json(const SaveReport& report) {
    nlohmann::ordered_json out;
    out["saved"] = report.saved;
    out["total"] = report.total;
    out["danger"] = report.danger;
    out["last"] = report.last;
    out["place"] = report.place;
    out["show"] = report.show;
    return out;
}

fs::path downloads_dir() {
    if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg)
        return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Downloads";
    if (const char* home = g_get_home_dir(); home && *home) return fs::path(home) / "Downloads";
    return fs::path("Downloads");
}

std::string place_name(const fs::path& downloads) {
    fs::path p = downloads;
    if (!p.has_filename()) p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "/") return "Загрузки";
    gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::string download_subdir(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "Other";
    const std::string ext = lower_ascii(name.substr(dot + 1));
    struct Kind {
        const char* folder;
        std::vector<const char*> extensions;
    };
    static const Kind kinds[] = {
        {"Pictures", {"jpg", "png", "gif", "bmp", "svg", "tif", "jpeg", "webp", "heic", "tiff"}},
        {"Videos", {"mp4", "mov", "mkv", "avi", "m4v", "3gp", "webm"}},
        {"Documents",
         {"pdf", "doc", "odt", "rtf", "txt", "xls", "ods", "csv", "ppt", "odp", "docx", "xlsx", "pptx",
          "md"}},
        {"Music", {"mp3", "m4a", "ogg", "oga", "wav", "aac", "opus", "flac"}},
        {"Archives", {"zip", "rar", "tar", "tgz", "bz2", "7z", "gz", "xz"}},
    };
    for (const auto& kind : kinds)
        for (const char* e : kind.extensions)
            if (ext == e) return kind.folder;
    return "Other";
}

std::string candidate_name(const std::string& name, int n) {
    if (n <= 1) return name;
    auto dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string ext = split ? name.substr(dot) : std::string();
    return stem + " (" + std::to_string(n) + ")" + ext;
}

std::optional<std::string> write_unique(const fs::path& folder, const std::string& name, const Fill& fill,
                                        WriteWay way) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    std::optional<std::string> written;
    if (way == WriteWay::unnamed) {
        Unnamed got = write_unnamed(dir, name, fill);
        written = got.unsupported ? write_hidden(dir, name, fill) : got.name;
    } else {
        written = write_hidden(dir, name, fill);
    }
    ::close(dir);
    return written;
}

std::optional<std::string> write_unique(const fs::path& folder, const std::string& name,
                                        std::string_view bytes, WriteWay way) {
    return write_unique(
        folder, name, [bytes](int fd) { return write_all(fd, bytes); }, way);
}

fs::path save_staging_dir() {
    fs::path base = core::lib::data_dir();
    return base.empty() ? fs::path{} : base / "cache" / "save";
}

void create_user_folders(const fs::path& folder, std::error_code& ec) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        if (fs::is_directory(at, ec)) continue;
        if (!fs::create_directory(at, ec)) {
            if (ec) return;
            continue;  // made by someone else meanwhile
        }
        fs::permissions(at, static_cast<fs::perms>(0777 & ~file_mask::users()), ec);
        if (ec) return;
    }
}

asio::awaitable<Result<SaveReport, std::string>> download(std::vector<DownloadItem> items,
                                                          const DownloadDeps& deps) {
    const fs::path root = deps.downloads / product_folder;
    std::error_code ec;
    create_user_folders(root, ec);
    if (ec || !fs::is_directory(root, ec)) co_return fail(std::string(no_downloads_text));

    SaveReport report;
    report.total = items.size();
    std::vector<std::string> kinds;
    if (!deps.staging.empty()) {
        fs::create_directories(deps.staging, ec);
        fs::permissions(deps.staging, fs::perms::owner_all, ec);
        // What a run that ended half-way left behind.
        clear_open_cache(deps.staging, fs::file_time_type::clock::now());
    }

    for (std::size_t i = 0; i < items.size(); ++i) {
        const DownloadItem& item = items[i];
        const fs::path staged = deps.staging / ("item-" + unique_suffix());
        auto progress = std::make_shared<FetchProgress>("dl:" + std::to_string(i), item.size, deps.emit);
        ProgressFn report_progress = [progress](std::uint64_t got, std::uint64_t total) {
            (*progress)(got, total);
        };
        // No co_await inside ?: here, which GCC 12 compiles wrongly.
        Status got = fail(std::string("некуда скачать"));
        if (deps.download && !deps.staging.empty())
            got = co_await deps.download(item.src, staged, report_progress);
        if (!got) {
            if (got.error().rfind("danger:", 0) == 0) ++report.danger;
            fs::remove(staged, ec);
            continue;
        }
        std::string name = clean_file_name(item.name);
        std::optional<std::string> converted;
        if (item.photo && is_webp_file(staged)) {
            auto work = [](std::string bytes, std::string n) -> asio::awaitable<media_win::NamedBytes> {
                co_return media_win::from_webp(std::move(bytes), std::move(n));
            };
            std::optional<media_win::NamedBytes> picture;
            std::string broke;
            try {
                picture =
                    co_await asio::co_spawn(deps.blocking, work(read_all(staged), name), asio::use_awaitable);
            } catch (const std::exception& e) {
                broke = e.what();
            }
            if (!picture) {
                fs::remove(staged, ec);
                co_return fail(broke.empty() ? std::string("картинка не переделалась") : broke);
            }
            converted = std::move(picture->bytes);
            name = std::move(picture->name);
        }
        const std::string kind = item.calls ? "Calls" : download_subdir(name);
        const fs::path folder = root / kind;
        create_user_folders(folder, ec);
        if (ec) {
            write(true, "папка " + kind + " не создалась: " + ec.message());
            fs::remove(staged, ec);
            continue;
        }
        auto written = converted ? write_unique(folder, name, std::string_view(*converted))
                                 : write_unique(folder, name, copy_of(staged));
        fs::remove(staged, ec);
        if (!written) continue;
        ++report.saved;
        report.last = *written;
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }

    report.place = place_name(deps.downloads);
    report.show = kinds.size() == 1 ? std::string(product_folder) + "/" + kinds.front() + "/" + report.last
                                    : std::string(product_folder);
    std::string folders;
    for (const auto& k : kinds) folders += (folders.empty() ? "" : ", ") + k;
    write(false, "скачано " + std::to_string(report.saved) + " из " + std::to_string(report.total) +
                     ", закрыто антивирусом " + std::to_string(report.danger) + ", папки: " + folders);
    co_return report;
}

Status show_item_in_file_manager(const std::string& uri) {
    auto failed = [](GError* error) {
        std::string cause = error ? error->message : "нет ответа";
        if (error) g_error_free(error);
        return Status(fail("проводник не запустился: " + cause));
    };
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return failed(error);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error);
    g_object_unref(bus);
    if (!answer) return failed(error);
    g_variant_unref(answer);
    return {};
}

Status show_in_explorer(const std::optional<std::string>& path, const ShowDeps& deps) {
    fs::path folder = deps.downloads;
    std::optional<fs::path> selection;
    std::error_code ec;
    if (path && plain_relative(fs::path(*path))) {
        fs::path full = deps.downloads;
        for (const auto& part : fs::path(*path))
            if (!part.empty()) full /= part;
        if (fs::exists(full, ec)) {
            if (fs::is_directory(full, ec)) {
                folder = full;
            } else {
                folder = full.has_parent_path() ? full.parent_path() : deps.downloads;
                if (fs::is_regular_file(full, ec)) selection = full;
            }
        }
    }
    // A download folder relative to the working folder is opened by its full path.
    if (auto full = fs::absolute(folder, ec); !ec) folder = full;
    if (!selection) return deps.open(folder.string());

    Status shown = fail(std::string("проводник не запустился: нет пути"));
    if (gchar* uri = g_filename_to_uri(selection->c_str(), nullptr, nullptr)) {
        shown = deps.show_item(uri);
        g_free(uri);
    }
    if (shown) return shown;
    write(true, "проводник: " + shown.error() + ", открываю папку");
    return deps.open(folder.string());
}

}  // namespace drelt::app::main
