// The QR sign-in in the real drelt, driven through WebKitWebDriver: the login window draws its code, a
// standard reader (zbarimg) reads it off a screenshot of the window as the phone's camera would, the
// scripted phone hands over a login token and the recovery key through the fake helper service, and the
// program signs in, recovers the account's secrets and shows its chats.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace ts = drelt::testsupport;

namespace {

std::string output_of(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The account set up the way the phone does it (secret storage, key backup, encrypted history).
json bootstrap_like_the_phone(const ts::Account& account) {
    const std::string out = output_of("node '" + std::string(DRELT_SECRETS_PEER) + "' '" + ts::homeserver() + "' '" +
                                      account.localpart + "' '" + account.password + "'");
    return json::parse(out, nullptr, false);
}

TEST(QrSignInPage, ThePhoneReadsTheCodeOffTheScreenAndTheComputerSignsIn) {
    if (!std::getenv("DRELT_TEST_FAKE")) GTEST_SKIP() << "needs the fake services (tests/env/session)";
    auto me = ts::register_user("qrpage");
    const json phone = bootstrap_like_the_phone(me);
    ASSERT_TRUE(phone.is_object() && phone.contains("recovery_key")) << "the phone's set-up failed";

    LivePage live("qr-page", ts::homeserver_tls(), {"DRELT_SERVICE_URL=" + ts::fake_service()});
    ASSERT_TRUE(live.start());
    ASSERT_TRUE(live.has("const b = document.getElementById('qr'); return !document.getElementById('enter').hidden && "
                         "!b.hidden && !!b.querySelector('svg path');",
                         30000))
        << "no code in the login window";
    EXPECT_EQ(live.page().run("return document.getElementById('qrAgain').hidden;"), true);
    EXPECT_EQ(live.page().run("return document.getElementById('qrHint').hidden;"), false);

    const auto shot = live.shot("qr-login.png", "");
    ASSERT_TRUE(std::filesystem::exists(shot));
    const std::string read = output_of("zbarimg -q --raw -Sbinary '" + shot.string() + "' 2>/dev/null");
    ASSERT_TRUE(read.starts_with("drelt-link:1:")) << "zbarimg read: " << read;

    ts::Peer handset("qr-page-phone");
    handset.must({{"cmd", "login"},
                  {"homeserver", ts::homeserver()},
                  {"user", me.localpart},
                  {"password", me.password},
                  {"crypto", false}});
    handset.must({{"cmd", "link_answer"},
                  {"qr", read},
                  {"service", ts::fake_service()},
                  {"password", me.password},
                  {"key", phone["recovery_key"]}});

    // Signed in and recovered: the chat list, no key form, nothing left of the login window.
    EXPECT_TRUE(live.has("return document.getElementById('enter').hidden && document.getElementById('login').hidden && "
                         "document.getElementById('keys').hidden && !document.getElementById('rooms').hidden && "
                         "document.getElementById('status').textContent === '';",
                         90000))
        << "status: " << live.page().run("return document.getElementById('status').textContent;");
    EXPECT_EQ(live.page().run("return document.getElementById('qr').innerHTML;"), "");
    // And it said which account the phone's handover entered.
    EXPECT_TRUE(live.has("const t = document.getElementById('toast'); return !!t && t.textContent === 'Вошёл: " +
                             me.user_id + "';",
                         30000))
        << "toast: " << live.page().run("const t = document.getElementById('toast'); return t ? t.textContent : null;");
    EXPECT_TRUE(live.has("return document.querySelectorAll('#rooms .row').length > 0;", 30000)) << "no chat rows";
}

}  // namespace
