#pragma once
// The news feed's pictures: post pictures from the AI server's "/feed/img/" and the avatars of public
// channels of the outside messenger (the "og:image" of their web page), cached in "feed-img" of the data
// folder and handed to the page as data URLs. A cache file is written under a hidden temporary name and
// renamed, so a cut write is never served.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::feed {

inline constexpr std::uint64_t avatar_max_bytes = 2'097'152;
inline constexpr std::uint64_t page_read_bytes = 2'097'152;  // the most of a channel page that is read
inline constexpr std::string_view og_marker = R"(<meta property="og:image" content=")";

// 1 to 119 bytes of ASCII letters, digits, ".", "_" and "-", not beginning with ".".
bool picture_name_ok(std::string_view name);
// 4 to 32 ASCII letters, digits and "_".
bool channel_name_ok(std::string_view user);
// The picture address of a channel page: what follows the first marker up to the next quote (or marker,
// or the end), when it is at least 8 bytes and begins with "https://".
std::optional<std::string> og_image(std::string_view page);

// The command `feed_img`: a data URL of the post picture, from the cache when there.
boost::asio::awaitable<Result<std::string, std::string>> picture(Core& core, std::string name);
// The command `feed_avatar`: a data URL of the channel's picture, none when its page has none.
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> avatar(std::string user);

}  // namespace drelt::core::feed
