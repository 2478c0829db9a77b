#pragma once
// The computer's own stores: their sizes and erasing the caches; the wallpaper photos; the feed's
// channel-list file. The file work runs on the picture pool, never on the run time's workers.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/platform/result.hpp"
#include "commands/command.hpp"

namespace drelt::app::settings {

// The folder of a store key (mx, open, feed, kosmos, downloads); none for any other text.
std::optional<std::filesystem::path> store_dir_of(std::string_view key);
// Bytes of the folder's tree; links add nothing and are never followed; what cannot be read counts 0.
std::uint64_t folder_size(const std::filesystem::path& folder);
nlohmann::ordered_json storage_sizes();
// Erases a cache (open, feed, kosmos) with its folder; "это не кэш" for any other key.
Status clear_store(std::string_view key);

// wall.jpg without a room, else wall-<FNV-1a of the room id, 16 hex digits>.jpg, in the data folder.
std::filesystem::path wallpaper_path(const std::optional<std::string>& room);
// With a path: the picture fitted to 1600 and stored first. Answers the stored wallpaper as a data URL,
// or none when there is none.
Result<std::optional<std::string>, std::string> write_wallpaper(const std::optional<std::string>& room,
                                                                const std::optional<std::string>& path);
void drop_wallpaper(const std::string& room);
// At most the first MiB of the file, as text with ill-formed UTF-8 replaced by U+FFFD.
Result<std::string, std::string> read_feed_list(const std::filesystem::path& file);

boost::asio::awaitable<Answer> storage_cmd(Call& call);
boost::asio::awaitable<Answer> storage_clear_cmd(Call& call);
boost::asio::awaitable<Answer> wall_photo_cmd(Call& call);
Answer wall_drop_cmd(Call& call);
boost::asio::awaitable<Answer> feed_list_file_cmd(Call& call);

}  // namespace drelt::app::settings
