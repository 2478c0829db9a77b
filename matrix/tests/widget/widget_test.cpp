// The widget machine, the driver's queues and run, and the call page's address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "drelt/matrix/widget/driver.hpp"
#include "drelt/matrix/widget/element_call.hpp"
#include "drelt/matrix/widget/machine.hpp"

namespace drelt::matrix::widget {
namespace {

using nlohmann::json;
using Kind = Action::Kind;
namespace asio = boost::asio;

const std::string kRoom = "!r:hs";
const std::string kWidget = "w1";

// Builds a request as the page would send it. The default id "p1" is the one the tests look for in
// the machine's replies, and the widget parameter lets a test speak for a widget the machine does
// not serve.
json from_widget(const std::string& action, json data, const std::string& id = "p1",
                 const std::string& widget = kWidget) {
    // In nlohmann's brace syntax a list made up of [string, value] pairs becomes a JSON object, so
    // this is one envelope with five keys.
    return {{"api", "fromWidget"}, {"widgetId", widget}, {"requestId", id}, {"action", action}, {"data", data}};
}

// Keeps the order of the actions and drops those that are not texts for the page, so a size check
// on the result says nothing about other work asked for. A text that is not valid JSON throws here
// and fails the test.
std::vector<json> page_texts(const std::vector<Action>& actions) {
    std::vector<json> out;
    for (const auto& a : actions)
        if (a.kind == Kind::to_page) out.push_back(json::parse(a.text));
    return out;
}

// The pointer leads into the caller's vector, so the vector must be a named object that outlives
// it. Null means no action of that kind.
const Action* first_of(const std::vector<Action>& actions, Kind kind) {
    for (const auto& a : actions)
        if (a.kind == kind) return &a;
    return nullptr;
}

TEST(Capabilities, ParseAndWriteBack) {
    const json asked = {"org.matrix.msc2762.receive.event:m.room.message#m.text",
                        "org.matrix.msc2762.receive.event:org.matrix.rageshake_request",
                        "org.matrix.msc2762.receive.state_event:m.room.member",
                        "org.matrix.msc2762.receive.state_event:org.matrix.msc3401.call.member#_@a:hs_D_m.call",
                        "org.matrix.msc3819.receive.to_device:io.element.call.encryption_keys",
                        "org.matrix.msc2762.send.event:io.element.call.encryption_keys",
                        "org.matrix.msc2762.send.state_event:org.matrix.msc3401.call.member#_@a:hs_D_m.call",
                        "org.matrix.msc3819.send.to_device:io.element.call.encryption_keys",
                        "io.element.requires_client",
                        "org.matrix.msc4157.update_delayed_event",
                        "org.matrix.msc4157.send.delayed_event",
                        "org.matrix.msc4039.download_file",
                        "org.matrix.msc4515.rtc_transports",
                        "town.robin.msc3846.turn_servers",
                        "m.always_on_screen"};
    const Capabilities c = parse_capabilities(asked);
    // The fifteen strings split without loss: five receive filters, three send filters, six flags
    // and one unknown string.
    EXPECT_EQ(c.read.size(), 5u);
    EXPECT_EQ(c.send.size(), 3u);
    // What follows '#' becomes the third field: the msgtype for a message filter, the state key
    // for a state filter. The indexes 0 and 3 rely on the filters keeping the order in which they
    // were asked for.
    EXPECT_EQ(c.read[0], (Filter{FilterKind::message, "m.room.message", "m.text"}));
    EXPECT_EQ(c.read[3], (Filter{FilterKind::state, "org.matrix.msc3401.call.member", "_@a:hs_D_m.call"}));
    EXPECT_TRUE(c.requires_client && c.update_delayed_events && c.send_delayed_events && c.download_file &&
                c.rtc_transports && c.turn_servers);
    // A string the parser does not know is kept word for word, which is what lets it be written
    // back below.
    EXPECT_EQ(c.other, std::vector<std::string>{"m.always_on_screen"});
    // Compared as sets, because capability_strings may group the strings differently from the
    // page's list.
    auto back = capability_strings(c);
    EXPECT_EQ(std::set<std::string>(back.begin(), back.end()), std::set<std::string>(asked.begin(), asked.end()));

    // `allowed` holds the outcome of a rule already evaluated when the table is built. Rows that
    // expect a refusal negate it, so each row passes when it is true.
    struct Case {
        const char* name;
        bool allowed;
    };
    // A filter without a key matches any key, so "@x:hs" passes for m.room.member, while the call
    // record filter passes "_@a:hs_D_m.call" and not "_@b:hs_E_m.call". Read and send grants are
    // separate: m.room.message with m.text may be read here but not sent.
    const std::vector<Case> rules = {
        {"read m.text", may_read_message(c, "m.room.message", "m.text")},
        {"read m.notice refused", !may_read_message(c, "m.room.message", "m.notice")},
        {"read any member", may_read_state(c, "m.room.member", "@x:hs")},
        {"read own call record", may_read_state(c, "org.matrix.msc3401.call.member", "_@a:hs_D_m.call")},
        {"read another call record refused", !may_read_state(c, "org.matrix.msc3401.call.member", "_@b:hs_E_m.call")},
        {"send own record", may_send_state(c, "org.matrix.msc3401.call.member", "_@a:hs_D_m.call")},
        {"send another's record refused", !may_send_state(c, "org.matrix.msc3401.call.member", "_@b:hs_E_m.call")},
        {"send member state refused", !may_send_state(c, "m.room.member", "@a:hs")},
        {"send message of another type refused", !may_send_message(c, "m.room.message", "m.text")},
        {"to-device in and out", may_read_to_device(c, "io.element.call.encryption_keys") &&
                                     may_send_to_device(c, "io.element.call.encryption_keys")},
        {"other to-device refused", !may_send_to_device(c, "m.room_key")},
    };
    for (const auto& r : rules) EXPECT_TRUE(r.allowed) << r.name;
}

// A machine through negotiation, granting what is asked.
struct Negotiated {
    // Stays usable after the constructor, so a test carries on the same conversation with the
    // granted capabilities in force.
    WidgetMachine m{{kWidget, kRoom}};
    // What the machine asked for once the grant was in: the notice to the page and, when state
    // filters were granted, the read of the room's state.
    std::vector<Action> state_actions;

