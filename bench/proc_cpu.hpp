#pragma once
// The CPU time a program and its descendants spend (user and system, all their threads): what the program
// itself does, which the machine's other load inflates little, unlike a share of the wall clock.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "proc_memory.hpp"

namespace drelt::bench {

// utime + stime of one process in seconds, from /proc/PID/stat (fields 14 and 15); 0 when it is gone.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state (3), then fields 4..13 before utime (14) and stime (15).
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    unsigned long long user = 0, system = 0;
    rest >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::map<pid_t, double> cpu_of(const std::map<pid_t, std::string>& processes) {
    std::map<pid_t, double> out;
    for (const auto& [pid, name] : processes) out[pid] = cpu_seconds(pid);
    return out;
}

// The machine's load average over the last minute, as /proc/loadavg says it.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Sleeps `seconds` and prints the share of one core the program and its descendants used meanwhile, per
// process and in all; answers the share in all (percent).
inline double print_cpu_at_rest(pid_t root, int seconds, const char* what) {
    const auto processes = process_tree(root);
    const auto before = cpu_of(processes);
    const double load_before = load_average();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = cpu_of(processes);
    double total = 0;
    for (const auto& [pid, name] : processes) {
        const double used = after.at(pid) - before.at(pid);
        total += used;
        std::printf("  %-22s %7.3f s of CPU  (%.3f%% of a core)\n", name.c_str(), used, 100.0 * used / wall);
    }
    std::printf(
        "cpu at rest, %s: %.3f s of CPU in %.0f s, %.3f%% of a core in all (machine load %.1f, then "
        "%.1f)\n",
        what, total, wall, 100.0 * total / wall, load_before, load_average());
    return 100.0 * total / wall;
}

}  // namespace drelt::bench
