#pragma once
// Handing received files and links to the rest of the desktop: safe names, the refusal of runnable
// types (by name and by content), the open cache, opening through GIO's default handlers, and the
// progress of a file being fetched ("fetching").
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drelt/platform/result.hpp"

namespace drelt::app::main {

inline constexpr std::string_view runnable_refusal =
    "Такой файл может запустить программу — открывать не буду. Скачай его и проверь.";
inline constexpr std::chrono::seconds open_cache_age{172'800};  // 48 hours

// A safe file name from a name that came in a message; never empty.
std::string clean_file_name(std::string_view name);
// Extensions of types that run something: the Windows list and the Linux ones (desktop entries,
// scripts, ELF, AppImage, packages).
bool is_runnable_name(std::string_view name);
// The name's type as the desktop sees it (shared MIME database) is a runnable one.
bool is_runnable_type_by_name(std::string_view name);
// The leading bytes are those of a program, a script, a desktop entry or a package.
bool is_runnable_content(std::span<const std::uint8_t> leading);
bool is_runnable_file(const std::filesystem::path& path);

// Opens a path or an address with the desktop's default handler (GIO); blocks until it answered.
Status shell_open(const std::string& target);

// --- links --------------------------------------------------------------------------------------------
bool is_telegram_username(std::string_view text);
// The application link for a Telegram web link, when it is one of the forms the app knows.
std::optional<std::string> telegram_app_link(std::string_view url);
// What open_link hands to the desktop: the address, or the app link when the app is installed.
Result<std::string, std::string> link_target(std::string_view url, bool telegram_installed);
// The command `open_link`.
Status open_link(const std::string& url);

// --- the open cache -----------------------------------------------------------------------------------
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// 16 lowercase hex digits of SipHash-1-3 (keys zero) of the compact JSON text and one byte 0xFF.
std::string cache_folder_name(const nlohmann::json& src);
std::filesystem::path open_cache_dir();  // cache/open in the data folder
// Removes entries last written more than 48 hours before now; failures are skipped.
void clear_open_cache(const std::filesystem::path& dir, std::filesystem::file_time_type now);

// --- fetch progress -----------------------------------------------------------------------------------
using Emit = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

// Turns (received, total) into "fetching" {key, frac}, once per whole percent; the first always goes.
class FetchProgress {
public:
    FetchProgress(std::string key, std::optional<std::uint64_t> size, Emit emit);
    void operator()(std::uint64_t received, std::uint64_t total);

private:
    std::string key_;
    std::optional<std::uint64_t> size_;
    Emit emit_;
    std::atomic<std::int32_t> last_{INT32_MIN};
};

// --- open_file ----------------------------------------------------------------------------------------
struct OpenFileArgs {
    nlohmann::json src;
    std::string name;
    std::string key;
    std::optional<std::uint64_t> size;
};
OpenFileArgs open_file_args(const nlohmann::json& args);

using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Fetches a received file (checked by the antivirus) into the given file, streamed with a size limit.
// An error that begins with "danger:" is the antivirus's refusal.
using DownloadFn = std::function<boost::asio::awaitable<Status>(
    const nlohmann::json& src, const std::filesystem::path& into, ProgressFn progress)>;

// A download of bytes (lib::download_file) as a DownloadFn: the bytes are written to the given file,
// readable and writable by the user only.
using FetchBytes = std::function<boost::asio::awaitable<Result<std::string, std::string>>(
    const nlohmann::json& src, ProgressFn progress)>;
DownloadFn download_into_file(FetchBytes fetch);

struct OpenFileDeps {
    std::filesystem::path cache_dir = open_cache_dir();
    DownloadFn download;
    std::function<Status(const std::string& target)> open = shell_open;
    std::function<void()> hide_panel;  // posts the panel's hiding to the main thread
    Emit emit;
    std::function<std::filesystem::file_time_type()> now = std::filesystem::file_time_type::clock::now;
};

// The command `open_file`: null (success) or the error text for the page.
boost::asio::awaitable<Status> open_file(OpenFileArgs args, const OpenFileDeps& deps);

}  // namespace drelt::app::main
