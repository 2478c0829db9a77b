#pragma once
// Read receipts of one room: the latest receipt of each user per receipt type and thread, from m.receipt
// ephemeral events.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drelt::matrix::room {

inline constexpr const char* unthreaded = "";  // a receipt without thread_id

struct Receipt {
    std::string user_id;
    std::string type;    // "m.read" or "m.read.private"
    std::string thread;  // "" (unthreaded), "main" or a thread root
    std::string event_id;
    std::int64_t ts = 0;

    bool operator==(const Receipt&) const = default;
};

class Receipts {
public:
    // Applies an m.receipt event's content; answers the users whose receipts changed.
    std::vector<std::string> apply(const nlohmann::json& content);

    std::vector<Receipt> for_event(std::string_view event_id) const;
    std::optional<Receipt> of_user(std::string_view user_id, std::string_view type,
                                   std::string_view thread) const;
    // The user's read receipts (both types, unthreaded and main thread).
    std::vector<Receipt> reads_of_user(std::string_view user_id) const;
    const std::vector<Receipt>& all() const { return receipts_; }
    bool empty() const { return receipts_.empty(); }

    nlohmann::json to_json() const;
    static Receipts from_json(const nlohmann::json& j);

private:
    std::vector<Receipt> receipts_;
};

}  // namespace drelt::matrix::room
