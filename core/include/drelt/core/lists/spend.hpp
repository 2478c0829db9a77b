#pragma once
// The expenses view's data: the purchase history and the category catalogue that the phone keeps in the
// account sections at the helper service, read as they are; only the front end turns them into months.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "drelt/core/state/core.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::lists {

inline constexpr const char* spend_failed = "История покупок не пришла.";

struct SpendView {
    nlohmann::json view;     // {"cats", "p"}
    std::size_t purchases = 0;
    std::size_t categories = 0;  // members of the catalogue's data, 0 when it is no object
};

// From the answer of "/account": `p` of the archive section's data when it is an array, and the cats
// section's data when it is an object with a member.
SpendView spend_view(const nlohmann::json& answer);

// The command `spend`: the view, or "История покупок не пришла." with the cause in the journal.
boost::asio::awaitable<Result<nlohmann::json, std::string>> spend(Core& core);

}  // namespace drelt::core::lists
