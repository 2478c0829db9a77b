#pragma once
// The bodies of the shell's file commands: what the attach sheet is about to send (`look`), article
// pictures, downloads and showing them, and bytes of the page kept as a file (`stash`).
#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command.hpp"
#include "files/media_win.hpp"

namespace drelt::app::main {

nlohmann::ordered_json to_json(const media_win::LookItem& item);
nlohmann::ordered_json to_json(const media_win::ArticlePicture& picture);

// The file name of a stash: the header "x-name" when it holds only visible ASCII and tabs, percent-decoded
// and read as UTF-8 (an invalid sequence becomes U+FFFD); empty otherwise.
std::string stash_name(const std::map<std::string, std::string>& headers);

boost::asio::awaitable<Answer> look_cmd(Call& call);
boost::asio::awaitable<Answer> article_pictures_cmd(Call& call);
boost::asio::awaitable<Answer> download_cmd(Call& call);
Answer show_downloads_cmd(Call& call);
Answer stash_cmd(Call& call);

}  // namespace drelt::app::main
