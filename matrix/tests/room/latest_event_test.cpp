#include "drelt/matrix/room/latest_event.hpp"

#include <gtest/gtest.h>

namespace drelt::matrix::room {
namespace {

using nlohmann::json;

json ev(const std::string& type, const std::string& sender, json content = json::object()) {
    return json{{"type", type},
                {"sender", sender},
                {"event_id", "$e"},
                {"origin_server_ts", 5},
                {"content", content}};
}

struct Case {
    const char* what;
    json event;
    bool latest;
    bool bumps;
    bool unread;
};

TEST(LatestEventRules, Table) {
    json edit{{"msgtype", "m.text"},
              {"body", "* x"},
              {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$x"}}}};
    json redacted = ev("m.room.message", "@b:hs", json::object());
    redacted["unsigned"] = {{"redacted_because", json::object()}};
    json member = ev("m.room.member", "@b:hs", {{"membership", "join"}});
    member["state_key"] = "@b:hs";
    json own_join = ev("m.room.member", "@me:hs", {{"membership", "join"}});
    own_join["state_key"] = "@me:hs";
    json call = ev("org.matrix.msc3401.call.member", "@b:hs");
    call["state_key"] = "_@b:hs_D_m.call";

    const Case cases[] = {
        {"text from another", ev("m.room.message", "@b:hs", {{"msgtype", "m.text"}, {"body", "hi"}}), true,
         true, true},
        {"own text", ev("m.room.message", "@me:hs", {{"msgtype", "m.text"}}), true, true, false},
        {"notice", ev("m.room.message", "@b:hs", {{"msgtype", "m.notice"}}), true, true, false},
        {"encrypted", ev("m.room.encrypted", "@b:hs"), true, true, true},
        {"sticker", ev("m.sticker", "@b:hs"), true, true, true},
        {"edit", ev("m.room.message", "@b:hs", edit), false, false, false},
        {"reaction", ev("m.reaction", "@b:hs"), false, false, false},
        {"redaction", ev("m.room.redaction", "@b:hs"), false, false, false},
        {"redacted message", redacted, true, true, false},
        {"other's join", member, true, false, false},
        {"own join", own_join, true, true, false},
        {"call membership", call, false, false, false},
        {"call hangup", ev("m.call.hangup", "@b:hs"), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can_be_latest(c.event), c.latest) << c.what;
        EXPECT_EQ(bumps_recency(c.event, "@me:hs"), c.bumps) << c.what;
        EXPECT_EQ(counts_as_unread(c.event, "@me:hs"), c.unread) << c.what;
    }
    EXPECT_EQ(edit_target(ev("m.room.message", "@b:hs", edit)), "$x");
}

}  // namespace
}  // namespace drelt::matrix::room
