#pragma once
// The memory of a process and its descendants (a program and its webview processes): PSS, which splits
// shared pages between the processes that map them so shared libraries count once, and RSS.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace drelt::bench {

namespace fs = std::filesystem;

// The process and every descendant, by pid, with its command name.
inline std::map<pid_t, std::string> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string base = e.path().filename();
        if (base.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read from its closing parenthesis.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        const pid_t pid = std::stoi(base);
        parent[pid] = ppid;
        name[pid] = line.substr(open + 1, close - open - 1);
    }
    std::map<pid_t, std::string> out{{root, name[root]}};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (out.count(ppid) && !out.count(pid)) out[pid] = name[pid], grew = true;
    }
    return out;
}

struct Memory {
    double pss_mb = 0;
    double rss_mb = 0;
    double private_mb = 0;  // pages no other process maps: what PSS counts whatever else runs
};

// One process's, from its smaps_rollup (lines "Pss:   1234 kB" after a header line).
inline Memory process_memory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        long kb = 0;
        if (!(fields >> key >> kb)) continue;
        if (key == "Pss:") m.pss_mb = kb / 1024.0;
        if (key == "Rss:") m.rss_mb = kb / 1024.0;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_mb += kb / 1024.0;
    }
    return m;
}

// The sums over the processes, each printed on a line of its own.
inline Memory print_memory(const std::map<pid_t, std::string>& processes) {
    Memory total;
    for (const auto& [pid, name] : processes) {
        const Memory m = process_memory(pid);
        total.pss_mb += m.pss_mb;
        total.rss_mb += m.rss_mb;
        total.private_mb += m.private_mb;
        std::printf("  %-22s PSS %6.1f MB  RSS %6.1f MB  private %6.1f MB\n", name.c_str(), m.pss_mb, m.rss_mb,
                    m.private_mb);
    }
    return total;
}

// A program with its descendants: each process, then the sums.
inline Memory print_memory(pid_t root) {
    const Memory total = print_memory(process_tree(root));
    std::printf("memory at rest: PSS %.1f MB in all (RSS %.1f MB, private %.1f MB)\n", total.pss_mb, total.rss_mb,
                total.private_mb);
    return total;
}

}  // namespace drelt::bench
