#pragma once
// Conversations with the owner's AI server.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::talk {

inline constexpr const char* no_brain_text = "У аккаунта нет нейросети";
inline constexpr const char* not_owner_text = "Разговоры с нейросетью пока на телефоне";

// The gate of the conversation features: the AI server's port when the signed-in account owns one;
// otherwise the identity's failure, "У аккаунта нет нейросети" or "Разговоры с нейросетью пока на телефоне".
boost::asio::awaitable<Result<std::uint16_t, std::string>> available(Core& core);

}  // namespace drelt::core::talk
