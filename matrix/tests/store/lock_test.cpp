// The lock keeps every second opener out while a store is open, and lets go when its holder ends.
#include <signal.h>

#include "child.hpp"
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

// Tries to open a store that is already held, from the same process and from a child process, and
// expects the kind locked until the holder closes or dies. probe_open runs a child that gets the
// passphrase on stdin and answers with one line, "ok" or the error kind. Each refusal is paired
// with a known holder, so the open handle must stay alive until the check is done.
std::string probe_open(const std::filesystem::path& folder, const std::string& passphrase) {
    Child probe(probe_path(), {"open", folder.string()});
    probe.write(passphrase + "\n");
    auto line = probe.read_line();
    probe.wait();
    return line.value_or("no answer");
}

TEST(StoreLock, SecondOpenInTheSameProcessIsRefusedUntilTheFirstCloses) {
    TempDir dir;
    const auto pass = new_passphrase();
    auto first = open_store(dir.path(), pass);
    ASSERT_NE(first, nullptr);
    auto second = Store::open(dir.path(), pass);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, StoreErrorKind::locked);
    first.reset();
    EXPECT_NE(open_store(dir.path(), pass), nullptr);
}

TEST(StoreLock, AnotherProcessIsRefusedWhileTheStoreIsOpenAndOpensAfterwards) {
    TempDir dir;
    const auto pass = new_passphrase();
    auto held = open_store(dir.path(), pass);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(probe_open(dir.path(), pass), "locked");
    held.reset();
    EXPECT_EQ(probe_open(dir.path(), pass), "ok");
}

TEST(StoreLock, AProcessKilledWhileHoldingTheStoreReleasesIt) {
    TempDir dir;
    const auto pass = new_passphrase();
    Child holder(probe_path(), {"hold", dir.path().string()});
    holder.write(pass + "\n");
    // Reading "ok" also synchronises the two processes: the child prints it after its open
    // succeeded, so the lock is held from here on.
    ASSERT_EQ(holder.read_line().value_or("no answer"), "ok");

    auto refused = Store::open(dir.path(), pass);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, StoreErrorKind::locked);

    holder.kill(SIGKILL);
    // A child ended by a signal reports the negated signal number. Waiting also makes sure it is
    // gone before the store is opened again.
    EXPECT_EQ(holder.wait(), -SIGKILL);
    EXPECT_NE(open_store(dir.path(), pass), nullptr);
}

TEST(StoreLock, TheLockIsCheckedBeforeThePassphrase) {
    // A second drelt must hear "in use", not "wrong passphrase", even with another key.
    TempDir dir;
    auto held = open_store(dir.path(), new_passphrase());
    ASSERT_NE(held, nullptr);
    auto other = Store::open(dir.path(), new_passphrase());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind, StoreErrorKind::locked);
}

}  // namespace
}  // namespace drelt::matrix::store::test
