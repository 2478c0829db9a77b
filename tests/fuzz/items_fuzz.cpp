// One timeline event's JSON as any member may send it, between a message it may point at and a plain one,
// through the timeline model and the item builder with the own-content readers, to the item list's JSON.
// Nothing may throw (each item's guard would journal it, and here that line is a crash), read a key a
// value lacks (the JSON library's own checks run), or trip the address and undefined-behaviour checks.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/hidden.hpp"
#include "drelt/core/chat/items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/matrix/timeline/model.hpp"

namespace chat = drelt::core::chat;
namespace tl = drelt::matrix::timeline;
using nlohmann::json;

// The few things of the core around the item builder, as the fuzz target needs them: an error line in the
// journal is an item that threw, and no event is hidden.
namespace drelt::core::journal {
void write(bool error, std::string_view text) {
    if (!error) return;
    std::fprintf(stderr, "journal error line: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}
}  // namespace drelt::core::journal

namespace drelt::core::chat {
HiddenEvents::HiddenEvents(std::filesystem::path file) : file_(std::move(file)) {}
std::set<std::string> HiddenEvents::copy() const { return {}; }
HiddenEvents& hidden_events() {
    static HiddenEvents none{std::filesystem::path()};
    return none;
}
}  // namespace drelt::core::chat

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json event = json::parse(data, data + size, nullptr, false);
    if (event.is_discarded()) return 0;
    tl::TimelineModel model(tl::TimelineOptions{"@me:fuzz", chat::timeline_filter, {}});
    const json target = {{"event_id", "$target"},
                         {"sender", "@alice:fuzz"},
                         {"type", "m.room.message"},
                         {"origin_server_ts", 1000},
                         {"content", {{"msgtype", "m.text"}, {"body", "цель"}, {"ru.dastrin.drelt.list",
                                                                              {{"t", "L"}, {"i", {{{"id", "a"}, {"x", "x"}}}}}}}}};
    json plain = target;
    plain["event_id"] = "$plain";
    plain["content"] = {{"msgtype", "m.text"}, {"body", "после"}};
    const std::vector<json> events{target, event, plain};
    model.push_back_events(events);
    chat::OpenContext ctx;
    ctx.own_user = "@me:fuzz";
    ctx.proof_of = [](const tl::EventItem&) { return chat::SenderProof::plain; };
    const auto items = model.items();
    const auto list = chat::build_items(std::span<const tl::TimelineItem>(items), ctx);
    // The page is handed this text; it must be whole JSON.
    const std::string text = chat::items_to_json(list).dump(-1, ' ', false, json::error_handler_t::replace);
    // The plain message after it still shows, unless the event names it (an edit or a redaction of it may
    // change or take it, as they should).
    const bool names_plain = event.dump(-1, ' ', false, json::error_handler_t::replace).find("$plain") !=
                             std::string::npos;
    if (!names_plain && (list.empty() || list.back().body != "после")) std::abort();
    return text.empty() ? 1 : 0;
}
