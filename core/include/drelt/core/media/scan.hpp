#pragma once
// The antivirus check at the helper service ("/scan") and the verdict cache of received media
// (scan.json, 30 days; no second ask within 10 minutes of an unknown verdict).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "drelt/core/base/service_client.hpp"

namespace drelt::core::scan {

struct ScanVerdict {
    enum class Kind { clean, infected, unknown };
    Kind kind = Kind::unknown;
    std::string threat;  // infected only

    static ScanVerdict clean() { return {Kind::clean, {}}; }
    static ScanVerdict infected(std::string threat) { return {Kind::infected, std::move(threat)}; }
    static ScanVerdict unknown() { return {Kind::unknown, {}}; }
    bool operator==(const ScanVerdict&) const = default;
};

inline constexpr std::uint64_t max_scan_bytes = 67'108'864;  // 64 MiB: larger files are not sent
inline constexpr std::chrono::seconds scan_timeout{300};
inline constexpr std::chrono::seconds unknown_pause{600};
inline constexpr std::int64_t kept_ms = 2'592'000'000;  // 30 days

using VerdictMap = std::map<std::string, std::string>;

// Sends one "/scan" request; the process uses lib::service_client, tests a stand-in.
using Post =
    std::function<boost::asio::awaitable<Result<lib::ServiceReply, std::string>>(lib::ServiceRequest)>;

// The verdict of a service answer (journals as the rules say).
ScanVerdict read_answer(const lib::ServiceReply& reply);

// Checks bytes through the given post; never fails.
boost::asio::awaitable<ScanVerdict> scan_bytes_with(const Post& post, std::string bytes,
                                                    std::optional<std::string> token);
// The sending side's check: the process's service, no caches.
boost::asio::awaitable<ScanVerdict> scan_bytes(std::string bytes, std::optional<std::string> token);

// "ms ok" / "ms bad:threat"; a text without a blank is no verdict.
std::optional<ScanVerdict> parse_verdict_text(const std::string& text);
std::string verdict_text(std::int64_t ms, const ScanVerdict& verdict);

// The map kept in the file, entries older than 30 days before now_ms dropped (the file then rewritten).
VerdictMap load_cache(const std::filesystem::path& file, std::int64_t now_ms);
// Written compactly in place; failures are ignored (the map in memory stays).
void save_cache(const std::filesystem::path& file, const VerdictMap& map);

// The verdict cache and the pause table with what they need injected, so tests can own one.
class Checker {
public:
    using WallMs = std::function<std::int64_t()>;
    using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

    Checker(std::filesystem::path file, Post post, WallMs wall_ms, Monotonic monotonic);

    std::optional<ScanVerdict> cached_verdict(const std::string& key);
    boost::asio::awaitable<ScanVerdict> check_file(std::string key, std::string bytes,
                                                   std::optional<std::string> token);

private:
    VerdictMap& cache();  // caller holds cache_m_

    std::filesystem::path file_;
    Post post_;
    WallMs wall_ms_;
    Monotonic monotonic_;

    std::mutex cache_m_;
    std::optional<VerdictMap> cache_;
    std::mutex pause_m_;
    std::map<std::string, std::chrono::steady_clock::time_point> pause_;
};

// The process's checker: scan.json of the data folder, the helper service, the real clocks.
Checker& process_checker();
std::optional<ScanVerdict> cached_verdict(const std::string& key);
boost::asio::awaitable<ScanVerdict> check_file(std::string key, std::string bytes,
                                               std::optional<std::string> token);

}  // namespace drelt::core::scan
