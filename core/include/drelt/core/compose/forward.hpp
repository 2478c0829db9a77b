#pragma once
// Forwarding one message of the open chat into another chat: the copy is made from the message's own
// event (its latest edit, no relation, no mentions, an own list as its current text), and every file it
// refers to is fetched and checked before anything is sent. Into a chat with encryption the copy refers
// to the same media; into one without, no key of an encrypted file is ever copied: each such file goes up
// again there (the message's own files as plain media, any other under a key of its own).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drelt/core/chat/items.hpp"
#include "drelt/matrix/timeline/item.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::lib {
// A message's or gallery element's media reference: {"file": ...} when "file" is an object, else
// {"url": ...} when "url" is a text; none otherwise.
std::optional<nlohmann::json> forward_file(const nlohmann::json& object);
}  // namespace drelt::core::lib

namespace drelt::core::chat {

inline constexpr const char* not_forwardable_text = "Такое сообщение не пересылается.";
inline constexpr const char* forward_fetch_failed_text = "Файл не скачался — переслать не вышло.";
inline constexpr const char* forward_no_room_text = "Чата уже нет.";
inline constexpr const char* forward_bad_room_text = "неверный адрес чата";
inline constexpr const char* forward_sealed_text = "Зашифрованный файл не пересылается в открытый чат.";

// The antivirus refusal of a file to forward: the only answer of `forward` that begins with "Антивирус".
std::string forward_danger_text(const std::string& threat);

// The copy's content from the item's latest event JSON; `list_now` gives the list as the chat shows it
// now (asked only for a message of the program's own list).
Result<nlohmann::json, std::string> forward_content(const matrix::timeline::EventItem& item,
                                                    const std::function<std::optional<MsgTodo>()>& list_now);

// Where the content's references sit, in checking order: the content itself ("") and each element of its
// "itemtypes" ("/itemtypes/N") that holds one.
std::vector<nlohmann::json::json_pointer> forward_spots(const nlohmann::json& content);

// Every object inside the content that carries the key of an encrypted file.
bool carries_file_key(const nlohmann::json& value);
std::vector<nlohmann::json::json_pointer> sealed_files(const nlohmann::json& content);

boost::asio::awaitable<Status> forward(std::shared_ptr<Core> core, std::string id, std::string to);

}  // namespace drelt::core::chat
