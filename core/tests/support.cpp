/*
 * Backs the core tests with scratch folders, scoped environment changes, an in-memory account and
 * access to the process journal. Before the first test runs, main's registered environment points
 * XDG_DATA_HOME at a temporary folder, writes one journal entry and stores the journal's folder in
 * g_journal_dir. The journal helpers read that global, so they are of use only once RUN_ALL_TESTS
 * has begun. A child started by run_self_without_bus passes through the same main and so gets a
 * data folder of its own.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

extern char** environ;

namespace drelt::core::test {

namespace fs = std::filesystem;

int run_self_without_bus(const std::string& test) {
    // A fresh process, so no bus connection made by an earlier test is reused.
    std::vector<std::string> env_text = {std::string(no_bus_child) + "=1",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/drelt-bus"};
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        // The inherited bus address is dropped because a second entry of the same name could win
        // over the one set above.
        if (!v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("DISPLAY=")) env_text.push_back(v);
    }
    std::vector<char*> envp;
    // Pointers are taken only once env_text has stopped growing; a reallocation would leave them
    // dangling.
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    // A child killed by a signal has no exit code, so it answers -1, while a failed test gives
    // gtest's 1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "drelt-core-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, so path_ is taken from it afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, which may invalidate getenv's pointer. An unset variable
    // leaves old_ empty, distinct from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

Result<RawContent, std::string> MemoryAccount::local(const std::string& type) {
    // A planned failure wins over stored content; an unknown type is a success with empty content.
    if (auto e = local_errors.find(type); e != local_errors.end()) return fail(e->second);
    auto it = local_copy.find(type);
    return it == local_copy.end() ? RawContent{} : RawContent{it->second};
}

asio::awaitable<Result<RawContent, std::string>> MemoryAccount::fetch(const std::string& type) {
    co_await yield_turns(turns);
    if (auto e = fetch_errors.find(type); e != fetch_errors.end()) co_return fail(e->second);
    auto it = server.find(type);
    co_return it == server.end() ? RawContent{} : RawContent{it->second};
}

asio::awaitable<Status> MemoryAccount::put(const std::string& type, const std::string& raw) {
    co_await yield_turns(turns);
    // Recorded before the refusal check, so puts also lists refused attempts.
    puts.emplace_back(type, raw);
    if (refuse_puts) co_return fail(*refuse_puts);
    server[type] = raw;
    local_copy[type] = raw;  // the layer updates its local copy as soon as the server accepts
    co_return Status{};
}

namespace {

fs::path g_journal_dir;

// One scratch data folder for the whole run, so the process journal never lands in the user's home.
class DataFolderEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
        journal::write(false, "тесты ядра начались");  // pins the process journal to this folder
        g_journal_dir = lib::journal_dir();
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<TempDir> dir_;
};

}  // namespace

fs::path process_journal_dir() {
    return g_journal_dir;
}

std::size_t journal_mark() {
    return read_file(g_journal_dir / "journal.log").size();
}

std::vector<std::string> journal_lines_since(std::size_t mark) {
    std::string text = read_file(g_journal_dir / "journal.log");
    std::vector<std::string> lines;
    // The mark is a byte offset: with mark 10 and 25 bytes in the file, the last 15 are split into
    // lines. The size check keeps substr from throwing when the mark lies past the end.
    std::istringstream in(mark < text.size() ? text.substr(mark) : std::string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace drelt::core::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new drelt::core::test::DataFolderEnvironment);
    return RUN_ALL_TESTS();
}
