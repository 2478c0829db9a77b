#pragma once
// Sending an article: its pictures, local files in the send or article folder, go up as encrypted files
// one after another and replace their paths in the document, then one message carries the plain body, the
// HTML when given, and the document under the program's own keys. The files are deleted once it is queued.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/core/chat/own_content.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::chat {

inline constexpr const char* picture_gone_text = "Картинка пропала с диска — вставь её заново";
inline constexpr const char* picture_outside_text = "картинка не из папки отправки";
inline constexpr const char* picture_not_up_text = "Картинка не ушла на сервер";

// A picture's path made canonical (links followed), and only when it then lies inside one of the folders
// (whole path components); the folders are taken as given.
Result<std::filesystem::path, std::string> article_picture(const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& folders);

// The send and article folders, each canonical when it can be made so.
std::vector<std::filesystem::path> article_folders();

// The message content of an article.
nlohmann::json article_content(const std::string& body, const std::optional<std::string>& html,
                               nlohmann::json doc);

// The command: to `room` when given (the chat the article was written for), else to the open chat.
boost::asio::awaitable<Status> send_article(std::shared_ptr<Core> core, std::string body,
                                            std::optional<std::string> html, nlohmann::json doc,
                                            std::optional<std::string> room);

}  // namespace drelt::core::chat
