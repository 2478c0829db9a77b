// The real Element Call (the call folder the build lays out) in drelt-call, with the test as drelt's widget
// driver: it answers the page's requests as a same-room host would, with no homeserver behind it. No LiveKit
// service exists here, so the call itself connects nowhere; the page gets to its lobby and into the call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "program.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using callwin_test::Program;
using nlohmann::json;

constexpr const char* kRoom = "!room:localhost";
constexpr const char* kMe = "@alice:localhost";

json state_event(const std::string& type, const std::string& key, json content) {
    return {{"type", type},       {"state_key", key},  {"sender", kMe},
            {"room_id", kRoom},   {"event_id", "$" + type}, {"origin_server_ts", 1700000000000},
            {"content", content}};
}

// The widget driver's side, as small as brings Element Call to its lobby.
class StandInDriver {
public:
    explicit StandInDriver(Program& p) : p_(p) {}

    // Handles one "F" message; false when it was not one.
    bool handle(const std::string& line) {
        if (line.rfind("F ", 0) != 0) return false;
        const json m = json::parse(line.substr(2), nullptr, false);
        if (!m.is_object()) return true;
        widget_ = m.value("widgetId", widget_);
        const std::string action = m.value("action", "");
        if (m.value("api", "") == "fromWidget" && !m.contains("response")) {
            actions_.push_back(action);
            // The page says it has joined; its call-member record would follow once LiveKit answers.
            if (action == "io.element.join") joined_ = true;
            answer(m, response_to(action, m.value("data", json::object())));
        } else if (m.value("api", "") == "toWidget" && action == "capabilities" && m.contains("response")) {
            const json caps = m["response"].value("capabilities", json::array());
            send({{"api", "toWidget"}, {"widgetId", widget_}, {"requestId", "host-2"}, {"action", "notify_capabilities"},
                  {"data", {{"requested", caps}, {"approved", caps}}}});
        }
        if (!started_) {
            started_ = true;
            send({{"api", "toWidget"}, {"widgetId", widget_}, {"requestId", "host-1"}, {"action", "capabilities"},
                  {"data", json::object()}});
        }
        return true;
    }

    bool joined() const { return joined_; }
    const std::vector<std::string>& actions() const { return actions_; }

private:
    json response_to(const std::string& action, const json& data) {
        if (action == "supported_api_versions")
            return {{"supported_versions", {"0.0.1", "0.0.2", "org.matrix.msc2762", "org.matrix.msc2871",
                                            "org.matrix.msc2876", "org.matrix.msc3819", "org.matrix.msc4157"}}};
        if (action == "org.matrix.msc2876.read_events") {
            const std::string type = data.value("type", "");
            json events = json::array();
            if (type == "m.room.create") events.push_back(state_event(type, "", {{"creator", kMe}, {"room_version", "10"}}));
            if (type == "m.room.member")
                events.push_back(state_event(type, kMe, {{"membership", "join"}, {"displayname", "Alice"}}));
            if (type == "m.room.name") events.push_back(state_event(type, "", {{"name", "Probe room"}}));
            return {{"events", events}};
        }
        if (action == "get_openid") return {{"state", "blocked"}};
        if (action == "send_event") return {{"room_id", kRoom}, {"event_id", "$sent" + std::to_string(++sent_)}};
        if (action == "set_always_on_screen") return {{"success", true}};
        return json::object();
    }

    void answer(json m, json response) {
        m["response"] = std::move(response);
        send(m);
    }
    void send(const json& m) { p_.send("T " + m.dump() + "\n"); }

    Program& p_;
    std::string widget_ = "w1";
    bool started_ = false;
    bool joined_ = false;
    int sent_ = 0;
    std::vector<std::string> actions_;
};