    // Plays both outer parts of the handshake: the page, which asks for versions and names its
    // capabilities, and the driver, which answers the negotiate action. Checks are EXPECT because
    // gtest's fatal assertions cannot be used in a constructor.
    explicit Negotiated(const json& caps) {
        auto first = m.page_message(from_widget("supported_api_versions", json::object()).dump());
        auto texts = page_texts(first);
        // The machine replies to the version request first and then sends its own capabilities
        // request, so the request is the last text.
        const json ask = texts.back();
        EXPECT_EQ(ask["action"], "capabilities");
        // The answer is the request itself with a response added, so the machine gets its own
        // requestId back unchanged.
        json answer = ask;
        answer["response"] = {{"capabilities", caps}};
        auto negotiate = m.page_message(answer.dump());
        const Action* n = first_of(negotiate, Kind::negotiate);
        EXPECT_TRUE(n);
        Answer granted;
        granted.granted = n->requested;
        // An answer is handed in together with the action it belongs to. The machine resumes from
        // that pair and returns the next actions.
        state_actions = m.answered(*n, granted);
    }
};

TEST(Machine, NegotiationThenStateThePageWaitsFor) {
    // A bare machine is used for the first exchange because Negotiated consumes those texts
    // itself.
    WidgetMachine m({kWidget, kRoom});
    auto first = m.page_message(from_widget("supported_api_versions", json::object()).dump());
    auto texts = page_texts(first);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["requestId"], "p1");
    // One copy is taken so that begin() and end() below belong to the same JSON value.
    const auto versions = texts[0]["response"]["supported_versions"];
    EXPECT_NE(std::find(versions.begin(), versions.end(), "org.matrix.msc2762_update_state"), versions.end());
    EXPECT_EQ(texts[1]["api"], "toWidget");
    EXPECT_EQ(texts[1]["action"], "capabilities");

    // Two plain strings in braces become a JSON array, unlike the pairs in from_widget, which
    // become an object.
    Negotiated n({"org.matrix.msc2762.receive.state_event:m.room.member",
                  "org.matrix.msc2762.receive.state_event:org.matrix.msc3401.call.member"});
    auto notify = page_texts(n.state_actions);
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(notify[0]["action"], "notify_capabilities");
    EXPECT_EQ(notify[0]["data"]["approved"].size(), 2u);
    // Points into n.state_actions, so it stays valid while n lives and that vector is left alone.
    const Action* read = first_of(n.state_actions, Kind::read_state);
    ASSERT_TRUE(read);
    // Both state grants travel in a single read, and a single answer serves them.
    EXPECT_EQ(read->data["filters"].size(), 2u);

