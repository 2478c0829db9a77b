// Reading the command line: --name=value or --name value, nothing trimmed, the last one wins.
#include "options.h"

namespace win {
namespace {

bool is_blank(char c) {
    // Compared by value, so the answer does not depend on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into s and lives no longer than its bytes.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) continue;
        const std::string rest = arg.substr(2);
        // Only the first "=" splits, so "--url=a=b" stores "a=b" under "url".
        if (auto eq = rest.find('='); eq != std::string::npos) {
            line[rest.substr(0, eq)] = rest.substr(eq + 1);
            continue;
        }
        // drelt passes this flag without a value; it must not swallow the next argument.
        if (arg == "--rec-can") continue;
        // A last option without a value is dropped, not stored as empty.
        if (i + 1 >= args.size()) break;
        // The next argument is taken whatever it looks like: "--title --x" stores "--x" as the
        // title.
        line[rest] = args[++i];
    }
    return line;
}

std::optional<std::string> option_value(const CommandLine& line, std::string_view name) {
    auto it = line.find(name);
    if (it == line.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> split_hosts(std::string_view text) {
    std::vector<std::string> hosts;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma, substr takes all the rest, so the last host needs no step after the
        // loop. Empty entries vanish: "a, ,b" gives "a" and "b".
        auto host = trimmed(text.substr(0, comma));
        if (!host.empty()) hosts.emplace_back(host);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return hosts;
}

CallWindowOptions call_window_options(const CommandLine& line) {
    auto text = [&](std::string_view name) { return option_value(line, name).value_or(""); };
    CallWindowOptions o;
    o.url = text("url");
    o.widget = text("widget");
    o.root = text("root");
    o.config = text("config");
    o.ca = text("ca");
    o.hosts = split_hosts(text("hosts"));
    o.title = text("title");
    // An empty icon stays unset, the same as an absent one.
    if (auto icon = text("icon"); !icon.empty()) o.icon = icon;
    return o;
}

bool loopback_host(const std::string& host) {
    std::string h;
    for (char c : host) h += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Takes the brackets off an IPv6 host, so "[::1]" compares as "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const std::string suffix = ".localhost";
    // The size test demands a name before the suffix: "app.localhost" passes, a bare ".localhost"
    // does not.
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0 ||
           (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::filesystem::path call_window_folder(const std::string& ca) {
    // A bare "ca.pem" has an empty parent path, hence the ".".
    auto folder = std::filesystem::path(ca).parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace win
