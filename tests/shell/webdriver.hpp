#pragma once
// A WebKitWebDriver of its own and one session on the real drelt, which the driver starts.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace drelt::shelltest {

struct Program {
    std::string binary;
    std::vector<std::string> env;  // NAME=value added to this process's environment
    bool quiet = false;            // the driver's and the program's output to /dev/null
    std::string output;            // else, when set: appended to this file
};

class WebDriver {
public:
    // Starts the driver and a session; throws with the driver's words when either fails.
    explicit WebDriver(const Program& program);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Runs an async script in the page (its last argument is the callback) and answers its value.
    nlohmann::json run_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The page as a PNG picture, in Base64.
    std::string screenshot();
    // The first element the CSS selector finds (its WebDriver reference); throws when there is none.
    std::string element(const std::string& css);
    // Types into the element as a user would, key by key ("\uE007" is Enter, "\uE008" holds Shift until
    // "\uE000").
    void send_keys(const std::string& element, const std::string& text);
    void click(const std::string& element);

private:
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body);
    pid_t driver_ = -1;
    int port_ = 0;
    std::string base_;
    std::string session_;
};

// Starts a program with extra environment; answers its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet = false,
            const std::string& output = {});
// Waits up to `ms` for the child; answers its exit status, or -1 while it still runs.
int wait_exit(pid_t pid, int ms);

// What a shell command printed on its standard output.
std::string command_output(const std::string& command);

// A command invoked through the page's own invoke wrapper: {"ok": value} or {"err": text}.
nlohmann::json invoke_in_page(WebDriver& driver, const std::string& cmd,
                              const nlohmann::json& args = nlohmann::json::object());

// Sends one line to a running drelt's test channel (a Unix socket) and answers its reply, or "no channel".
std::string test_channel_line(const std::string& channel, const std::string& line);

}  // namespace drelt::shelltest