    Answer state;
    // The m.room.name event matches neither granted filter. It is there to be dropped, so one of
    // the two events reaches the page.
    state.value = json::array({{{"type", "m.room.member"}, {"state_key", "@a:hs"}, {"room_id", kRoom}},
                               {{"type", "m.room.name"}, {"state_key", ""}, {"room_id", kRoom}}});
    auto update = page_texts(n.m.answered(*read, state));
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0]["action"], "update_state");
    // Only what the filters let through.
    EXPECT_EQ(update[0]["data"]["state"].size(), 1u);

    // Live state of the room comes as an update, other rooms' and unread types not at all.
    auto live = page_texts(n.m.room_event({{"type", "m.room.member"}, {"state_key", "@b:hs"}, {"room_id", kRoom}}));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["action"], "update_state");
    // The same event as above except for its room. The filters alone would let it through, so this
    // pins the comparison of room ids.
    EXPECT_TRUE(n.m.room_event({{"type", "m.room.member"}, {"state_key", "@b:hs"}, {"room_id", "!other:hs"}}).empty());
    EXPECT_TRUE(n.m.room_event({{"type", "m.room.topic"}, {"state_key", ""}, {"room_id", kRoom}}).empty());
}

TEST(Machine, RefusalsAndOtherWidgets) {
    // One state type with a fixed key and one room event type are granted. The refusals below are
    // measured against these two.
    Negotiated n({"org.matrix.msc2762.send.state_event:org.matrix.msc3401.call.member#_@a:hs_D_m.call",
                  "org.matrix.msc2762.send.event:io.element.call.encryption_keys"});
    struct Case {
        const char* name;
        json message;
        std::optional<Kind> action;  // none: refused with an error
    };
    // The "another room" and "delayed" rows use the granted event type, so it is the foreign
    // room_id or the delay that gets them refused. get_openid and get_media_config pass without
    // any grant.
    const std::vector<Case> cases = {
        {"own record", from_widget("send_event", {{"type", "org.matrix.msc3401.call.member"},
                                                   {"state_key", "_@a:hs_D_m.call"}, {"content", json::object()}}),
         Kind::send_event},
        {"another's record", from_widget("send_event", {{"type", "org.matrix.msc3401.call.member"},
                                                         {"state_key", "_@b:hs_E_m.call"}, {"content", json::object()}}),
         std::nullopt},
        {"a granted room event", from_widget("send_event", {{"type", "io.element.call.encryption_keys"}, {"content", json::object()}}),
         Kind::send_event},
        {"ungranted room event", from_widget("send_event", {{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}}}}),
         std::nullopt},
        {"another room", from_widget("send_event", {{"type", "io.element.call.encryption_keys"}, {"room_id", "!x:hs"},
                                                    {"content", json::object()}}),
         std::nullopt},
        {"delayed", from_widget("send_event", {{"type", "io.element.call.encryption_keys"}, {"delay", 1000},
                                               {"content", json::object()}}),
         std::nullopt},
        {"ungranted read", from_widget("org.matrix.msc2876.read_events", {{"type", "m.room.message"}}), std::nullopt},
        {"ungranted to-device", from_widget("send_to_device", {{"type", "m.room_key"}, {"messages", json::object()}}),
         std::nullopt},
        {"TURN without the capability", from_widget("watch_turn_servers", json::object()), std::nullopt},
        {"delayed-event update", from_widget("org.matrix.msc4157.update_delayed_event", {{"action", "send"}}),
         std::nullopt},
        {"openid", from_widget("get_openid", json::object()), Kind::openid},
        {"media config", from_widget("org.matrix.msc4039.get_media_config", json::object()), Kind::media_config},
    };
    // One machine takes all the messages in turn under the same request id, so a refusal must not
    // disturb the requests after it.
    for (const auto& c : cases) {
        auto out = n.m.page_message(c.message.dump());
        ASSERT_EQ(out.size(), 1u) << c.name;
        // An accepted request yields its work alone. The page hears nothing until the answer is
        // passed to answered().
        if (c.action) {
            EXPECT_EQ(out[0].kind, *c.action) << c.name;
        } else {
            // A refusal is answered at once and asks no work of the driver.
            ASSERT_EQ(out[0].kind, Kind::to_page) << c.name;
            const json r = json::parse(out[0].text);
            EXPECT_TRUE(r["response"].contains("error")) << c.name << r.dump();
            EXPECT_EQ(r["requestId"], "p1");
        }
    }
    // get_openid was accepted above, so the widget id "w2" is what makes the machine ignore this
    // one, without even an error reply.
    EXPECT_TRUE(n.m.page_message(from_widget("get_openid", json::object(), "x", "w2").dump()).empty());
    EXPECT_TRUE(n.m.page_message("not json").empty());
}