class ElementCall : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = callwin_test::missing_display(); !why.empty()) GTEST_FAIL() << why;
        setenv("DRELT_CALL_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream", 1);
    }
    void TearDown() override { unsetenv("DRELT_CALL_CHROMIUM_FLAGS"); }

    std::unique_ptr<Program> start(const std::string& extra) {
        const std::string url =
            "drelt-call://call/element-call/index.html#?widgetId=w1&parentUrl=drelt-call%3A%2F%2Fcall%2F"
            "&roomId=%21room%3Alocalhost&userId=%40alice%3Alocalhost&deviceId=DEV1&baseUrl=http%3A%2F%2F127.0.0.1%3A9"
            "&intent=start_call&perParticipantE2EE=true&lang=en&theme=dark&header=standard&confineToRoom=true"
            "&preload=false" + extra;
        const std::string config =
            R"({"livekit":{"livekit_service_url":"https://127.0.0.1:9"},"matrix_rtc_session":{"wait_for_key_rotation_ms":5000}})";
        return std::make_unique<Program>(
            std::vector<std::string>{"--url", url, "--widget", "w1", "--root", DRELT_CALL_ROOT, "--config", config,
                                     "--ca", (s_.path() / "call/ca.pem").string(), "--hosts", "127.0.0.1",
                                     "--title", callwin_test::unique_title("Element Call")},
            s_.path() / "chromium.log");
    }

    // Plays the driver until done() or the wait is over.
    bool drive(Program& p, StandInDriver& d, const std::function<bool()>& done, std::chrono::milliseconds wait) {
        const auto until = callwin_test::Clock::now() + wait;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - callwin_test::Clock::now());
            if (left <= 0ms) return false;
            auto l = p.line(std::min<std::chrono::milliseconds>(left, 500ms));
            if (l) d.handle(*l);
        }
        return true;
    }

    callwin_test::Scratch s_;
};

TEST_F(ElementCall, ReachesItsLobbyThroughTheBridgeWithBothPatches) {
    auto p = start("");
    StandInDriver d(*p);
    ASSERT_TRUE(drive(*p, d, [&] { return p->saw("R"); }, 60s)) << p->log_tail();
    // The page asks for the room's state once it has its capabilities; then it shows the lobby.
    ASSERT_TRUE(drive(*p, d, [&] {
        return std::count(d.actions().begin(), d.actions().end(), "org.matrix.msc2876.read_events") >= 2;
    }, 60s)) << "Element Call did not read the room";
    drive(*p, d, [] { return false; }, 5s);
    callwin_test::screenshot("callwin-element-call-lobby");
    EXPECT_FALSE(d.joined()) << "the lobby joined the call by itself";
    // A real click on "Join call" (in the middle of the preview, a little below its centre) joins.
    p->send("D R 336 100 100 960 640\n");
    drive(*p, d, [] { return false; }, 1s);
    callwin_test::xdotool("mousemove 580 504");
    drive(*p, d, [] { return false; }, 300ms);
    // A busy machine may lose a click.
    for (int i = 0; i < 3 && !d.joined(); ++i) {
        callwin_test::xdotool("click 1");
        drive(*p, d, [&] { return d.joined(); }, 6s);
    }
    EXPECT_TRUE(d.joined()) << "the click did not join the call";
    EXPECT_TRUE(p->saw("L сетка звонка: показ экрана — клеткой сетки"));
    EXPECT_FALSE(p->saw("L показ экрана: комната LiveKit в бандле не нашлась"));
    EXPECT_FALSE(p->saw("L в index.html нет <head> — мост не встал"));
    p->close_input();
    EXPECT_TRUE(p->exit_status(30s));
}

TEST_F(ElementCall, GoesIntoTheCallWithSkipLobby) {
    auto p = start("&skipLobby=true");
    StandInDriver d(*p);
    ASSERT_TRUE(drive(*p, d, [&] { return d.joined(); }, 90s))
        << "the page did not join; it asked for: " << testing::PrintToString(d.actions());
    drive(*p, d, [] { return false; }, 4s);
    callwin_test::screenshot("callwin-element-call-in-call");
    // Hanging up goes through the page, which ends the call itself.
    p->send("H\n");
    EXPECT_TRUE(drive(*p, d, [&] { return p->saw("L движок → im.vector.hangup"); }, 10s));
    auto status = p->exit_status(30s);
    ASSERT_TRUE(status);
}

}  // namespace
