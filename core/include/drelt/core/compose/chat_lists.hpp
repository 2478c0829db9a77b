#pragma once
// In-chat lists written into the open chat: a new list, the replacement of its title, items and note, and
// the check of one item. A list's state is read only through the open chat's item builder (the same pass
// that draws the feed), so who may replace it is judged exactly as the feed judges it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/chat/items.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
struct Open;
}  // namespace drelt::core

namespace drelt::core::chat {

inline constexpr const char* list_gone_text = "Списка уже нет.";
inline constexpr const char* list_item_gone_text = "Пункта уже нет.";
inline constexpr const char* list_empty_text = "Нужен хотя бы один пункт.";
inline constexpr const char* list_too_long_text = "Пунктов больше 200 — раздели на два списка.";
inline constexpr const char* list_not_sent_text = "Не отправилось";
inline constexpr const char* list_not_yours_text = "Править этот список может только его автор или админ.";

// --- ids and texts -------------------------------------------------------------------------------------

// SipHash with `c` compression and `d` finalisation rounds over the bytes, keyed by (k0, k1).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d);
// A new item id: up to 8 characters of [0-9a-z], from a keyed hash of the time with per-thread keys.
std::string new_item_id();

// The list's plain text: the title or "Список", one "- " line per item, the note when there is one.
std::string list_text(const std::string& title, const std::vector<std::string>& items, const std::string& note);
std::string list_text(const MsgTodo& list);
// The title as operation lines name it: "Список" when it is empty.
std::string list_title(const std::string& title);

// Each text with a new id: [{"id", "x"}].
nlohmann::json new_list_items(const std::vector<std::string>& texts);
// Each text takes the id of the first unused current item with exactly that text, else a new one.
nlohmann::json merge_list_items(const std::vector<std::string>& texts, const std::vector<MsgTodoItem>& current);

// The list of the open chat's message with this event id as the feed shows it now (hidden messages left
// out, every operation applied); "Списка уже нет." when no shown message with that id holds a list.
Result<MsgTodo, std::string> find_list(const Open& open, const std::string& event);

// Queues an operation message into the open chat; its echo shows the operation at once.
Status send_list_op(Open& open, const std::string& body, nlohmann::json op);

// --- commands ------------------------------------------------------------------------------------------

boost::asio::awaitable<Status> todo_new(std::shared_ptr<Core> core, std::string title,
                                        std::vector<std::string> items, std::string note);
boost::asio::awaitable<Status> todo_set(std::shared_ptr<Core> core, std::string list, std::string title,
                                        std::vector<std::string> items, std::string note);
boost::asio::awaitable<Status> todo_check(std::shared_ptr<Core> core, std::string list, std::string item, bool on);

}  // namespace drelt::core::chat
