#pragma once
// What the core needs of a signed-in Matrix client. The Matrix layer's client is adapted to this, so the
// core's rules can be exercised against an in-memory account as well as a real homeserver.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::core {

// Raw JSON text of an account-data content, or none when the account holds no such type.
using RawContent = std::optional<std::string>;

// The signed-in user's global account data.
class AccountData {
public:
    virtual ~AccountData() = default;
    // The copy in the client's local store as sync delivered it (and as successful writes left it).
    // Fails only when the store cannot be read.
    virtual Result<RawContent, std::string> local(const std::string& type) = 0;
    // Asks the homeserver now; M_NOT_FOUND is none, any other failure (or no signed-in user) an error.
    virtual boost::asio::awaitable<Result<RawContent, std::string>> fetch(const std::string& type) = 0;
    // Stores the raw content under the type (PUT). When the server accepts, the local copy holds the
    // new content before this returns, so a following read never sees the older value.
    virtual boost::asio::awaitable<Status> put(const std::string& type, const std::string& raw) = 0;
};

// The signed-in Matrix client as the core holds it in its client slot.
class Client {
public:
    virtual ~Client() = default;
    // The session's current access token; none when the client holds no session tokens.
    virtual std::optional<std::string> access_token() const = 0;
    virtual AccountData& account_data() = 0;
};

}  // namespace drelt::core
