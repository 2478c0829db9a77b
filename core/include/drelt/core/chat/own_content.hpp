#pragma once
// The program's own content keys (quotes, in-chat lists and their operations, articles, call
// recordings), read in either the program's or the phone app's prefix, and the lists' operations applied.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/chat/items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/matrix/timeline/item.hpp"

namespace drelt::core::chat {

inline constexpr std::string_view quote_key = "ru.dastrin.drelt.quote";
inline constexpr std::string_view list_key = "ru.dastrin.drelt.list";
inline constexpr std::string_view list_op_key = "ru.dastrin.drelt.list.op";
inline constexpr std::string_view article_key = "ru.dastrin.drelt.article";
inline constexpr std::string_view doc_key = "ru.dastrin.drelt.doc";
inline constexpr std::string_view callrec_key = "ru.dastrin.drelt.callrec";

inline constexpr std::size_t list_title_chars = 200;
inline constexpr std::size_t list_text_chars = 500;
inline constexpr std::size_t list_note_chars = 500;
inline constexpr std::size_t list_items_max = 200;

// The phone app's form of a key.
std::string phone_key(std::string_view key);
// A plain substring test for the key or its phone form: cheap enough for every event.
bool mentions_key(std::string_view json_text, std::string_view key);

// The own content value under `key`: from the newest JSON of a remote event (objects only), else for
// a local echo or an own item from the open chat's pending map (under the body text; a quote under the
// key, a line feed and the body).
std::optional<nlohmann::json> own_content(const matrix::timeline::EventItem& item, std::string_view key,
                                          const std::string& body, const OpenContext& ctx);

// An article's document, only from a remote event whose content marks it an article; null otherwise.
nlohmann::json article_doc(const matrix::timeline::EventItem& item);

// A list in the ChatList form, cut to the limits; every item not done, no author.
MsgTodo parse_list(const nlohmann::json& value);

// How far the item's own decryption vouches for its sender: the proof an open chat gives its context.
SenderProof sender_proof(const matrix::timeline::EventItem& item);

// Who a list operation of this item counts as coming from, or nobody when the sender is not vouched for.
std::optional<std::string> vouched_sender(const matrix::timeline::EventItem& item, const OpenContext& ctx);

// Applies every list operation to the earlier list it names and drops the operations' items.
std::vector<Msg> apply_list_ops(std::vector<Msg> items, const OpenContext& ctx);

}  // namespace drelt::core::chat
