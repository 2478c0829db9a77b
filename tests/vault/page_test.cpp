// The vault tab in the real drelt through WebKitWebDriver: signed in as an owner of the fake helper service,
// with the phone as a second device of the same account keeping the vault. The tab closed, waiting, open
// with its rings and a copied code (screenshots), the copy read back from the clipboard with xclip, its
// wipe, and after the run no seed, key or code left in the data folder, the journal, the program's output
// or the page's storage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "page_fixture.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* phone_type = "ru.dastrin.qavu.vault";
constexpr const char* seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* seed2 = "JBSWY3DPEHPK3PXP";

// What a command prints, and whether it ended well.
struct Ran {
    std::string out;
    bool ok = false;
};
Ran run_shell(const std::string& cmd) {
    Ran r;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.ok = ::pclose(p) == 0;
    }
    return r;
}

// The clipboard's text as another program pastes it; empty when nobody offers one.
std::string clipboard(const std::string& target = "UTF8_STRING") {
    Ran r = run_shell("timeout 5 xclip -o -selection clipboard -t " + target + " 2>/dev/null");
    return r.ok ? r.out : std::string();
}

// The entries: 8 digits each, so that a code found in a binary file is no accident; one of period 1 (its
// ring always low), one of a long period, and a counter.
json entries() {
    return json::array({
        {{"id", "mail"}, {"issuer", "Почта"}, {"name", "me@example.org"}, {"secret", seed}, {"digits", 8},
         {"period", 100000}, {"c", 1}},
        {{"id", "fast"}, {"issuer", "Быстрый"}, {"name", ""}, {"secret", seed2}, {"digits", 8}, {"period", 1}, {"c", 2}},
        {{"id", "bank"}, {"issuer", ""}, {"name", ""}, {"secret", seed}, {"kind", "hotp"}, {"counter", 5},
         {"digits", 8}, {"c", 3}},
    });
}

class VaultPage : public PageTest {
protected:
    VaultPage() : PageTest("vault-ui") {}

    void SetUp() override {
        PageTest::SetUp();
        if (HasFatalFailure()) return;
        me_ = ts::register_user("ownervault");
        phone_ = std::make_unique<ts::Peer>("vault-ui-phone");
        phone_->must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", me_.localpart},
                      {"password", me_.password}, {"device_name", "телефон"}});
        // Set up as the phone's first device would: the vault takes only its own device's words, which the
        // account's cross-signing key signed.
        recovery_ = phone_->must({{"cmd", "bootstrap_recovery"}, {"password", me_.password}})["recovery_key"];
        room_ = phone_->must({{"cmd", "create_room"}, {"name", "Сейф"}, {"encrypted", true}})["room_id"];
        key_ = phone_->must({{"cmd", "vault_key"}})["key"];
        phone_->must({{"cmd", "set_account_data"}, {"type", phone_type}, {"content", {{"room", room_}}}});
        chat_ = ts::unique_name("Чат");
        phone_->must({{"cmd", "create_room"}, {"name", chat_}});
        live().add_env("DRELT_TEST_VAULT_WIPE_MS=8000");
        output_ = live().base() / ("vault-ui-output-" + std::to_string(::getpid()) + ".log");
        fs::remove(output_);
        live().capture_output(output_);
        start_program();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(live().sign_in(me_, chat_)) << "the chat row did not come";
        const json recovered = in_page("return await window.__DRELT__.invoke('recover', { key: args[0] });",
                                       json::array({recovery_}));
        ASSERT_FALSE(recovered.is_object() && recovered.contains("err")) << recovered;
        ASSERT_TRUE(has("return window.__DRELT__.invoke('state').then((s) => s.phase === 'ready');", 60000));
    }
    void TearDown() override {
        PageTest::TearDown();
        phone_.reset();
    }

    std::string column() { return driver().run("return document.getElementById('vcol').textContent;"); }
    void shots(const std::string& name) { themed_shots(name, ""); }

    ts::Account me_;
    std::unique_ptr<ts::Peer> phone_;
    std::string room_, chat_, key_, recovery_;
    fs::path output_;
};

