#pragma once
// The group's own flags (hide_members, secure), kept in its state event of the program's type, or of
// the phone's type when the program's is absent.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace drelt::matrix {
class Client;
}

namespace drelt::core::group {

inline constexpr const char* flags_kind = "ru.dastrin.drelt.group";

// Read from the server, not the local state. The content object (empty when there is none or it is not
// an object), or none when it could not be read; that failure is journalled here.
boost::asio::awaitable<std::optional<nlohmann::json>> read_group_flags(std::shared_ptr<matrix::Client> client,
                                                                       std::string room);

}  // namespace drelt::core::group
