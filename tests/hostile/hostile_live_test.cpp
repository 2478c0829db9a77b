// Nothing another member sends stops drelt: the real program, signed in to the test homeserver, with the
// test peer as the other member of an encrypted chat it has open and of a plain one it has not. Every row
// of the hostile table goes into both, each followed by a plain message; that message shows in the open
// chat and in the chat's row within 10 s, and afterwards the sign-out answers within 5 s.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contents.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace ts = drelt::testsupport;

namespace {

class HostileLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        live_ = std::make_unique<LivePage>("hostile", ts::homeserver_tls());
    }
    void TearDown() override { live_.reset(); }

    // Whether the open chat's feed and the chat's row show the text within 10 s.
    bool feed_shows(const std::string& text) {
        return live_->has("return [...document.querySelectorAll('#feed .msgRow')].some((r) => "
                          "r.textContent.includes(arguments[0]));",
                          10000, json::array({text}));
    }
    bool row_shows(const std::string& chat, const std::string& text) {
        return live_->has("return [...document.querySelectorAll('#rooms .row')].some((r) => "
                          "r.querySelector('.rowName').textContent === arguments[0] && "
                          "r.querySelector('.rowLast').textContent.includes(arguments[1]));",
                          10000, json::array({chat, text}));
    }
    std::string feed_dump() {
        return live_->page()
            .run("return [...document.querySelectorAll('#feed .msgRow')].slice(-4).map((r) => "
                 "r.textContent.slice(0, 80));")
            .dump();
    }

    // Sends the row as it is; false when the homeserver refused it (it checks a reaction's key itself), so
    // it never reaches anyone.
    static bool send(ts::Peer& peer, const std::string& room, const drelt::hostile::Row& row) {
        const json got = peer.call(
            {{"cmd", "send_event"}, {"room", room}, {"type", row.type}, {"content", row.content}, {"raw", true}});
        if (got.value("ok", false)) return true;
        const std::string error = got.value("error", std::string());
        EXPECT_NE(error.find("[400]"), std::string::npos) << row.name << ": " << error;
        return false;
    }

    std::unique_ptr<LivePage> live_;
};

TEST_F(HostileLive, NothingAMemberSendsStopsTheOpenChatTheChatListOrTheSignOut) {
    const auto me = ts::register_user("hostile");
    const auto mallory = ts::register_user("hostilepeer");
    ts::Peer peer("hostile-peer");
    peer.must({{"cmd", "login"},
               {"homeserver", ts::homeserver()},
               {"user", mallory.localpart},
               {"password", mallory.password}});
    const std::string open = peer.must({{"cmd", "create_room"},
                                        {"name", "Враги"},
                                        {"invite", {me.user_id}},
                                        {"encrypted", true}})["room_id"];
    const std::string closed =
        peer.must({{"cmd", "create_room"}, {"name", "Тылы"}, {"invite", {me.user_id}}})["room_id"];
    for (const auto& room : {open, closed})
        ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
                         .contains("failed"));

    ASSERT_TRUE(live_->start()) << "the page did not come up";
    ASSERT_TRUE(live_->sign_in(me, "Враги")) << "the chat row did not come";
    ASSERT_TRUE(live_->shows_row("Тылы", 60000));
    const std::string target =
        peer.must({{"cmd", "send_text"}, {"room", open}, {"body", "цель"}})["event_id"];
    const std::string target_closed =
        peer.must({{"cmd", "send_text"}, {"room", closed}, {"body", "цель"}})["event_id"];
    ASSERT_TRUE(live_->open_row("Враги"));
    ASSERT_TRUE(feed_shows("цель"));

    // An encrypted event must stay under the server's 64 KB once sealed: its long body is shorter.
    int n = 0;
    std::vector<std::string> refused;
    for (const auto& row : drelt::hostile::rows(target, 40'000)) {
        SCOPED_TRACE("open chat: " + row.name);
        if (!send(peer, open, row)) refused.push_back(row.name);
        const std::string plain = "после " + std::to_string(++n);
        peer.must({{"cmd", "send_text"}, {"room", open}, {"body", plain}});
        EXPECT_TRUE(feed_shows(plain)) << feed_dump();
        EXPECT_TRUE(row_shows("Враги", plain));
    }
    for (const auto& row : drelt::hostile::rows(target_closed)) {
        SCOPED_TRACE("chat not open: " + row.name);
        if (!send(peer, closed, row)) refused.push_back(row.name);
        const std::string plain = "после " + std::to_string(++n);
        peer.must({{"cmd", "send_text"}, {"room", closed}, {"body", plain}});
        EXPECT_TRUE(row_shows("Тылы", plain));
    }
    // Synapse checks a reaction's key (in both chats: the relation stays in the clear) and a plain message's
    // body before it takes them; every other row reached drelt.
    EXPECT_EQ(refused, (std::vector<std::string>{"reaction whose key is a number", "msgtype a number, body a list",
                                                 "reaction whose key is a number"}));
    // The open chat still follows its room after all of it.
    peer.must({{"cmd", "send_text"}, {"room", open}, {"body", "напоследок"}});
    EXPECT_TRUE(feed_shows("напоследок")) << feed_dump();

    const json out = live_->page().run_async(
        "const done = arguments[0]; setTimeout(() => done('no answer in 5 s'), 5000);"
        "window.__DRELT__.invoke('logout').then(() => done('ok'), (e) => done('failed: ' + String(e)));");
    EXPECT_EQ(out, "ok");
}

}  // namespace
