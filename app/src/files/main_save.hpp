#pragma once
// Saving received photos and files into the user's download folder, one folder of the product with a
// folder per kind of file, under names that never replace a file; and showing what was saved in the file
// manager. A name from a message only ever becomes a file name in a folder of ours, never part of a
// command line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/platform/result.hpp"
#include "commands/command.hpp"
#include "files/main_open.hpp"

namespace drelt::app::main {

inline constexpr std::string_view product_folder = "Drelt";
inline constexpr std::string_view no_downloads_text = "Папки «Загрузки» нет, и создать её не вышло.";

// The answer of `download`, keys in this order.
struct SaveReport {
    std::uint64_t saved = 0;   // files written
    std::uint64_t total = 0;   // items asked for
    std::uint64_t danger = 0;  // items the antivirus stopped
    std::string last;          // the name the last file got; "" when none was written
    std::string place;         // the download folder's name as the user sees it
    std::string show;          // for show_downloads: "Drelt/<kind>/<last>" when one kind folder got them all
};
nlohmann::ordered_json to_json(const SaveReport& report);

// The desktop's download folder (XDG user dirs, so it may be localised, "~/Загрузки"); else ~/Downloads.
std::filesystem::path downloads_dir();
// Its last component; "Загрузки" when it has none.
std::string place_name(const std::filesystem::path& downloads);
// "Pictures", "Videos", "Documents", "Music", "Archives" or "Other", by the name's extension.
std::string download_subdir(std::string_view name);

// The n-th name tried for a file: the name itself for 1, else "stem (n).ext" (archive.tar (2).gz).
std::string candidate_name(const std::string& name, int n);

// Writes the file's contents into the descriptor; false when that failed. May be asked twice.
// The folders of `folder` that are missing, made with the user's own mode: they are the user's, in the
// download folder, not the program's.
void create_user_folders(const std::filesystem::path& folder, std::error_code& ec);

using Fill = std::function<bool(int fd)>;
enum class WriteWay {
    unnamed,  // an O_TMPFILE file linked to its name when whole
    hidden,   // a hidden temporary name moved to its name when whole (file systems without O_TMPFILE)
};
// The file is written whole before it gets a name, and a name is taken only when nothing stands there,
// so two writers never share a file and no half file is ever seen under a real name. Tries the
// candidates 1 to 999; answers the name used, or nothing.
std::optional<std::string> write_unique(const std::filesystem::path& folder, const std::string& name,
                                        const Fill& fill, WriteWay way = WriteWay::unnamed);
std::optional<std::string> write_unique(const std::filesystem::path& folder, const std::string& name,
                                        std::string_view bytes, WriteWay way = WriteWay::unnamed);

struct DownloadDeps {
    std::filesystem::path downloads;        // the download folder
    std::filesystem::path staging;          // where a file is fetched before it is saved (the data folder's)
    DownloadFn download;                    // fetches, decrypts and checks one file into a path
    boost::asio::any_io_executor blocking;  // the picture work
    Emit emit;
};
// The staging folder of the data folder ("cache/save").
std::filesystem::path save_staging_dir();

// The command `download`.
boost::asio::awaitable<Result<SaveReport, std::string>> download(std::vector<DownloadItem> items,
                                                                 const DownloadDeps& deps);

struct ShowDeps {
    std::filesystem::path downloads;
    std::function<Status(const std::string& uri)> show_item;  // the file manager with the file selected
    std::function<Status(const std::string& target)> open;    // a folder in the file manager
};
// org.freedesktop.FileManager1.ShowItems of the URI over the session bus.
Status show_item_in_file_manager(const std::string& uri);
// The command `show_downloads`: `path` relative to the download folder.
Status show_in_explorer(const std::optional<std::string>& path, const ShowDeps& deps);

}  // namespace drelt::app::main
