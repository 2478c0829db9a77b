#pragma once
// The self-update: the check loop that notices a newer release, the release kept for the page and the
// tray, and `update_now`, which downloads the release's archive, checks its SHA-256 against the manifest,
// unpacks it beside the program and swaps the program's files with a rollback, then starts the new program
// with "--after-update". No archive without a matching digest is ever unpacked, and nothing it holds may
// land outside the unpack folder.
//
// Lock order: the release slot's mutex is a leaf, held only to copy or replace the record.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/base/update.hpp"
#include "base/event_sink.hpp"
#include "commands/command.hpp"

namespace drelt::app {
class Runtime;
}

namespace drelt::app::update {

using core::update::UpdateManifest;
using Emit = Emitter;

// `NewerUpdate`: the newest release found that is newer than this program; once set, never empty again.
class Releases {
public:
    // A release whose version text differs from the kept one replaces it and is announced.
    void on_new_version(UpdateManifest manifest, const Emit& emit);
    std::optional<UpdateManifest> newer() const;
    std::optional<std::string> info() const;

private:
    mutable std::mutex mutex_;
    std::optional<UpdateManifest> kept_;
};
// The process's slot.
Releases& releases();

// What the check loop waits on and asks; tests hand in their own clock.
struct LoopDeps {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<Result<std::optional<UpdateManifest>, std::string>()> check;
    std::function<void(UpdateManifest)> on_new;
};
inline constexpr std::chrono::seconds first_check{15};
inline constexpr std::chrono::seconds check_period{300};
// `update::check_loop`: 15 s, then a check every 300 s; the first failure of a streak is journalled and
// the next success says the server answers again. Runs `rounds` checks, forever without a count.
void check_loop(const LoopDeps& deps, std::optional<int> rounds = std::nullopt);

// `update::start`: the remnants of a replaced version go, then the check thread starts (detached).
void start(Emit emit, Runtime& runtime, const std::filesystem::path& program_folder);

// `update::emit_update_go`: the panel shown, then "update_go" to the pages.
void emit_update_go(App& app);

// The archive's address: the repository followed by the path, or "Неверный путь к файлу обновления.".
Result<std::string, std::string> check_url(const std::string& repo, std::string_view path);
// The digest of the download against the manifest's: trimmed, same length, equal ignoring ASCII case.
bool digest_matches(std::string_view computed, std::string_view expected);

// The archive into `folder`. Every entry must stay inside it: an absolute name, a ".." component, or a link
// whose target leaves the folder refuses the whole archive before anything is written.
Status unpack(const std::filesystem::path& archive, const std::filesystem::path& folder);

// A rename step of the install; tests fail chosen ones.
using Rename = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// What `install` did, so a relaunch that fails can put the old program back.
struct Swap {
    std::vector<std::string> set_aside;
    std::vector<std::string> moved_in;
};
// `update::install`: every top-level entry of the release folder R replaces the one of the program folder P
// (set aside as NAME.old first); a failure puts everything back.
Result<Swap, std::string> install(const std::filesystem::path& release, const std::filesystem::path& program,
                                  const Rename& rename = rename_entry);
// Undoes a whole swap: the new entries back into R, the old names back in P.
void roll_back(const Swap& swap, const std::filesystem::path& release, const std::filesystem::path& program,
               const Rename& rename = rename_entry);

// `update::remove_remnants`: entries ending in ".old" and ".drelt-update" in the program folder.
void remove_remnants(const std::filesystem::path& program_folder);

// Starts the program with the one argument "--after-update"; the system's error text when it cannot start.
using Spawn = std::function<Status(const std::filesystem::path& program)>;
Status spawn_after_update(const std::filesystem::path& program);

// Far above any release: a server that sends more fills no disk.
inline constexpr std::uint64_t max_download_bytes = 1ull << 30;

// What `update_now` reaches; the command fills it from the running program.
struct NowDeps {
    std::filesystem::path program_file;    // empty: the system could not tell it
    std::string program_error;             // why, then
    std::filesystem::path data_dir;
    std::string repo;
    Releases* releases = nullptr;
    boost::asio::any_io_executor blocking;  // unpacking runs here
    Rename rename = rename_entry;
    Spawn spawn = spawn_after_update;
    std::function<void()> exit;             // ends this program once the new one runs
    std::uint64_t max_download = max_download_bytes;  // the archive's ceiling; tests lower it
};
boost::asio::awaitable<Status> update_now(NowDeps deps);

// The running program's file (/proc/self/exe).
Result<std::filesystem::path, std::string> program_file();

// Commands `update_info` and `update_now`.
Answer info_cmd(Call& call);
boost::asio::awaitable<Answer> now_cmd(Call& call);
// The blocking pool `update_now` unpacks on; set by the program's setup.
void set_blocking(boost::asio::any_io_executor executor);

}  // namespace drelt::app::update
