/*
 * Makes Matrix event JSON and runs it through a timeline model and build_items, so a test can look
 * at the finished list. The free functions only make JSON; it takes effect once Chat::add or
 * Chat::echo puts it into the model. Each build reads the model, the context and the hidden set
 * afresh, so a test may change any of them between two calls.
 */
#pragma once
// A chat for the item tests: the real timeline model fed with event JSON as a homeserver sends it,
// and the open chat's context around it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/items.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/matrix/timeline/model.hpp"

namespace drelt::core::chat::test {

using nlohmann::json;
namespace tl = matrix::timeline;

inline const std::string me = "@me:hs";
inline const std::string alice = "@alice:hs";
inline const std::string bob = "@bob:hs";

inline json event(const std::string& id, const std::string& sender, const std::string& type, json content,
                  std::int64_t ts = 1000) {
    return {{"event_id", id},
            {"sender", sender},
            {"type", type},
            {"content", std::move(content)},
            {"origin_server_ts", ts}};
}

inline json message(const std::string& id, const std::string& sender, json content, std::int64_t ts = 1000) {
    return event(id, sender, "m.room.message", std::move(content), ts);
}

inline json text(const std::string& id, const std::string& sender, const std::string& body,
                 std::int64_t ts = 1000) {
    return message(id, sender, {{"msgtype", "m.text"}, {"body", body}}, ts);
}

inline json reaction(const std::string& id, const std::string& sender, const std::string& target,
                     const std::string& key) {
    return event(id, sender, "m.reaction",
                 {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}},
                 3000);
}

struct Chat {
    // The model and the context each keep the own user, and both must be given the same id, or own
    // messages would be judged differently in the two places.
    explicit Chat(bool dm = false) : model(tl::TimelineOptions{me, timeline_filter, {}}) {
        ctx.own_user = me;
        ctx.dm = dm;
        ctx.proof_of = [](const tl::EventItem&) { return SenderProof::plain; };
    }

    // The span covers the by-value parameter, which lives until the call returns. Returning the
    // chat lets events be chained in timeline order.
    Chat& add(json e) {
        model.push_back_events(std::span<const json>(&e, 1));
        return *this;
    }
    std::string echo(const std::string& txn, json content, std::int64_t ts = 9000) {
        model.add_local_echo({txn, "m.room.message", std::move(content), ts});
        return txn;
    }

    std::vector<Msg> build() const { return build_items(model.items(), ctx, hidden); }
    json items() const { return items_to_json(build()); }
    // The one shown item's JSON.
    json only() const {
        // With no item or several, the result holds only a count, so checks on an item's fields
        // fail and a dump shows how many there were.
        json all = items();
        return all.size() == 1 ? all[0] : json{{"count", all.size()}};
    }

    OpenContext ctx;
    tl::TimelineModel model;
    std::set<std::string> hidden;
};

}  // namespace drelt::core::chat::test
