#pragma once
// drelt-call as drelt runs it: a child with piped standard input and output, under the test display. The
// test plays drelt on the pipes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "win.h"

namespace callwin_test {

using namespace std::chrono_literals;

class Program {
public:
    // The built program with these arguments.
    Program(const std::vector<std::string>& options, const std::filesystem::path& log);
    // The program's own run, in a child of the test, with settings of the test's choosing.
    Program(const win::CallWindowOptions& options, const win::RunSettings& settings,
            const std::filesystem::path& log);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void send(const std::string& bytes);
    void close_input();
    pid_t pid() const { return pid_; }

    // The next line of its standard output, without "\n"; none at its end or after the wait.
    std::optional<std::string> line(std::chrono::milliseconds wait = 30s);
    // Reads lines until one equals want.
    bool line_until(const std::string& want, std::chrono::milliseconds wait = 30s);
    // Reads lines until an "F" line whose JSON has this action; its JSON.
    std::optional<nlohmann::json> widget_until(const std::string& action, std::chrono::milliseconds wait = 30s);
    // Everything it wrote, up to its end.
    std::vector<std::string> rest_of_output(std::chrono::milliseconds wait = 20s);
    const std::vector<std::string>& lines() const { return lines_; }
    bool saw(const std::string& line) const;

    // Its exit status once it has ended within the wait.
    std::optional<int> exit_status(std::chrono::milliseconds wait = 20s);
    // Its browser, the one child it has.
    pid_t chromium();
    std::string log_tail() const;

private:
    void spawned(int in[2], int out[2]);

    pid_t pid_ = -1;
    pid_t chromium_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
    std::filesystem::path log_;
};

// Whether any process of the group still runs; the helpers' zombies wait for init, which is no fault.
bool group_runs(pid_t group);

// A page folder with the test page: it answers what the host posts (see program.cpp).
std::filesystem::path write_test_page(const std::filesystem::path& root);

}  // namespace callwin_test