TEST_F(VaultPage, AskOpenCopyWipeAndNothingLeftBehind) {
    // Only the owner has the tab; the room the phone named is followed. The panel asks once the session is
    // "ready".
    ASSERT_TRUE(has("const b = document.querySelector('[data-tab=\"vault\"]'); return !!b && !b.hidden;"))
        << "the vault tab did not show for the owner";
    ASSERT_TRUE(has("return window.__DRELT__.invoke('vault').then((v) => v.live === true);", 60000))
        << "the vault room was not followed";
    driver().run("document.querySelector('[data-tab=\"vault\"]').click(); return null;");
    ASSERT_TRUE(has("return !!document.querySelector('#vcol .vOpen');"));
    EXPECT_EQ(column(), "Коды двухфакторной защиты с телефона. Добавляются и удаляются они только там.Открыть");
    EXPECT_TRUE(driver().run("return document.querySelector('#list > .head').hidden && "
                           "document.getElementById('vaultLock').hidden;") == true);
    EXPECT_EQ(count(journal(), "сейф: вкладка открыта"), 1u);
    shots("vault-closed");

    // Asking: the confirmation text once the request went out, and the time it still waits.
    const long since = phone_->must({{"cmd", "mark"}})["seq"];
    driver().run("document.querySelector('#vcol .vOpen').click(); return null;");
    ASSERT_TRUE(has("return document.getElementById('vcol').textContent.includes('Подтверди на телефоне');"));
    ASSERT_TRUE(has("return /^Просьба ждёт ещё [23]:\\d\\d$/.test(document.querySelector('#vcol .vWait').textContent);"))
        << column();
    const json ask = phone_->must({{"cmd", "wait_event"}, {"room", room_}, {"since", since},
                                   {"content", {{"ru.dastrin.drelt.vault", {{"op", "ask"}}}}},
                                   {"timeout_ms", 60000}})["event"]["content"]["ru.dastrin.drelt.vault"];
    shots("vault-asking");

    // The phone's snapshot and give: the codes the phone shows, in its order, with their rings.
    phone_->must({{"cmd", "vault_post"}, {"room", room_}, {"op", "codes"}, {"items", entries()}});
    phone_->must({{"cmd", "vault_post"}, {"room", room_}, {"op", "give"}, {"ask", ask}});
    ASSERT_TRUE(has("return document.querySelectorAll('#vcol .vRow').length === 3;", 60000)) << column();
    EXPECT_TRUE(driver().run("return !document.querySelector('#list > .head').hidden && "
                           "!document.getElementById('vaultLock').hidden && "
                           "document.getElementById('tabName').textContent === 'Коды';") == true);
    const json rows = in_page(R"JS(
const rows = [...document.querySelectorAll('#vcol .vRow')];
return { at: Date.now(), rows: rows.map((r) => ({ who: r.querySelector('.vWho').textContent,
  code: r.querySelector('.vCode').textContent, sub: r.querySelector('.vSub').textContent,
  ring: r.querySelector('.vRing') ? r.querySelector('.vRing').getAttribute('class') : null })) };
)JS");
    ASSERT_EQ(rows["rows"].size(), 3u) << rows;
    EXPECT_EQ(rows["rows"][0]["who"], "Почта · me@example.org");
    EXPECT_EQ(rows["rows"][1]["who"], "Быстрый");
    EXPECT_EQ(rows["rows"][2]["who"], "Без имени");
    EXPECT_EQ(rows["rows"][0]["ring"], "vRing");
    EXPECT_EQ(rows["rows"][1]["ring"], "vRing low") << "one second left is in the error colour";
    EXPECT_TRUE(rows["rows"][2]["ring"].is_null());
    EXPECT_EQ(rows["rows"][2]["sub"], "Следующий — на телефоне");
    const json at_page = phone_->must({{"cmd", "vault_otp"}, {"codes", entries()}, {"now_ms", rows["at"]}})["codes"];
    const std::string mail = at_page[0];
    EXPECT_EQ(rows["rows"][0]["code"], mail.substr(0, 4) + " " + mail.substr(4));
    const std::string bank = at_page[2];
    EXPECT_EQ(rows["rows"][2]["code"], bank.substr(0, 4) + " " + bank.substr(4));
    shots("vault-open");

    // A click copies: "Скопирован" under it (held for the pictures), the code on the clipboard as text,
    // marked secret; wiped after the delay.
    in_page("(await import('./vault/vault.js')).timings.copiedMs = 20000; return null;");
    driver().run("document.querySelector('#vcol .vRow').click(); return null;");
    ASSERT_TRUE(has("return document.querySelector('#vcol .vRow .vSub').textContent === 'Скопирован';", 5000));
    EXPECT_EQ(clipboard(), mail);
    EXPECT_EQ(clipboard("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(count(journal(), "сейф: код скопирован"), 1u);
    shots("vault-copied");
    ASSERT_TRUE(eventually([&] { return count(journal(), "сейф: код стёрт из буфера") == 1; }, 30s));
    EXPECT_EQ(clipboard(), "");

    // Copied again, then another program copies a text of its own: that text stays.
    in_page("(await import('./vault/vault.js')).timings.copiedMs = 1500; return null;");
    driver().run("document.querySelectorAll('#vcol .vRow')[2].click(); return null;");
    ASSERT_TRUE(eventually([&] { return clipboard() == bank; }, 30s));
    EXPECT_TRUE(has("return document.querySelectorAll('#vcol .vRow .vSub')[2].textContent === "
                    "'Следующий — на телефоне';", 5000))
        << "the mark of a copy lasts about 1.5 s";
    ASSERT_TRUE(run_shell("printf 'чужой текст' | xclip -i -selection clipboard >/dev/null 2>&1").ok);
    ASSERT_TRUE(eventually([&] { return clipboard() == "чужой текст"; }, 30s));
    std::this_thread::sleep_for(9s);
    EXPECT_EQ(clipboard(), "чужой текст");
    EXPECT_EQ(count(journal(), "сейф: код стёрт из буфера"), 1u);

    // The page never holds a secret, and the lock button closes the vault.
    const json seen = in_page("return JSON.stringify(await window.__DRELT__.invoke('vault'));");
    EXPECT_EQ(seen.get<std::string>().find("secret"), std::string::npos);
    EXPECT_EQ(seen.get<std::string>().find(seed2), std::string::npos);
    driver().run("document.getElementById('vaultLock').click(); return null;");
    ASSERT_TRUE(has("return !!document.querySelector('#vcol .vOpen');")) << column();
    EXPECT_EQ(count(journal(), "сейф: закрыт — кнопкой"), 1u);
    const json storage = in_page("return JSON.stringify([{ ...localStorage }, { ...sessionStorage }]);");

    // After the run: nothing of the vault in the data folder, the journal, the output or the page's storage.
    live().stop();
    std::vector<std::string> secrets = {seed, seed2, key_, "12345678901234567890"};
    for (const auto& c : phone_->must({{"cmd", "vault_otp"}, {"codes", entries()}, {"now_ms", rows["at"]}})["codes"])
        secrets.push_back(c);
    secrets.push_back(mail);
    std::string raw_key;
    {
        const std::string k = key_;
        Ran r = run_shell("printf %s '" + k + "' | base64 -d");
        raw_key = r.out;
    }
    ASSERT_EQ(raw_key.size(), 32u);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(live().data()))
        if (e.is_regular_file()) files.push_back(e.path());
    files.push_back(output_);
    ASSERT_GT(files.size(), 3u);
    const std::string out_text = read_all(output_);
    EXPECT_NE(out_text.find("сейф: код скопирован"), std::string::npos) << "the output was not captured";
    for (const auto& f : files) {
        const std::string bytes = read_all(f);
        for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s << " is in " << f;
        EXPECT_EQ(bytes.find(raw_key), std::string::npos) << "the vault key is in " << f;
    }
    for (const auto& s : secrets) EXPECT_EQ(storage.get<std::string>().find(s), std::string::npos) << s;
}

}  // namespace
