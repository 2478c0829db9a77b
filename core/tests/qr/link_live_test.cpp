// The QR sign-in end to end: the computer's meeting at the fake helper service, the scripted phone (the
// test peer, sealing with node:crypto) handing over a login token of the test homeserver and the recovery
// key, the sign-in, the recovery and the sign-out.
#include <gtest/gtest.h>

#include "drelt/core/account/signout.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/session/link.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::link {
namespace {

namespace asio = boost::asio;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

asio::awaitable<json> answer_of(std::shared_ptr<Core> core, bool again) {
    auto got = co_await link::start(std::move(core), again);
    co_return got ? *got : json(got.error());
}

asio::awaitable<std::string> logout_text(std::shared_ptr<Core> core) {
    auto done = co_await settings::logout(std::move(core));
    co_return done ? std::string() : done.error();
}

class LinkLive : public test::LiveCoreTest {
protected:
    void SetUp() override {
        if (!std::getenv("DRELT_TEST_FAKE")) GTEST_SKIP() << "needs the fake services (tests/env/session)";
        service_.emplace("DRELT_SERVICE_URL", ts::fake_service());
    }

    // A core at the login window with its code on screen; the code's text.
    std::string code_on_screen(const std::shared_ptr<Core>& core) {
        core->set_no_session();
        core->link().timing.poll_pause = 100ms;
        const json view = run(answer_of(core, false));
        EXPECT_EQ(view["state"], "wait") << view;
        // find(): [] of a missing key on a const json reads past the object.
        const auto text = view.find("text");
        return text != view.end() && text->is_string() ? text->get<std::string>() : std::string();
    }

    json view(const std::shared_ptr<Core>& core) { return link::view(*core); }

    static bool journal_has(std::size_t mark, const std::string& text) {
        for (const auto& l : test::journal_lines_since(mark))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::optional<test::ScopedEnv> service_;
};

TEST_F(LinkLive, ThePhoneSignsTheComputerInAndItsKeyOpensTheSecrets) {
    auto [me, phone] = test::set_up_by_the_phone("qr");
    ASSERT_TRUE(phone.is_object()) << "the phone's set-up failed";
    const std::string key = phone["recovery_key"];

    auto core = new_core();
    const auto mark = test::journal_mark();
    const std::string qr = code_on_screen(core);
    ASSERT_TRUE(qr.starts_with("drelt-link:1:")) << qr;
    EXPECT_TRUE(journal_has(mark, "вход по QR: встреча заведена, QR версии на " + std::to_string(qr.size()) + " байт"));

    ts::Peer handset("qr-phone");
    handset.must({{"cmd", "login"},
                  {"homeserver", ts::homeserver()},
                  {"user", me.localpart},
                  {"password", me.password},
                  {"crypto", false}});
    handset.must(
        {{"cmd", "link_answer"}, {"qr", qr}, {"service", ts::fake_service()}, {"password", me.password}, {"key", key}});

    ASSERT_TRUE(eventually([&] { return core->state().phase == "ready"; }, 90s))
        << core->state().phase << " " << view(core).dump();
    EXPECT_EQ(view(core), json({{"left", 0}, {"note", nullptr}, {"state", ""}, {"text", nullptr}}));
    auto account = account_of(core);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->user_id(), me.user_id);
    EXPECT_TRUE(journal_has(mark, "вход по QR: телефон ответил, ключ восстановления передан"));
    EXPECT_TRUE(journal_has(mark, "ключ восстановления с телефона принят"));
    EXPECT_FALSE(link::take_phone_key(*core)) << "the check took it";
    for (const auto& l : test::journal_lines_since(mark)) EXPECT_EQ(l.find(key), std::string::npos) << l;

    // The sign-out leaves nothing of a handover behind, whatever was under way.
    {
        std::lock_guard lk(core->link().m);
        core->link().state.state = "old";
        core->link().state.note = "Ответ телефона не подошёл.";
        core->link().state.renewals = 4;
    }
    core->keep_phone_key(key);
    ASSERT_EQ(run(logout_text(core)), "");
    EXPECT_EQ(view(core), json({{"left", 0}, {"note", nullptr}, {"state", ""}, {"text", nullptr}}));
    EXPECT_EQ(core->link().state.renewals, 0u);
    EXPECT_FALSE(link::take_phone_key(*core));
}

// A token the server refuses, and one the server takes for another account than the phone named: neither
// leaves a session, a store or the handed key behind.
TEST_F(LinkLive, ARefusedTokenOrAnotherAccountEndsOld) {
    auto me = ts::register_user("qrt");
    ts::Peer handset("qr-phone");
    handset.must({{"cmd", "login"},
                  {"homeserver", ts::homeserver()},
                  {"user", me.localpart},
                  {"password", me.password},
                  {"crypto", false}});
    struct Case {
        const char* what;
        json answer;
        const char* note;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"refused token", {{"token", "not-a-token"}}, refused_note, "вход по QR не удался: "},
        {"another account",
         {{"password", me.password}, {"user", "@someone-else:" + ts::server_name()}},
         other_account_note,
         "вход по QR: сервер впустил не в тот аккаунт, что назвал телефон"},
    };
    for (const auto& c : cases) {
        auto core = new_core();
        const auto mark = test::journal_mark();
        json ask = c.answer;
        ask.update({{"cmd", "link_answer"}, {"qr", code_on_screen(core)}, {"service", ts::fake_service()}, {"key", "EsTz 1"}});
        handset.must(ask);
        ASSERT_TRUE(eventually([&] { return view(core)["state"] == "old"; })) << c.what << view(core).dump();
        EXPECT_EQ(view(core)["note"], c.note) << c.what;
        EXPECT_TRUE(journal_has(mark, c.line)) << c.what;
        EXPECT_EQ(core->state().phase, "login") << c.what;
        EXPECT_FALSE(account_of(core)) << c.what;
        EXPECT_FALSE(link::take_phone_key(*core)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(lib::data_dir() / "mx.new")) << c.what;
        auto stored = lib::secret_get(lib::session_entry);
        EXPECT_TRUE(stored && !*stored) << c.what << ": no session is stored";
    }
    // The session the other account's token opened is closed again at the server.
    const json devices = ts::client_call(me, "GET", "/_matrix/client/v3/devices");
    for (const auto& d : devices["devices"])
        EXPECT_NE(d["display_name"], lib::device_display_name) << devices.dump();
}

}  // namespace
}  // namespace drelt::core::link
