#pragma once
// The bodies of the media commands: received pictures, video notes, voice notes and avatars as data URLs,
// opening files and links, and sending photos and documents to the open chat.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/command.hpp"
#include "files/main_open.hpp"

namespace drelt::app::main {

// Picture work of the media commands; its own pool, so a slow picture never holds up the run time.
boost::asio::thread_pool& picture_pool();

// The core's event emission, for as long as the core lives.
Emit core_emit(const std::shared_ptr<core::Core>& core);
// A received file fetched, decrypted and checked into a path, for the signed-in session.
DownloadFn core_download(std::shared_ptr<core::Core> core);

boost::asio::awaitable<Answer> chat_photo_cmd(Call& call);
boost::asio::awaitable<Answer> circle_file_cmd(Call& call);
boost::asio::awaitable<Answer> article_image_cmd(Call& call);
boost::asio::awaitable<Answer> voice_file_cmd(Call& call);
boost::asio::awaitable<Answer> avatar_cmd(Call& call);
boost::asio::awaitable<Answer> face_cmd(Call& call);
boost::asio::awaitable<Answer> open_file_cmd(Call& call);
boost::asio::awaitable<Answer> send_photos_cmd(Call& call);
boost::asio::awaitable<Answer> send_docs_cmd(Call& call);
Answer open_link_cmd(Call& call);

}  // namespace drelt::app::main
