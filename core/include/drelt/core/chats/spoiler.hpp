#pragma once
// Short plain text of a message that never shows what its HTML hides as spoilers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace drelt::core::chat {

inline constexpr const char* hidden_words = "[скрыто]";

struct FormattedBody {
    std::string format;
    std::string body;
};

// The plain body with each spoiler's words replaced by "[скрыто]"; "[скрыто]" alone when a spoiler's
// words cannot be found in the body. Never fails.
std::string html_to_text(const std::string& body, const std::optional<FormattedBody>& formatted);
// The same, reading `body`, `format` and `formatted_body` of a message content.
std::string html_to_text(const nlohmann::json& content);

// The plain words of every spoiler span of the HTML, in document order.
std::vector<std::string> spoiler_texts(const std::string& html);

}  // namespace drelt::core::chat