TEST(Machine, AnswersOfRequests) {
    Negotiated n({"org.matrix.msc2762.receive.event:m.room.message#m.text", "town.robin.msc3846.turn_servers",
                  "org.matrix.msc3819.receive.to_device:io.element.call.encryption_keys"});
    // The request names no msgtype although the grant covers m.text alone. It is let through, and
    // the narrowing happens on the answer.
    auto read = n.m.page_message(from_widget("org.matrix.msc2876.read_events", {{"type", "m.room.message"}, {"limit", 5}}).dump());
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].kind, Kind::read_events);
    EXPECT_EQ(read[0].data["limit"], 5);
    Answer events;
    // Of the two events m.text passes and m.notice is removed, leaving one in the response.
    events.value = json::array({{{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}}}},
                                {{"type", "m.room.message"}, {"content", {{"msgtype", "m.notice"}}}}});
    auto got = page_texts(n.m.answered(read[0], events));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["response"]["events"].size(), 1u);

    auto turn = n.m.page_message(from_widget("watch_turn_servers", json::object(), "t").dump());
    ASSERT_EQ(turn.size(), 1u);
    Answer servers;
    servers.value = json{{"uris", {"turn:t.example:3478"}}, {"username", "u"}, {"password", "p"}, {"ttl", 60}};
    auto pushed = page_texts(n.m.answered(turn[0], servers));
    // The page first gets an empty response that closes its request, then the servers in a
    // separate message that the machine sends on its own account.
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0]["response"], json::object());
    EXPECT_EQ(pushed[1]["action"], "update_turn_servers");
    EXPECT_EQ(pushed[1]["data"]["uris"][0], "turn:t.example:3478");

    auto openid = n.m.page_message(from_widget("get_openid", json::object(), "o").dump());
    Answer failed;
    // Setting the error text turns the same answered() call into a refusal, and the text reaches
    // the page unchanged.
    failed.error = "no server";
    auto refused = page_texts(n.m.answered(openid[0], failed));
    EXPECT_EQ(refused[0]["response"]["error"]["message"], "no server");

    // The last argument says whether the message arrived encrypted and is passed on to the page in
    // the "encrypted" field.
    auto td = page_texts(n.m.to_device({{"type", "io.element.call.encryption_keys"}, {"sender", "@b:hs"},
                                         {"content", {{"keys", json::array()}}}},
                                        true));
    ASSERT_EQ(td.size(), 1u);
    EXPECT_EQ(td[0]["action"], "send_to_device");
    EXPECT_EQ(td[0]["data"]["encrypted"], true);
    EXPECT_TRUE(n.m.to_device({{"type", "m.room_key"}, {"content", json::object()}}, true).empty());
}

// The driver with a step that answers every request with {} and delivers page messages.
struct DriverRun {
    // Declared first, so it is destroyed after the driver and the handle. Nothing in the driver's
    // run advances except while a test runs this context.
    asio::io_context io;
    // The application's end. Its partner, the handle, is the page's end: send() brings page
    // messages in and try_recv() takes out those meant for the page.
    std::shared_ptr<WidgetDriver> driver;
    std::shared_ptr<DriverHandle> handle;
    std::atomic<int> steps{0};
    // When set, the page's end is dropped while a request is being carried out, so the reply that
    // follows has nowhere to go.
    bool release_in_request = false;

    DriverRun() { std::tie(driver, handle) = WidgetDriver::create({kWidget, kRoom}); }
    // The lambda is a coroutine, and its frame reads the captured `this` through the closure
    // object. Both this DriverRun and the returned Step must therefore live until the run is over.
    WidgetDriver::Step step() {
        return [this](const Action& a) -> asio::awaitable<Result<Answer, std::string>> {
            ++steps;
            if (a.kind == Kind::to_page) {
                // to_page() reports a closed page end by returning false. Turning that into an
                // error is what makes the whole run fail.
                if (!driver->to_page(a.text)) co_return fail(std::string("страница закрылась"));
                co_return Answer{};
            }
            // Must come before the answer is returned, so that the handle is already gone when the
            // machine's reply is delivered.
            if (release_in_request) handle.reset();
            Answer ok;
            ok.granted = a.requested;
            ok.value = json::object();
            co_return ok;
        };
    }
    std::future<Result<void, std::string>> start() {
        // The coroutine is only scheduled here and starts when io is run. Its result, or an
        // exception that escapes it, ends up in the future.
        return asio::co_spawn(io, driver->run(step()), asio::use_future);
    }
};

