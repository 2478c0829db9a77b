// The doubt mark in the real drelt: a friend's phone writes into an encrypted room, then a new device of the
// friend's, which has no cross-signing, writes too. The phone's message shows no mark; the new device's
// message carries it with its tooltip. A screenshot of the panel lands in the run's screenshots folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;

namespace {

class TrustLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        live_ = std::make_unique<LivePage>("trust", ts::homeserver_tls());
    }
    void TearDown() override { live_.reset(); }
    std::unique_ptr<LivePage> live_;
};

const char* kMarks = R"JS(
const el = document.getElementById('feed');
return [...el.querySelectorAll('.msgRow')].map((r) => {
  const m = r.querySelector('.doubtMark');
  const box = m ? m.getBoundingClientRect() : null;
  return [r.querySelector('.text') ? r.querySelector('.text').textContent : '', m ? m.title : null,
    !!box && box.width > 0 && box.height > 0];
});
)JS";

TEST_F(TrustLive, AMessageFromADeviceNobodyVouchesForCarriesTheMark) {
    const auto me = ts::register_user("trust");
    const auto bob = ts::register_user("trustbob");
    ts::Peer phone("trust-phone");
    phone.must({{"cmd", "login"},
                {"homeserver", ts::homeserver()},
                {"user", bob.localpart},
                {"password", bob.password},
                {"device_name", "телефон"}});
    const std::string room = phone.must({{"cmd", "create_room"},
                                         {"name", "Секреты"},
                                         {"invite", {me.user_id}},
                                         {"encrypted", true}})["room_id"];
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
                     .contains("failed"));

    ASSERT_TRUE(live_->start()) << "the page did not come up";
    ASSERT_TRUE(live_->sign_in(me, "Секреты")) << "the chat row did not come";
    live_->page().run("[...document.querySelectorAll('#rooms .row')].find((r) => r.textContent.includes('Секреты'))"
                      ".click(); return null;");
    phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "С телефона"}});
    // Shown without a mark: this device has Bob's device list, with the phone as his first device.
    const std::string plain_shown = R"JS(
return [...document.querySelectorAll('#feed .msgRow')].some((r) => r.textContent.includes('С телефона') &&
  !r.querySelector('.doubtMark'));
)JS";
    ASSERT_TRUE(live_->has(plain_shown, 60000)) << live_->page().run(kMarks).dump();

    // A device Bob signs in with later, without cross-signing: nothing vouches for it.
    ts::Peer laptop("trust-laptop");
    laptop.must({{"cmd", "login"},
                 {"homeserver", ts::homeserver()},
                 {"user", bob.localpart},
                 {"password", bob.password},
                 {"device_name", "ноутбук"}});
    laptop.must({{"cmd", "send_text"}, {"room", room}, {"body", "С нового устройства"}});
    const std::string marked = R"JS(
return [...document.querySelectorAll('#feed .msgRow')].some((r) => r.textContent.includes('С нового устройства') &&
  !!r.querySelector('.doubtMark'));
)JS";
    ASSERT_TRUE(live_->has(marked, 60000)) << live_->page().run(kMarks).dump();
    const json rows = live_->page().run(kMarks);
    const std::string tip = "Не удалось подтвердить отправителя";
    EXPECT_EQ(rows, json::array({json::array({"С телефона", nullptr, false}),
                                 json::array({"С нового устройства", tip, true})}))
        << rows.dump();

    const fs::path file = live_->shot("feed-trust-mark-live.png");
    EXPECT_TRUE(fs::exists(file)) << file;
}

}  // namespace
