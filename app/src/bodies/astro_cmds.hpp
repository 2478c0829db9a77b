#pragma once
// The bodies of the astrology commands: the weather city and weather, the circle, its picture saved into
// the download folder, and the astrology news.
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "commands/command.hpp"
#include "files/main_save.hpp"

namespace drelt::app::astro {

inline constexpr const char* no_bytes_text = "нет байтов картинки";
inline constexpr const char* not_saved_text = "Картинка не сохранилась.";

Answer city_cmd(Call& call);
Answer set_city_cmd(Call& call);
boost::asio::awaitable<Answer> weather_cmd(Call& call);
boost::asio::awaitable<Answer> search_city_cmd(Call& call);
boost::asio::awaitable<Answer> krug_cmd(Call& call);
boost::asio::awaitable<Answer> krug_reading_cmd(Call& call);
boost::asio::awaitable<Answer> krug_text_cmd(Call& call);
Answer krug_save_cmd(Call& call);
boost::asio::awaitable<Answer> kosmos_cmd(Call& call);
boost::asio::awaitable<Answer> kosmos_article_cmd(Call& call);
boost::asio::awaitable<Answer> kosmos_img_cmd(Call& call);

// `krug_save` into this download folder: the picture under Drelt/Pictures, never over a file.
Result<main::SaveReport, std::string> save_picture(const Invocation& inv, const std::filesystem::path& downloads);

}  // namespace drelt::app::astro