TEST(Driver, EndsWithoutErrorWhenThePageSideIsReleased) {
    DriverRun r;
    auto done = r.start();
    // Sent before io has run, so the message waits in the queue until the driver picks it up.
    EXPECT_TRUE(r.handle->send(from_widget("supported_api_versions", json::object()).dump()));
    r.io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(r.handle->try_recv());  // the versions
    EXPECT_TRUE(r.handle->try_recv());  // the capability request
    // Both texts have been delivered by now, so nothing is pending and the release counts as a
    // normal end.
    r.handle.reset();
    r.io.run_for(std::chrono::milliseconds(50));
    // Polled with zero wait because this same thread runs io: a blocking get() on an unfinished
    // run would hang for good.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(Driver, FailsWhenAMessageForThePageFindsItsEndClosed) {
    DriverRun r;
    r.release_in_request = true;  // the window goes while the homeserver is asked
    auto done = r.start();
    // No handshake comes first, as get_openid is served without one. The step drops the handle and
    // answers {}, the machine turns that into a reply for the page, to_page() finds the end
    // closed, and the run stops with the step's error.
    r.handle->send(from_widget("get_openid", json::object()).dump());
    r.io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "страница закрылась");
}

TEST(Driver, AbortEndsTheRunQuietly) {
    DriverRun r;
    auto done = r.start();
    // Gives the run time to start and settle into waiting, so that abort() interrupts a driver at
    // work.
    r.io.run_for(std::chrono::milliseconds(20));
    r.driver->abort();
    r.io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // The handle still exists, but once the run has been aborted its send() reports that nobody
    // takes the message.
    EXPECT_FALSE(r.handle->send("{}"));
}

TEST(ElementCallAddress, FormEncodedFragment) {
    ElementCallSettings s;
    s.base_url = "drelt-call://call/element-call/index.html";
    s.widget_id = "abc";
    s.intent = "start_call_dm_voice";
    s.per_participant_e2ee = true;
    // The display name exercises form encoding: spaces become '+', '&' becomes %26, '#' becomes
    // %23, and the Cyrillic letter becomes its two UTF-8 bytes, %D0%AF. The missing device id
    // comes out as UNKNOWN.
    SessionValues v{"@me:hs", "!r:hs", "A & B #1 Я", std::nullopt, "https://hs:8448"};
    auto url = compose_call_url(s, v, {"com.dastrin.drelt.desktop", "ru", "dark"});
    ASSERT_TRUE(url) << url.error();
    // The whole string is compared, so the order of parameters is fixed as well. They stand after
    // "#?", in the fragment, which a browser does not send to the server. With no parent_url set,
    // parentUrl repeats the base address.
    EXPECT_EQ(*url,
              "drelt-call://call/element-call/index.html#?userId=%40me%3Ahs&roomId=%21r%3Ahs&widgetId=abc"
              "&parentUrl=drelt-call%3A%2F%2Fcall%2Felement-call%2Findex.html&displayName=A+%26+B+%231+%D0%AF&deviceId=UNKNOWN&baseUrl=https%3A%2F%2Fhs%3A8448&lang=ru&theme=dark"
              "&clientId=com.dastrin.drelt.desktop&perParticipantE2EE=true&intent=start_call_dm_voice&skipLobby=true"
              "&confineToRoom=true&appPrompt=false&preload=false&hideScreensharing=false&controlledAudioDevices=false");
    s.per_participant_e2ee = false;
    // When off, the parameter is left out altogether, not written as "=false" like some of the
    // others.
    EXPECT_EQ(compose_call_url(s, v, {"c", "ru", "dark"})->find("perParticipantE2EE"), std::string::npos);
    s.parent_url = "https://host.example/";
    // The '&' on both sides makes sure the full value is matched and that it replaced the base
    // address.
    EXPECT_NE(compose_call_url(s, v, {"c", "ru", "dark"})->find("&parentUrl=https%3A%2F%2Fhost.example%2F&"),
              std::string::npos);
    // Text that is not an address gives an error, not a half-built URL.
    s.base_url = "no address";
    EXPECT_FALSE(compose_call_url(s, v, {"c", "ru", "dark"}));
}

}  // namespace
}  // namespace drelt::matrix::widget
