#pragma once
// A channel for the shell tests to raise events in the core, as the core's own tasks do. Open only when the
// environment names its socket (DRELT_TEST_CHANNEL); the running program has none otherwise.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace drelt::app {

class TestChannel {
public:
    // `on_line` gets each line without its line end and answers the reply line.
    static std::unique_ptr<TestChannel> spawn(const std::filesystem::path& socket,
                                              std::function<std::string(const std::string&)> on_line);
    ~TestChannel();
    TestChannel(const TestChannel&) = delete;
    TestChannel& operator=(const TestChannel&) = delete;

private:
    TestChannel() = default;
    void run();
    int fd_ = -1;
    bool bound_ = false;
    int stop_[2] = {-1, -1};
    std::filesystem::path path_;
    std::function<std::string(const std::string&)> on_line_;
    std::thread thread_;
};

}  // namespace drelt::app
