#pragma once
// The memory of a process and its descendants (a program and its webview processes): PSS, which splits
// shared pages between the processes that map them so shared libraries count once, and RSS.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    double own_mb = 0;  // the processes' resident pages, each counted once: their PSS were nothing else running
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

// Where one process's PSS lies, from its smaps: summed by what is mapped (a file's name, or [heap], [stack],
// and anonymous mappings as "[anon]"), largest first.
inline std::vector<std::pair<std::string, double>> pss_by_mapping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> by;
    std::string current = "[anon]";
    for (std::string line; std::getline(in, line);) {
        // A mapping's header: "start-end perms offset dev inode [path]"; its fields follow as "Key: n kB".
        const auto colon = line.find(':');
        const auto dash = line.find('-');
        if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
            std::istringstream h(line);
            std::string range, perms, offset, dev, inode, path;
            h >> range >> perms >> offset >> dev >> inode;
            std::getline(h >> std::ws, path);
            current = path.empty() ? "[anon]" : path.substr(path.rfind('/') + 1);
            continue;
        }
        if (line.starts_with("Pss:")) by[current] += std::atol(line.c_str() + 4) / 1024.0;
    }
    std::vector<std::pair<std::string, double>> out(by.begin(), by.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// How many of the largest places to print (DRELT_MEMORY_MAPS=N; none when unset).
inline long mappings_wanted() {
    const char* n = std::getenv("DRELT_MEMORY_MAPS");
    return n ? std::atol(n) : 0;
}

// DRELT_MEMORY_MAPS=N prints each process's N largest mappings under its line.
inline void print_mappings(pid_t pid) {
    const long top = mappings_wanted();
    if (top <= 0) return;
    const auto maps = pss_by_mapping(pid);
    for (std::size_t i = 0; i < maps.size() && i < static_cast<std::size_t>(top); ++i)
        std::printf("      %-40s %6.1f MB\n", maps[i].first.c_str(), maps[i].second);
}

// Calls `page(pid, mapping, frame)` for every resident page of the processes (the physical frame from
// pagemap; needs root), the mapping named as pss_by_mapping names it.
template <class F>
void each_resident_page(const std::map<pid_t, std::string>& processes, F page) {
    const long size = ::sysconf(_SC_PAGESIZE);
    std::vector<std::uint64_t> entries;
    for (const auto& [pid, name] : processes) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::ifstream maps(dir + "/smaps");
        std::uint64_t start = 0, end = 0;
        std::string mapping;
        for (std::string line; std::getline(maps, line);) {
            const auto colon = line.find(':');
            const auto dash = line.find('-');
            if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
                std::istringstream h(line);
                std::string range, perms, offset, dev, inode, path;
                h >> range >> perms >> offset >> dev >> inode;
                std::getline(h >> std::ws, path);
                mapping = path.empty() ? "[anon]" : path.substr(path.rfind('/') + 1);
                start = std::stoull(line.substr(0, dash), nullptr, 16);
                end = std::stoull(line.substr(dash + 1), nullptr, 16);
                continue;
            }
            // Only mappings with resident pages: the engine reserves gigabytes it never touches.
            if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) continue;
            entries.resize((end - start) / size);
            const auto want = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
            if (::pread(fd, entries.data(), want, static_cast<off_t>(start / size * sizeof(std::uint64_t))) != want)
                continue;
            for (const std::uint64_t e : entries)
                if ((e >> 63) & 1) page(pid, mapping, e & ((std::uint64_t{1} << 55) - 1));
        }
        ::close(fd);
    }
}

// The resident pages the processes map, each counted once however many of them map it. PSS also splits a
// page with every other process on the machine that maps it (other copies of the web engine while tests
// run), so it moves with the machine's load; this does not.
inline double own_pages_mb(const std::map<pid_t, std::string>& processes) {
    std::set<std::uint64_t> frames;
    each_resident_page(processes, [&](pid_t, const std::string&, std::uint64_t frame) { frames.insert(frame); });
    return static_cast<double>(frames.size()) * ::sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

// Where the pages counted once lie, largest first: "process: mapping" for pages only that process maps
// (its heap, the relocated data of its libraries), "shared: mapping" for pages several of them map.
inline std::vector<std::pair<std::string, double>> own_pages_by_mapping(
    const std::map<pid_t, std::string>& processes) {
    struct Seen {
        pid_t pid;
        std::string mapping;
        bool shared;
    };
    std::map<std::uint64_t, Seen> frames;
    each_resident_page(processes, [&](pid_t pid, const std::string& mapping, std::uint64_t frame) {
        auto [at, fresh] = frames.try_emplace(frame, Seen{pid, mapping, false});
        if (!fresh && at->second.pid != pid) at->second.shared = true;
    });
    const double page_mb = ::sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
    std::map<std::string, double> by;
    for (const auto& [frame, seen] : frames)
        by[(seen.shared ? std::string("shared") : processes.at(seen.pid)) + ": " + seen.mapping] += page_mb;
    std::vector<std::pair<std::string, double>> out(by.begin(), by.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// DRELT_MEMORY_MAPS=N also prints the N largest places of the pages counted once, under the sums.
inline void print_own_pages(const std::map<pid_t, std::string>& processes) {
    const long top = mappings_wanted();
    if (top <= 0) return;
    std::printf("  each page once, by where it lies:\n");
    const auto places = own_pages_by_mapping(processes);
    for (std::size_t i = 0; i < places.size() && i < static_cast<std::size_t>(top); ++i)
        std::printf("      %-56s %6.1f MB\n", places[i].first.c_str(), places[i].second);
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
        print_mappings(pid);
    }
    return total;
}

// A program with its descendants: each process, then the sums.
inline Memory print_memory(pid_t root) {
    const auto processes = process_tree(root);
    Memory total = print_memory(processes);
    total.own_mb = own_pages_mb(processes);
    std::printf("memory at rest: PSS %.1f MB in all (RSS %.1f MB, private %.1f MB; each page once %.1f MB)\n",
                total.pss_mb, total.rss_mb, total.private_mb, total.own_mb);
    print_own_pages(processes);
    return total;
}

}  // namespace drelt::bench
