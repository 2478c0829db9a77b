#pragma once
// The page's received-media commands (chat_photo, circle_file, article_image) and the news-feed
// picture folder with its clean-up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "drelt/core/media/media_fetch.hpp"

namespace drelt::core::lib {

std::filesystem::path feed_img_dir();  // "feed-img" in the data folder; not created here
inline constexpr std::chrono::seconds feed_img_kept{1'382'400};  // 16 days

// Deletes plain files of the folder last modified before now minus 16 days; answers how many went.
std::size_t clean_feed_cache(const std::filesystem::path& dir, std::filesystem::file_time_type now);
void clean_feed_cache();

// The shell's picture reduction: fitted into 1280, WebP 80, as WebP bytes; none when not a picture.
using ReducePicture = std::function<std::optional<std::string>(std::span<const std::uint8_t> bytes)>;

// The reduction runs on the blocking pool; the command waits for it.
boost::asio::awaitable<Result<std::string, std::string>> chat_photo(FetchContext ctx, nlohmann::json src,
                                                                    ReducePicture reduce,
                                                                    boost::asio::any_io_executor blocking,
                                                                    MediaOrigin origin = MediaOrigin::received);
boost::asio::awaitable<Result<std::string, std::string>> circle_file(FetchContext ctx, nlohmann::json src);
boost::asio::awaitable<Result<std::string, std::string>> article_image(FetchContext ctx, nlohmann::json file);

}  // namespace drelt::core::lib
