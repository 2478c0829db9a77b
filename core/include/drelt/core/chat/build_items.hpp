#pragma once
// The open chat's timeline items turned into the Msg list the page draws. Pure apart from the copies of
// the hidden set, the pinned set and the pending map it takes.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "drelt/core/chat/items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/matrix/timeline/item.hpp"

namespace drelt::core::chat {

inline constexpr const char* gallery_msgtype = "dm.diviridu.gallery";
inline constexpr const char* played_key = "dev.drelt.played";
inline constexpr const char* circle_name = "кружок.mp4";
inline constexpr std::uint64_t circle_max_ms = 65000;

// The list with the process's hidden events left out.
std::vector<Msg> build_items(std::span<const matrix::timeline::TimelineItem> items, const OpenContext& ctx);
std::vector<Msg> build_items(std::span<const matrix::timeline::TimelineItem> items, const OpenContext& ctx,
                             const std::set<std::string>& hidden);

// One event's Msg (`read` and `pinned` false), or nothing when it is not shown.
std::optional<Msg> item_from_event(const matrix::timeline::EventItem& item, const std::string& id,
                                   const OpenContext& ctx);

std::vector<MsgReact> build_reacts(const std::vector<matrix::timeline::ReactionGroup>& groups,
                                   const std::string& own_user);

struct ImageContent {
    std::vector<MsgMedia> media;
    std::string caption;
    std::optional<std::string> html;
};
// The pictures and caption of an image message or a gallery; nothing for other messages.
std::optional<ImageContent> image_content(const nlohmann::json& content);
std::vector<MsgMedia> gallery_items(const nlohmann::json& content, bool pictures);
std::optional<MsgVideo> circle_of(const nlohmann::json& content);
std::optional<MsgAudio> audio_of(const nlohmann::json& content);

// The chat list's one-line summary (lib::content_summary) of a timeline content: the reply block's text, a
// pin's text.
std::string content_summary(matrix::timeline::ContentKind kind, const nlohmann::json& content);
// The display name when known and not empty, else the localpart of the user id.
std::string name_or_localpart(const std::optional<std::string>& display_name, std::string_view user_id);

// The media source of a message or info block: {"file": ...} for encrypted media, else {"url": ...}.
std::optional<nlohmann::json> media_source(const nlohmann::json& object, const char* file_key = "file",
                                           const char* url_key = "url");

}  // namespace drelt::core::chat
