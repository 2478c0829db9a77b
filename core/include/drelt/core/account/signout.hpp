#pragma once
// Signing this computer out, and the local wipe that a sign-out and a sign-out from another device share.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::settings {

// The folders of the data folder the wipe erases, in order: the Matrix stores, then every clear copy of
// chat content (drafts, pictures, prepared and opened files, call minutes). Empty without a data folder.
std::vector<std::filesystem::path> session_folders();

// Ends the session's tasks, sync, chat, client and identity, deletes both credential entries and the
// session's folders. Never fails: what cannot be deleted is journalled, and the wipe goes on.
boost::asio::awaitable<void> wipe_session(std::shared_ptr<Core> core, std::string reason);

// Command `logout`: the server's logout first; only when it ended the session is anything erased.
boost::asio::awaitable<Status> logout(std::shared_ptr<Core> core);

}  // namespace drelt::core::settings
