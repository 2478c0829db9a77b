#pragma once
// A child process with pipes on its stdin and stdout, for the lock and crash tests.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace drelt::matrix::store::test {

class Child {
public:
    // Starts `program` with the arguments; throws when it cannot be started.
    Child(const std::string& program, const std::vector<std::string>& args);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    void write(const std::string& text);
    void close_stdin();
    // The next line without its newline; nothing on end of output or when the time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void kill(int signal);
    // The exit code, or minus the signal that ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The probe program: opens the store named on its command line with the passphrase on its first stdin line.
std::string probe_path();

}  // namespace drelt::matrix::store::test
