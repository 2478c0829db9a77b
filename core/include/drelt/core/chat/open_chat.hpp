#pragma once
// The open chat's live feed: the window it gathers changes in, the item list and pins row it emits, and
// paging back. The record itself is base/open.hpp.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "drelt/core/state/open.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::chat {

// How long the feed gathers changes before it rebuilds; tests shorten or lengthen it while feeds of
// earlier chats may still be reading it.
std::atomic<std::chrono::milliseconds>& collection_window();

void emit_timeline(const matrix::timeline::Timeline& timeline, const OpenContext& ctx, const OpenSink& sink,
                   const std::string& room);

// One pass over the pinned timeline: the pins row, the stored set of pinned ids, and the live list
// again when that set changed.
void pins_pass(const matrix::timeline::Timeline& pinned,
               const std::weak_ptr<matrix::timeline::Timeline>& live, OpenContext& ctx, const OpenSink& sink,
               const std::string& room);

}  // namespace drelt::core::chat

namespace drelt::core::lib {
// Command `older`: one page back in the open chat; true once the room's start is reached.
boost::asio::awaitable<Result<bool, std::string>> older(std::shared_ptr<Core> core);
}  // namespace drelt::core::lib
