#pragma once
// What the circle and news tests share: the clocks moved by hand, a file-size limit that makes every
// larger write come up short (as a full disk does), and counting journal lines.
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "drelt/core/astro/sky.hpp"
#include "support.hpp"

namespace drelt::core::test {

// The circle's and the news' clocks, moved only when told: wall time, boot time and the local date.
struct SkyClocks {
    std::uint64_t wall = 1'790'000'000'000;  // 2026-09-21
    std::chrono::milliseconds boot{3'600'000};
    std::string day = "2026-09-21";
    SkyClocks() {
        sky::clocks() = {[this] { return wall; }, [this] { return boot; }, [this] { return day; }};
    }
    void advance(std::chrono::milliseconds d) {
        wall += static_cast<std::uint64_t>(d.count());
        boot += d;
    }
};

// While it lives, a write that would make a file longer than `bytes` stops short (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit now = old_;
        now.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace drelt::core::test
