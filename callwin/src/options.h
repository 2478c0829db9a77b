#pragma once
// The command line drelt starts the call window with.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

// Option names (without the two hyphens) and their values; a later occurrence replaces an earlier one.
using CommandLine = std::map<std::string, std::string, std::less<>>;

struct CallWindowOptions {
    std::string url;
    std::string widget;
    std::string root;
    std::string config;
    std::string ca;
    std::vector<std::string> hosts;
    std::string title;
    std::optional<std::string> icon;
};

// args are the arguments after the program's own name.
CommandLine parse_command_line(const std::vector<std::string>& args);
std::optional<std::string> option_value(const CommandLine& line, std::string_view name);
std::vector<std::string> split_hosts(std::string_view text);
CallWindowOptions call_window_options(const CommandLine& line);

// Whether a --hosts entry names this machine (localhost, 127.0.0.0/8, ::1), so that the page must be let
// reach it.
bool loopback_host(const std::string& host);

// The folder of the "--ca" file, or the current folder when the path names none; the profile lives there.
std::filesystem::path call_window_folder(const std::string& ca);

}  // namespace win
