#pragma once
// What the user sends or changes in the open chat: text, replies with a quoted fragment, edits,
// reactions, deleting and pinning. Each command holds the open chat from its first step to its answer,
// so they run one after another and the chat cannot be closed under them.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/matrix/timeline/item.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
struct Open;
}  // namespace drelt::core

namespace drelt::core::chat {

inline constexpr const char* gone_text = "Сообщения уже нет.";
inline constexpr const char* still_sending_text = "Сообщение ещё отправляется.";
inline constexpr const char* reply_failed_text = "Не отправилось";
inline constexpr const char* edit_failed_text = "Правка не ушла";
inline constexpr const char* delete_failed_text = "Не удалилось";
inline constexpr const char* pin_failed_text = "Не получилось — нет прав или нет соединения";

// A failure of a command's inner steps goes to the journal as "what: cause" and comes back unchanged.
void journal_failure(std::string_view what, const std::string& cause);
template <typename T>
Result<T, std::string> log_failure(std::string_view what, Result<T, std::string> outcome) {
    if (!outcome) journal_failure(what, outcome.error());
    return outcome;
}

// The open chat's event item with this timeline id, as it stands now; "Сообщения уже нет." when no item
// has exactly this id or it is a virtual one (a day divider, the read marker).
Result<matrix::timeline::EventItem, std::string> find_item(const Open& open, const std::string& id);

// --- contents --------------------------------------------------------------------------------------

// An m.text message: the body as given, formatted when there is HTML.
nlohmann::json text_content(const std::string& body, const std::optional<std::string>& html);
// A picture's or file's content with a new caption: the media kept, the caption gone when blank.
nlohmann::json caption_content(const nlohmann::json& media, const std::string& text,
                               const std::optional<std::string>& html);
// The pinned list after pinning (appended at the end) or unpinning (its first occurrence removed);
// none when it already is as asked.
std::optional<std::vector<std::string>> pinned_after(std::vector<std::string> pinned, const std::string& event,
                                                     bool on);
// The pinned ids of an m.room.pinned_events content; anything but strings is skipped.
std::vector<std::string> pinned_of(const nlohmann::json& content);

// --- commands ----------------------------------------------------------------------------------------

boost::asio::awaitable<Status> send(std::shared_ptr<Core> core, std::string text, std::optional<std::string> html);
boost::asio::awaitable<Status> reply(std::shared_ptr<Core> core, std::string id, std::string text,
                                     std::optional<std::string> html, std::optional<std::string> quote,
                                     std::optional<std::uint64_t> at);
boost::asio::awaitable<Status> edit(std::shared_ptr<Core> core, std::string id, std::string text,
                                    std::optional<std::string> html);
boost::asio::awaitable<Status> react(std::shared_ptr<Core> core, std::string id, std::string key);
// With an event id and `all` false the event is hidden on this computer; otherwise the item is redacted
// for everyone, or its sending cancelled while it is queued.
boost::asio::awaitable<Status> remove(std::shared_ptr<Core> core, std::string id, std::optional<std::string> event,
                                      bool all);
boost::asio::awaitable<Status> pin(std::shared_ptr<Core> core, std::string event, bool on);

}  // namespace drelt::core::chat
