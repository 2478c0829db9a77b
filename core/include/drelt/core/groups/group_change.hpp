#pragma once
// Changing what a group shows of itself and who holds which place in it: name, topic and photo (with the
// photo of its public page at the helper service), admins, removals and the four member rights. Whether
// the user may do any of it is the homeserver's to say.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::group {

inline constexpr std::size_t name_chars = 60;
inline constexpr std::size_t topic_chars = 250;
inline constexpr std::int64_t admin_level = 50;
inline constexpr std::uint32_t room_photo_side = 512;

inline constexpr const char* no_name = "Впиши название.";
inline constexpr const char* not_a_picture = "Это не картинка.";
inline constexpr const char* unknown_right = "неизвестное право";

// Trimmed first, then cut to so many characters: a blank at the cut stays.
std::string cut_text(std::string_view typed, std::size_t chars);
// The content of a plain-text topic.
nlohmann::json topic_content(const std::string& topic);

// The power levels after the change, every other entry as read; an error when what was read is no
// object (then nothing may be written).
Result<nlohmann::json, std::string> with_admin(nlohmann::json content, const std::string& user, bool admin);
Result<nlohmann::json, std::string> with_right(nlohmann::json content, std::uint8_t which, bool all);

// `group_name`, `group_topic`.
boost::asio::awaitable<Status> group_name(Core& core, std::string room, std::string name);
boost::asio::awaitable<Status> group_topic(Core& core, std::string room, std::string topic);

// The square JPEG the shell made of the chosen picture, with its side in pixels.
struct RoomPhoto {
    std::string jpeg;
    std::uint32_t side = 0;
};
// The body of `group_photo` once the picture is made: sets it (none removes the photo). Answers whether
// the group has a join link, whose page photo must then follow.
boost::asio::awaitable<Result<bool, std::string>> set_group_photo(Core& core, std::string room,
                                                                  std::optional<RoomPhoto> photo);
// The whole room photo for the page photo: none when the room has none; otherwise the user text of what
// failed (a failed download is journalled as such).
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> room_photo_bytes(Core& core,
                                                                                         std::string room);
// Puts the page photo to the helper service, or withdraws it when there is none; journals the outcome.
boost::asio::awaitable<void> publish_group_face(Core& core, std::optional<std::string> face,
                                                std::string room);

// `group_admin`, `group_kick`, `group_right`.
boost::asio::awaitable<Status> group_admin(Core& core, std::string room, std::string user, bool admin);
boost::asio::awaitable<Status> group_kick(Core& core, std::string room, std::string user);
boost::asio::awaitable<Status> group_right(Core& core, std::string room, std::uint8_t which, bool all);

}  // namespace drelt::core::group
