#pragma once
// The commands of the owner's AI server, forwarded to the core: the brain proxy, feed pictures and
// avatars, speech to text, the conversation socket and the minutes of call recordings.
#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"

namespace drelt::app::ai {

boost::asio::awaitable<Answer> brain(Call& call);
boost::asio::awaitable<Answer> feed_img(Call& call);
boost::asio::awaitable<Answer> feed_avatar(Call& call);
boost::asio::awaitable<Answer> voice_stt(Call& call);
boost::asio::awaitable<Answer> ai_open(Call& call);
boost::asio::awaitable<Answer> ai_close(Call& call);
boost::asio::awaitable<Answer> ai_ask(Call& call);
boost::asio::awaitable<Answer> ai_stop(Call& call);
boost::asio::awaitable<Answer> ai_pic(Call& call);
boost::asio::awaitable<Answer> ai_thumb(Call& call);
boost::asio::awaitable<Answer> call_proto(Call& call);
Answer proto_saved(Call& call);

}  // namespace drelt::app::ai
