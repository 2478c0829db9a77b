// Start-up: flags, the guard on app.lock with its show channel, and the page's journal commands.
#include "shell/start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "journal_capture.hpp"
#include "test_core.hpp"

using namespace drelt::app;
using namespace drelt::app::start;
namespace fs = std::filesystem;

namespace {

// Checks what happens before the panel appears: reading the flags, taking app.lock, or asking the
// copy that holds it to show itself. OtherCopy plays the running copy by holding the lock,
// ShowWaiter listens on the socket named "show", and single_instance answers go or exit. Each
// guard test uses its own folder and shortened pauses, and most compare the captured journal lines
// as well. The remaining tests cover the rights on the data folder and the page's two journal
// commands.
fs::path fresh_dir(const std::string& tag) {
    static int n = 0;
    auto d = fs::temp_directory_path() /
             ("drelt-start-" + std::to_string(::getpid()) + "-" + tag + std::to_string(++n));
    fs::remove_all(d);
    return d;
}

// Holds app.lock the way another running copy would: its own open file, its own lock.
struct OtherCopy {
    int fd = -1;
    // flock belongs to the open file, not to the process, so a lock taken here blocks
    // single_instance even though both run in one process.
    explicit OtherCopy(const fs::path& dir) {
        fs::create_directories(dir);
        fd = ::open((dir / "app.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the descriptor releases the lock. Setting fd to -1 lets the destructor run
    // afterwards without closing a number that may since belong to another file.
    void leave() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~OtherCopy() { leave(); }
};

// The socket path must be the one the tests give to ShowWaiter, or a knock finds nobody. The 20 ms
// pause keeps the retries short.
GuardOptions options(const fs::path& dir) {
    GuardOptions o;
    o.data_dir = dir;
    o.show_socket = dir / "show";
    o.retry_ms = 20;
    return o;
}

}  // namespace

TEST(Flags, WholeArgumentsOnly) {
    struct Case {
        std::vector<const char*> argv;
        bool after_update, show;
    };
    // An unknown argument before a flag does no harm. A value after "=", other case, one dash, or
    // a space at either end makes it a different argument, and it is ignored.
    const Case cases[] = {
        {{"drelt"}, false, false},
        {{"drelt", "--show"}, false, true},
        {{"drelt", "x", "--after-update"}, true, false},
        {{"drelt", "--after-update", "--show"}, true, true},
        {{"drelt", "--show=1", "--Show", "--after-updates", "-show", " --show"}, false, false},
        {{"drelt", "--SHOW", "--after-update "}, false, false},
    };
    for (const auto& c : cases) {
        // Unlike the argv of main, the vector has no null pointer at its end, so parse_flags has
        // to stop at argc.
        const Flags f = parse_flags(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(f.after_update, c.after_update);
        EXPECT_EQ(f.show, c.show);
    }
}

TEST(SingleInstance, FirstCopyTakesTheLockAndCreatesTheFolders) {
    JournalCapture journal;
    // Neither this folder nor its parent exists yet, so the guard has to create both before it can
    // open the lock file.
    const auto dir = fresh_dir("first") / "deeper";
    EXPECT_EQ(single_instance(options(dir)), Guard::go);
    EXPECT_TRUE(fs::exists(dir / "app.lock"));
    // The lock is now held: another open of the same file cannot take it.
    const int fd = ::open((dir / "app.lock").c_str(), O_WRONLY);
    // The descriptor is a separate open file, so the refusal shows that single_instance keeps its
    // lock after it returns.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_TRUE(journal.taken().empty());
}

// What an earlier version left readable by others loses those rights; what is made afterwards is private.
TEST(KeepPrivate, TheDataFolderIsTheUsersAlone) {
    // With 022 new files get 0644 and folders 0755, which gives keep_private something to take
    // away. The mask belongs to the whole process, so the old one is kept and put back at the end.
    const mode_t was = ::umask(022);
    const auto dir = fresh_dir("private");
    const auto outside = fresh_dir("outside");
    fs::create_directories(dir / "journal");
    fs::create_directories(outside);
    std::ofstream(dir / "journal" / "journal.log") << "old";
    std::ofstream(dir / "panel.json") << "{}";
    std::ofstream(outside / "theirs") << "x";
    // chmod follows links, so a walk that did not skip this one would change a file outside the
    // data folder.
    fs::create_symlink(outside / "theirs", dir / "link");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    keep_private(dir);
    // symlink_status looks at the entry itself and does not follow a link.
    const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(dir), fs::perms::owner_all);
    EXPECT_EQ(mode(dir / "journal"), fs::perms::owner_all);
    EXPECT_EQ(mode(dir / "journal" / "journal.log"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(dir / "panel.json"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(outside / "theirs"), static_cast<fs::perms>(0644))
        << "a link's target is not ours to change";
    // Created with no explicit rights, after the call. Under 022 it would be 0644, so 0600 means
    // keep_private has also tightened the mask for later files.
    std::ofstream(dir / "scan.json") << "{}";
    fs::create_directories(dir / "article" / "21613a62");
    EXPECT_EQ(mode(dir / "scan.json"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(dir / "article" / "21613a62"), fs::perms::owner_all);
    ::umask(was);
    fs::remove_all(dir);
    fs::remove_all(outside);
}

TEST(SingleInstance, SecondLaunchKnocksAndTheRunningCopyShows) {
    JournalCapture journal;
    const auto dir = fresh_dir("second");
    // Holds the lock and nothing more; the waiter below plays the part of the running copy that
    // answers.
    OtherCopy running(dir);
    std::atomic<int> shows{0};
    auto waiter = ShowWaiter::spawn(dir / "show", [&] { ++shows; });
    ASSERT_TRUE(waiter);
    EXPECT_EQ(single_instance(options(dir)), Guard::exit);
    // The callback need not have run when single_instance returns, so the test polls: 200 rounds
    // of 10 ms, at most about 2 s.
    for (int i = 0; i < 200 && shows == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shows, 1);
    const auto lines = journal.taken();
    // Whole lines are looked up without regard to their order, as one tells of the launch that
    // knocked and the other of the copy that shows its panel.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "второй запуск: панель показывает уже работающая копия"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "второй запуск: показываю панель"), lines.end());
}

TEST(SingleInstance, KnockRetriesUntilTheChannelExists) {
    JournalCapture journal;
    const auto dir = fresh_dir("late");
    OtherCopy running(dir);
    std::atomic<int> shows{0};
    // Declared after the counter, so it is destroyed first and its callback cannot touch a counter
    // that is gone.
    std::unique_ptr<ShowWaiter> waiter;
    std::thread late([&] {
        // With a pause of 20 ms, about six tries find no socket before it appears at 120 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        waiter = ShowWaiter::spawn(dir / "show", [&] { ++shows; });
    });
    EXPECT_EQ(single_instance(options(dir)), Guard::exit);
    // The thread assigns waiter, so it has to finish before the test goes on and the waiter is
    // destroyed.
    late.join();
    for (int i = 0; i < 200 && shows == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shows, 1);
}

TEST(SingleInstance, NoAnswerGivesUpAfterItsTries) {
    JournalCapture journal;
    const auto dir = fresh_dir("silent");
    OtherCopy running(dir);
    auto o = options(dir);
    // The lock is held but nobody listens, so every try is used up; 1 ms between them keeps that
    // short.
    o.retry_ms = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(single_instance(o), Guard::exit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The text says 5 s although this run had to end within 2 s: it does not follow retry_ms.
    EXPECT_EQ(journal.taken(),
              std::vector<std::string>{"! второй запуск: работающая копия не ответила за 5 с — выхожу"});
}

TEST(SingleInstance, AfterUpdateWaitsForTheOldCopy) {
    JournalCapture journal;
    const auto dir = fresh_dir("update");
    OtherCopy old(dir);
    std::thread leaving([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Runs while single_instance is waiting in the test's thread, so the lock comes free in
        // the middle of the wait, after about 150 ms.
        old.leave();
    });
    auto o = options(dir);
    o.after_update = true;
    // After an update a held lock is waited for, and the new copy goes on to run. Without the flag
    // the same situation ends in a knock and exit.
    EXPECT_EQ(single_instance(o), Guard::go);
    leaving.join();
    EXPECT_EQ(journal.taken(), std::vector<std::string>{"обновление: новая версия запустилась"});
}

TEST(SingleInstance, AfterUpdateGivesUpWhenTheOldCopyStays) {
    JournalCapture journal;
    const auto dir = fresh_dir("stays");
    OtherCopy old(dir);
    auto o = options(dir);
    o.after_update = true;
    o.retry_ms = 1;
    // The old copy keeps the lock to the end of the test, so the wait runs out and the new copy
    // must leave rather than run beside it.
    EXPECT_EQ(single_instance(o), Guard::exit);
    EXPECT_EQ(journal.taken(),
              std::vector<std::string>{"! обновление: прежняя копия не закрылась за 30 с — выхожу"});
}

TEST(SingleInstance, AnUnopenableLockRunsWithoutAGuard) {
    JournalCapture journal;
    const auto dir = fresh_dir("blocked");
    fs::create_directories(dir / "app.lock");  // a folder where the file should be
    // A lock that cannot be opened does not stop the program: it starts without the guard and
    // leaves one journal line.
    EXPECT_EQ(single_instance(options(dir)), Guard::go);
    const auto lines = journal.taken();
    ASSERT_EQ(lines.size(), 1u);
    // Compared by its beginning only, since the reason that follows depends on the system.
    EXPECT_EQ(lines[0].rfind("! одна копия: замок не открылся — ", 0), 0u) << lines[0];
}

TEST(ShowWaiter, IgnoresOtherTextAndReplacesALeftoverSocket) {
    JournalCapture journal;
    const auto dir = fresh_dir("waiter");
    fs::create_directories(dir);
    // An ordinary file sits where the socket should go. Binding a socket to an existing path
    // fails, so spawn has to remove it first.
    std::ofstream(dir / "show") << "left by a copy that died";
    std::atomic<int> shows{0};
    auto waiter = ShowWaiter::spawn(dir / "show", [&] { ++shows; });
    ASSERT_TRUE(waiter);
    EXPECT_TRUE(signal_show(dir / "show"));
    // The second knock counts on its own: the waiter goes on listening after the first and shows
    // twice.
    EXPECT_TRUE(signal_show(dir / "show"));
    for (int i = 0; i < 200 && shows < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shows, 2);
    // Destroying the waiter closes the channel and removes its file, so a later knock fails at
    // once instead of reaching a dead socket.
    waiter.reset();
    EXPECT_FALSE(signal_show(dir / "show"));
    EXPECT_FALSE(fs::exists(dir / "show"));
}

TEST(ShowWaiter, ChannelPerDataFolder) {
    EXPECT_NE(show_socket_path("/a/drelt"), show_socket_path("/b/drelt"));
    EXPECT_EQ(show_socket_path("/a/drelt"), show_socket_path("/a/drelt"));
    // The address of a Unix socket holds only about a hundred bytes, so the name must stay short
    // however long the data folder's path is.
    EXPECT_LT(show_socket_path("/a/drelt").filename().native().size(), 40u);
}

TEST(JournalCommands, FirstFourHundredCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    std::string cyr;
    for (int i = 0; i < 500; ++i) cyr += "ж";
    // 401 characters: the four-byte emoji is the 400th and has to stay whole, while the "b" after
    // it is cut. In the Cyrillic case 400 letters of two bytes make the 800 bytes expected below.
    std::string mixed = std::string(399, 'a') + "😀" + "b";
    const Case cases[] = {
        {std::string(1000, 'x'), std::string(400, 'x')},
        {cyr, cyr.substr(0, 800)},
        {mixed, std::string(399, 'a') + "😀"},
        {"короткая строка", "короткая строка"},
        {"", ""},
    };
    Runtime rt(1, 1);
    Dispatcher d(test_context(), rt.executor());
    for (const char* cmd : {"say", "oops"}) {
        for (const auto& c : cases) {
            // A new capture for each round, so the comparison sees the line of this one command
            // and nothing from the round before.
            JournalCapture journal;
            Invocation inv;
            inv.name = cmd;
            inv.args = {{"line", c.in}};
            std::string answer;
            inv.responder = Responder([&](bool, std::string t) { answer = t; });
            ASSERT_TRUE(d.invoke_handler(inv));
            EXPECT_EQ(answer, "null");
            // The "! " mark of oops comes on top of the 400 characters and does not shorten the
            // text. An empty line is still written.
            const std::string expected = (std::string(cmd) == "oops" ? "! " : "") + c.out;
            EXPECT_EQ(journal.taken(), std::vector<std::string>{expected});
        }
    }
}

TEST(ShowWaiter, WithoutTheLockALeftoverIsNotTakenOver) {
    JournalCapture journal;
    const auto dir = fresh_dir("unguarded");
    fs::create_directories(dir);
    std::atomic<int> first_shows{0};
    auto first = ShowWaiter::spawn(dir / "show", [&] { ++first_shows; });
    ASSERT_TRUE(first);
    // The last argument says that the caller does not hold the lock. The socket found may then
    // belong to a living copy, so it is left in place and no waiter is returned.
    EXPECT_EQ(ShowWaiter::spawn(dir / "show", [] {}, false), nullptr);
    EXPECT_EQ(journal.taken(), std::vector<std::string>{"! одна копия: событие не создалось"});
    // The running copy's channel still works.
    EXPECT_TRUE(signal_show(dir / "show"));
    for (int i = 0; i < 200 && first_shows == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(first_shows, 1);
}
