// The program's end and start: the real drelt quits through the tray's "Выход" and, after a self-update
// has started the new copy, the old one quits; both end cleanly (under the sanitizers: with nothing
// reported). An exception out of the start task is journalled as a panic, and start at login lands in the
// desktop's config folder.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "base/panic.hpp"
#include "shell/start.hpp"
#include "shell/tray.hpp"

// POSIX leaves it to the program to declare this variable; Program walks it to build the child's
// environment.
extern char** environ;

namespace drelt::app {
namespace {

namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// A file that cannot be opened gives an empty string, so the polls below may start before the
// program has created its journal.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a sanitizer writes when it finds something.
bool sanitizer_report(const std::string& text) {
    // The undefined-behaviour sanitizer has no name in its findings and is known by "runtime
    // error:"; the other marks are the names the sanitizers print in their reports.
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// One running copy of the real program, its standard error in a file.
class Program {
public:
    // The child's environment is built in three layers: this process's variables without the
    // filtered ones, the XDG folders below `home`, then `extra_env`. A spawn that fails does not
    // throw; it shows as pid() == -1, which the tests check first.
    Program(const fs::path& binary, const fs::path& home, std::vector<std::string> extra_env) : home_(home) {
        fs::create_directories(home_ / "run");
        // The XDG rules want the runtime folder open to its owner alone, which is mode 0700.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        std::vector<std::string> env;
        // The name is compared together with its "=". For "SSL_CERT_DIR=/etc" the prefix is
        // "SSL_CERT_DIR=", so a variable whose name merely begins the same way is kept.
        auto given = [&extra_env](const std::string& v) {
            const std::string name = v.substr(0, v.find('=') + 1);
            return std::any_of(extra_env.begin(), extra_env.end(),
                               [&](const std::string& e) { return e.starts_with(name); });
        };
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            // The test's own folders and channel are not the program's; what the test gives replaces the rest.
            if (v.starts_with("XDG_") || v.starts_with("DRELT_TEST_CHANNEL=") || given(v)) continue;
            env.push_back(v);
        }
        for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                           {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}})
            env.push_back(std::string(name) + "=" + (home_ / folder).string());
        // `given` reads extra_env by reference, so its strings may be moved out only here, after
        // the filtering is done.
        for (auto& e : extra_env) env.push_back(std::move(e));
        // These arrays hold pointers into the strings of `env` and `program`. From here on `env`
        // must not grow, and both must live until the spawn returns. Each array ends with a null
        // pointer, as exec expects.
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = binary.string();
        argv = {program.data(), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string errors = (home_ / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        // Truncating keeps an earlier run's reports out of the text that errors() returns.
        posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns its error number and leaves the pid unspecified on failure, so the
        // pid is put back to -1 for the destructor and the tests.
        if (posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    // A test that stops at a failed assertion leaves the program running, so it is killed and
    // reaped here. A child already reaped is left alone, since the system may have given its pid
    // to another process.
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status, or none when it did not end in time; a death by signal counts as 128 + signal.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child still runs. Once it returns the pid
            // the child is reaped and its status cannot be fetched again, hence the flag.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // An exit with 3 gives 3; a death by SIGSEGV, signal 11, gives 139.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    std::string errors() const { return read_file(home_ / "stderr.txt"); }
    std::string journal() const { return read_file(home_ / "data" / "drelt" / "journal" / "journal.log"); }
    // The whole journal is read again every 100 ms, so a line written before the call counts too.
    // The last read after the deadline catches a line that came during the final sleep.
    bool journal_has(const std::string& text, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (journal().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return journal().find(text) != std::string::npos;
    }

private:
    fs::path home_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The tray of a running copy, as the desktop's panel reaches it on the session bus.
class TrayOf {
public:
    // The bus name carries the process id: pid 4321 is looked for as
    // "org.kde.StatusNotifierItem-4321-1". That ties the tray to the spawned copy even if another
    // one runs in the same session.
    explicit TrayOf(pid_t pid) : name_("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1") {
        // Without a session bus this stays null and up() returns false at once. click() does not
        // check it, so up() has to succeed first.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    ~TrayOf() {
        if (bus_) g_object_unref(bus_);
    }
    // The question goes to the bus daemon, not to the program, so it gets an answer even before
    // the program has connected.
    bool up(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (bus_ && std::chrono::steady_clock::now() < deadline) {
            GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // A failed call leaves this false and counts as "not there yet", so the loop simply
            // asks again.
            gboolean owned = FALSE;
            if (r) {
                g_variant_get(r, "(b)", &owned);
                g_variant_unref(r);
            }
            if (owned) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // A click on the menu item; false when the program did not take it (it may be gone already).
    bool click(gint32 item) {
        // The arguments of the menu's Event call are the item's id, the event's name, its data and
        // a timestamp; the data and time are zero here. The call waits up to 5000 ms for the
        // reply.
        GVariant* r = g_dbus_connection_call_sync(
            bus_, name_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }

private:
    std::string name_;
    GDBusConnection* bus_ = nullptr;
};

// The menu's items as the tray numbers them.
constexpr gint32 update_item = 1;
// These numbers have to agree with the ids the tray gives its menu items; after a change there,
// the clicks would land on other items.
constexpr gint32 quit_item = 8;

// Gives each test an empty home folder for the programs it spawns, and skips where there is no
// display or session bus.
class Quit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (scripts/test -L lifecycle)";
        const char* state = std::getenv("DRELT_TEST_STATE");
        // Short: the show socket lives below it, and a socket path has at most 107 bytes.
        home_ = fs::path(state ? state : "/tmp") / ("q" + std::to_string(::getpid()));
        // A pid can come round again, and a journal left by an earlier run could satisfy the waits
        // below with old lines.
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        // After a failure the folder stays, with the program's journal and standard error in it.
        if (!HasFailure()) fs::remove_all(home_);
    }
    fs::path home_;
};

// The waits come in order: the tray's name on the bus, then the core's line in the journal, then
// the click. Quitting earlier would test a half-started program.
TEST_F(Quit, TheTraysQuitEndsTheProgramCleanly) {
    Program drelt(DRELT_BINARY, home_, {});
    ASSERT_GT(drelt.pid(), 0);
    TrayOf tray(drelt.pid());
    ASSERT_TRUE(tray.up(60s)) << drelt.errors();
    // The core has started and the page has asked it its first questions.
    ASSERT_TRUE(drelt.journal_has("сессии нет — нужен вход", 60s)) << drelt.errors();
    // The line above comes from the journal and says little about how far the page is, so a fixed
    // pause gives it time before the quit.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(tray.click(quit_item));
    const auto status = drelt.wait_exit(60s);
    // The status is empty after a timeout, so this has to stop the test before the value is read
    // below.
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0) << drelt.errors();
    // The exit status alone is not enough: a sanitizer may report a finding and let the program go
    // on to exit with 0.
    EXPECT_FALSE(sanitizer_report(drelt.errors())) << drelt.errors();
    EXPECT_NE(drelt.journal().find("трей: выход"), std::string::npos);
}

// EVP_Digest fills in the real length, 32 bytes for SHA-256, so only that part of the larger
// buffer is encoded, giving 64 hex digits.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return core::lib::hex_encode(std::span<const std::uint8_t>(md, len));
}

// A whole update against the fake service: pack a release, publish it, start the old copy, wait
// for the offer, click until the install begins, then check how the old copy ended and how the new
// one was started.
TEST_F(Quit, TheOldCopyEndsCleanlyOnceTheUpdateStartedTheNewOne) {
    const char* fake = std::getenv("DRELT_TEST_FAKE");
    if (!fake) GTEST_SKIP() << "needs the fake service (scripts/test -L lifecycle)";
    // The program in a folder of its own, which the update replaces.
    const fs::path folder = home_ / "opt" / "drelt";
    fs::create_directories(folder);
    // The update overwrites the program it runs from, so it gets a copy and the built binary stays
    // as it is for other tests.
    fs::copy_file(DRELT_BINARY, folder / "drelt");
    fs::permissions(folder / "drelt", fs::perms::owner_all);
    // The new release: a program that notes how it was started.
    const fs::path release = home_ / "release";
    fs::create_directories(release / "Drelt");
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is packed. When run, it writes its arguments to "ran" in its own folder.
    std::ofstream(release / "Drelt" / "drelt") << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\n";
    fs::permissions(release / "Drelt" / "drelt", fs::perms::owner_all);
    const fs::path archive = home_ / "drelt.tar.gz";
    // Because of -C the entries in the archive start with "Drelt/" and not with the test's full
    // path.
    const std::string pack = "tar -czf '" + archive.string() + "' -C '" + release.string() + "' Drelt";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    const std::string bytes = read_file(archive);
    // The unique part keeps runs that share one fake service from reading each other's releases.
    // The address ends with a slash because file names are appended directly.
    const std::string repo = std::string(fake) + "/upd/" + ts::unique_name("quit") + "/repo/";
    ts::HttpOptions put{.method = "PUT", .ca_file = ts::test_ca(), .content_type = "application/octet-stream"};
    put.body = bytes;
    // The archive goes up before latest.json, so the description does not name a file that is not
    // there yet.
    ASSERT_EQ(ts::http(repo + "rel/drelt.tar.gz", put).status, 200);
    put.content_type = "application/json";
    // The hash is taken from the same bytes that were uploaded; a different one would describe
    // another archive.
    put.body = json{{"version", "0.1.12"}, {"linux", "rel/drelt.tar.gz"}, {"linux_sha256", sha256_hex(bytes)}}.dump();
    ASSERT_EQ(ts::http(repo + "latest.json", put).status, 200);

    // The certificate variables are read by OpenSSL: the test's own CA takes the place of the
    // system's list, and the folder that does not exist adds no others.
    Program old_copy(folder / "drelt", home_,
                     {"DRELT_UPDATE_REPO=" + repo, "SSL_CERT_FILE=" + ts::test_ca(), "SSL_CERT_DIR=/nonexistent"});
    ASSERT_GT(old_copy.pid(), 0);
    TrayOf tray(old_copy.pid());
    ASSERT_TRUE(tray.up(60s)) << old_copy.errors();
    // The offer must be known before the first click, since the click is what accepts it.
    ASSERT_TRUE(old_copy.journal_has("обновление: есть версия 0.1.12", 60s)) << old_copy.journal();
    // The tray's item hands over to the page, which asks for the install once it has loaded.
    for (int i = 0; i < 30 && old_copy.journal().find("обновление: нажато") == std::string::npos; ++i) {
        tray.click(update_item);
        // The result is dropped because the loop's condition reads the journal again; the call
        // serves as a pause that ends early when the line appears.
        old_copy.journal_has("обновление: нажато", 2s);
    }
    // The limit is twice that of the plain quit because the download, the unpacking and the
    // restart happen within it.
    const auto status = old_copy.wait_exit(120s);
    ASSERT_TRUE(status) << "the old copy did not end\n" << old_copy.journal();
    EXPECT_EQ(*status, 0) << old_copy.errors();
    EXPECT_FALSE(sanitizer_report(old_copy.errors())) << old_copy.errors();
    EXPECT_NE(old_copy.journal().find("обновление: 0.1.12 поставлена, перезапуск"), std::string::npos);
    // The text is compared whole, with the newline from echo, so an additional argument would fail
    // the test too.
    EXPECT_EQ(read_file(folder / "ran"), "--after-update\n");
}

// Runs the start with a task that throws and reads the result from the real journal file, so the
// path from the exception to the disk is covered.
TEST(StartTask, AnExceptionOutOfItIsJournalledAsAFall) {
    const fs::path home = fs::temp_directory_path() / ("drelt-start-fall-" + std::to_string(::getpid()));
    fs::remove_all(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The real writer is installed here because the test looks for the line in errors.log below
    // the folder set above.
    set_journal_writer(&core::journal::write);
    install_panic_hook();
    boost::asio::io_context io;
    // The co_return after the throw makes this lambda a coroutine. Without it the exception would
    // leave the call falls() itself, before start_core had a task to watch.
    auto falls = []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("хранилище сломалось при старте");
        co_return;
    };
    // The task is lazy: its body runs, and throws, inside io.run() below.
    start::start_core(io.get_executor(), falls());
    io.run();
    const std::string errors = read_file(home / "drelt" / "journal" / "errors.log");
    EXPECT_NE(errors.find("! падение: std::runtime_error: хранилище сломалось при старте"), std::string::npos)
        << errors;
    fs::remove_all(home);
}

// The entry's path as a fresh process works it out: GLib reads the folders once per process.
std::string entry_in_child(const std::vector<std::pair<const char*, std::optional<std::string>>>& env) {
    // The child sends the path back through this pipe. A variable given as nullopt is removed in
    // the child, which is not the same as setting it to an empty string.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The changes are made after the fork, so the test process keeps its own environment for
        // the next case.
        for (const auto& [name, value] : env) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        const std::string path = tray::autostart_file().string();
        // A path is far smaller than a pipe's buffer, so the write does not wait for the parent to
        // read. The _exit below skips the exit handlers inherited from the test process.
        [[maybe_unused]] auto n = ::write(pipe_fds[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    // The read returns 0 when no writing end is open any more. The parent therefore has to close
    // its own one first, or this loop would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

// With XDG_CONFIG_HOME unset, GLib falls back to ".config" below HOME, so the second case expects
// base/home/.config/autostart. The test compares paths and does not look for the entry on disk.
TEST(Autostart, TheEntryIsInTheDesktopsConfigFolderWithOrWithoutXdgConfigHome) {
    const fs::path base = fs::temp_directory_path() / ("drelt-autostart-" + std::to_string(::getpid()));
    const struct {
        const char* what;
        std::optional<std::string> config;
        fs::path entry;
    } cases[] = {
        {"XDG_CONFIG_HOME set", (base / "config").string(), base / "config" / "autostart" / "drelt.desktop"},
        {"XDG_CONFIG_HOME unset", std::nullopt, base / "home" / ".config" / "autostart" / "drelt.desktop"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry_in_child({{"XDG_CONFIG_HOME", c.config},
                                  {"HOME", (base / "home").string()},
                                  {"XDG_DATA_HOME", (base / "data").string()}}),
                  c.entry.string())
            << c.what;
}

}  // namespace
}  // namespace drelt::app
