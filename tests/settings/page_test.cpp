// The settings tab in the real page of a signed-in drelt, against the test homeserver: the column, the
// signed-in "О себе" with its name and contact block saved on leaving, and markup shown as text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "page_fixture.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

// Drives the settings tab with scripts run in the page and checks the result in several places:
// the page's elements, the answers of the program's own commands, and what the homeserver or the
// helper service has stored. A test registers its accounts, starts the program, signs in, shows
// the panel and then opens the settings tab, since later steps need the window and the signed-in
// page. Changes travel from the page to a server in the background, so the checks poll for the new
// value and compare it once more after the loop. The account and the page carry over between the
// steps of one test, so moving a step can change what the next one finds.
class SettingsPage : public PageTest {
protected:
    SettingsPage() : PageTest("settings") {}

    // Gives "" when the answer has no "ok" member or when "ok" has no phase, so callers can treat
    // an empty string as "not known yet" without a separate error case.
    std::string phase() {
        const json state = invoke("state");
        return state.contains("ok") ? state["ok"].value("phase", "") : "";
    }

    // Login has to answer exactly {"ok": null}; anything else returns false at once. That answer
    // only means the request was taken, so the loop then waits for the phase to move on.
    bool sign_in(const ts::Account& who) {
        if (invoke("login", {{"user", who.localpart}, {"password", who.password}}) != json({{"ok", nullptr}}))
            return false;
        // 600 rounds with 100 ms of sleep give about 60 seconds, plus the time the calls take.
        for (int i = 0; i < 600; ++i) {
            const std::string p = phase();
            // Any phase other than these two counts as signed in. A new in-between phase in the
            // program would have to be added here, or the tests would go on too early.
            if (!p.empty() && p != "starting" && p != "login") return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Clicks and returns without waiting for the section to be drawn, so callers follow it with a
    // page_has on something inside that section. The id goes into a quoted selector within a
    // quoted script and must hold no quotes itself. With no matching row, the click on null throws
    // in the page.
    void open_section(const std::string& id) {
        driver().run("document.querySelector('#scol [data-sec=\"" + id + "\"]').click(); return null;");
    }
};

// Put into a page as HTML, this would become an img element and run its onerror. Shown as text it
// stays the same string, so the tests compare the string and count img elements. It holds no
// quotes, which lets it be spliced into quoted scripts.
const std::string kBadName = "<img src=x onerror=alert(1)>";

TEST_F(SettingsPage, ColumnAndAboutMe) {
    const auto me = ts::register_user("settings");
    // The name is set on the homeserver before the program starts, so the field below can only get
    // it by loading the profile. The user id is escaped because Matrix ids contain "@" and ":" and
    // it becomes one path segment here.
    ASSERT_FALSE(ts::client_call(me, "PUT", "/_matrix/client/v3/profile/" + ts::url_escape(me.user_id) +
                                                "/displayname", {{"displayname", kBadName}})
                     .contains("failed"));
    start_program();
    ASSERT_TRUE(sign_in(me));
    const std::string window = show_panel();
    ASSERT_FALSE(window.empty()) << "the panel did not show";

    driver().run("document.querySelector('#tabsIn [data-tab=\"settings\"]').click(); return null;");
    ASSERT_TRUE(page_has("return !!document.querySelector('#scol .setVersion');", 10000));
    // The arrays are compared item by item, so an added, missing or reordered row in the column
    // fails here.
    EXPECT_EQ(driver().run("return [...document.querySelectorAll('#scol .setRow .setTitle')].map((t) => t.textContent);"),
              json({"О себе", "Настройки темы", "Вкладки", "Мессенджер", "Память и кэш"}));
    // The page learns of the sign-in from its next snapshot.
    EXPECT_TRUE(page_has("return document.querySelector('#scol .setRow .setNote').textContent === "
                         "'Имя, фото и телефон';", 5000));
    EXPECT_EQ(driver().run("return document.querySelector('#scol .setVersion').textContent.startsWith('Версия ');"),
              true);

    // "О себе": the profile's name as text, then a new name and a wrong phone saved on leaving.
    driver().run("document.querySelector('#scol [data-sec=\"about\"]').click(); return null;");
    // A field that exists but is still disabled does not count yet. Reading or writing it before
    // it is enabled could meet a value that has not been loaded.
    ASSERT_TRUE(page_has("const f = document.getElementById('setName'); return !!f && !f.disabled;", 20000));
    EXPECT_EQ(driver().run("return document.getElementById('setName').value;"), kBadName);
    // Pictures with the class faceImg belong to the section and are left out. Any other img would
    // mean the display name had been parsed as HTML.
    EXPECT_EQ(driver().run("return document.querySelectorAll('#setBody img:not(.faceImg)').length;"), 0);
    ASSERT_TRUE(page_has("const f = document.getElementById('setPhone'); return !!f && !f.disabled;", 20000));
    EXPECT_TRUE(fs::exists(shot(window, "settings-about.png")));
    // Setting a value from a script fires no events, so the blur that triggers saving is sent by
    // hand. The "about" text gets no blur of its own: it is written before the phone's blur, and
    // the check further down expects that one save to carry both fields.
    driver().run(R"JS(
const name = document.getElementById('setName');
name.value = '  Анна   Петровна ';
name.dispatchEvent(new FocusEvent('blur'));
const phone = document.getElementById('setPhone');
phone.value = '+7 999 abc';
document.getElementById('setAbout').value = 'Люблю горы';
phone.dispatchEvent(new FocusEvent('blur'));
return null;)JS");
    // Only the start of the note is compared, so the explanation after the word "Телефон" may
    // change freely. The text streamed after the check is fetched only when the check fails.
    EXPECT_TRUE(page_has("return document.getElementById('setContactNote').textContent.startsWith("
                         "'Сохранено, кроме неверного. Телефон');", 20000))
        << driver().run("return document.getElementById('setContactNote').textContent;");
    json profile;
    // The name is saved in the background, so the homeserver is asked for up to about 10 seconds.
    // On a timeout the loop simply ends, and the check after it fails and prints the last profile.
    for (int i = 0; i < 100; ++i) {
        profile = ts::client_call(me, "GET", "/_matrix/client/v3/profile/" + ts::url_escape(me.user_id));
        // The typed name had two spaces in front, three in the middle and one at the end. It is
        // expected back trimmed, with the inner run reduced to one space.
        if (profile.value("displayname", "") == "Анна Петровна") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(profile.value("displayname", ""), "Анна Петровна") << profile.dump();
    // One save, two outcomes: the "about" text is stored although the phone beside it was refused,
    // and "+7 999 abc" leaves the phone empty instead of being stored in part.
    const json card = invoke("contact_me");
    EXPECT_EQ(card["ok"].value("about", ""), "Люблю горы") << card.dump();
    EXPECT_EQ(card["ok"].value("phone", ""), "") << card.dump();

    // "Вкладки": unticking a tab stores the choice and the panel's list follows; ticking brings it back.
    driver().run("document.querySelector('#scol [data-sec=\"tabs\"]').click(); return null;");
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBody .setTab[data-tab=\"shop\"]');", 5000));
    // Pointerdown and pointerup at the same clientY make a press without movement. They bubble, so
    // a listener on a parent element hears them too. The script looks the row up anew on every
    // run, so it still works if the list was redrawn between the two presses.
    const char* press = R"JS(
const r = document.querySelector('#setBody .setTab[data-tab="shop"]');
for (const t of ['pointerdown', 'pointerup']) r.dispatchEvent(new PointerEvent(t, { bubbles: true, button: 0, clientY: 5 }));
return null;)JS";
    driver().run(press);
    EXPECT_TRUE(page_has("return document.querySelector('#tabsIn [data-tab=\"shop\"]').hidden;", 5000));
    // The hidden tab in the page and the stored choice are separate results, so both are checked.
    // The stored list must hold "shop" and nothing else.
    json prefs = invoke("prefs");
    EXPECT_EQ(prefs["ok"]["tabs"]["off"], json({"shop"})) << prefs.dump();
    EXPECT_TRUE(fs::exists(shot(window, "settings-tabs.png")));
    // The same script again: the press is a toggle, so the second run undoes the first and the tab
    // returns.
    driver().run(press);
    EXPECT_TRUE(page_has("return !document.querySelector('#tabsIn [data-tab=\"shop\"]').hidden;", 5000));

    // "Память и кэш": every store with its size.
    driver().run("document.querySelector('#scol [data-sec=\"storage\"]').click(); return null;");
    ASSERT_TRUE(page_has("return [...document.querySelectorAll('#setBody .setStore .pNote')].every((n) => "
                         "n.textContent.includes('Б'));", 10000));
    // The exact keys in page order, so a new store has to be added here as well.
    EXPECT_EQ(driver().run("return [...document.querySelectorAll('#setBody .setStore')].map((r) => r.dataset.key);"),
              json({"mx", "open", "downloads"}));
    EXPECT_TRUE(fs::exists(shot(window, "settings-storage.png")));

    // Esc closes the section; leaving for the chats tab saves a typed name first.
    driver().run("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null;");
    // A closed section is told by its class: the card stays in the document with "away" on it, so
    // testing for a missing element would not work.
    EXPECT_TRUE(page_has("return document.getElementById('setCard').classList.contains('away');", 3000));
    driver().run("document.querySelector('#scol [data-sec=\"about\"]').click(); return null;");
    ASSERT_TRUE(page_has("const f = document.getElementById('setName'); return !!f && !f.disabled;", 20000));
    // No blur is sent this time, and a scripted click does not move the focus. The save has to
    // come from leaving the tab, which is why both steps sit in one script.
    driver().run("document.getElementById('setName').value = 'Аня'; "
                 "document.querySelector('#tabsIn [data-tab=\"chats\"]').click(); return null;");
    for (int i = 0; i < 100; ++i) {
        profile = ts::client_call(me, "GET", "/_matrix/client/v3/profile/" + ts::url_escape(me.user_id));
        if (profile.value("displayname", "") == "Аня") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(profile.value("displayname", ""), "Аня") << profile.dump();
}


// "Мессенджер" against the homeserver: a privacy change and an unblock reach the account data, a second
// device (named as markup) is signed out with the account password, "Выйти" signs out, and the peer deleting
// this device while the section is open closes it.
TEST_F(SettingsPage, Messenger) {
    const auto me = ts::register_user("settingsmx");
    const auto other = ts::register_user("blocked");
    start_program();
    ASSERT_TRUE(sign_in(me));
    // Two peers for two endings: the first supplies the device this program disconnects, the
    // second signs in near the end and deletes this program's own device.
    ts::Peer peer, later("later");
    // Signs a peer in to the same account as a further device and hands back its device id. The
    // page keys the rows of its device list by that id, so the test can find the right one.
    const auto peer_login = [&](ts::Peer& p, const std::string& name) {
        return p.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", me.localpart},
                          {"password", me.password}, {"crypto", false}, {"device_name", name}})["device_id"]
            .get<std::string>();
    };
    const std::string second = peer_login(peer, kBadName);
    // Blocking is done before the section opens, so its list has an entry to show and to remove
    // later.
    ASSERT_EQ(invoke("block", {{"user", other.user_id}, {"on", true}}), json({{"ok", nullptr}}));
    const std::string window = show_panel();
    ASSERT_FALSE(window.empty()) << "the panel did not show";
    driver().run("document.querySelector('#tabsIn [data-tab=\"settings\"]').click(); return null;");
    // The note under the first row changes once the page knows of the sign-in. Waiting for it
    // first keeps the section from being opened in its signed-out state.
    ASSERT_TRUE(page_has("return document.querySelector('#scol .setRow .setNote').textContent === "
                         "'Имя, фото и телефон';", 10000));
    open_section("mx");
    ASSERT_TRUE(page_has("return document.querySelector('#setBody .setWho').textContent === 'Вошёл: " + me.user_id +
                             "';", 20000));
    // A new account starts with "Все" in its privacy rows. This is the baseline that makes the
    // later change to "Никто" visible.
    ASSERT_TRUE(page_has("return [...document.querySelectorAll('#setBody [data-privacy] .pValue')]"
                         ".every((v) => v.textContent === 'Все');", 20000))
        << driver().run("return document.getElementById('setBody').textContent;");
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBody .setBlocked [data-user=\"" + other.user_id +
                             "\"]');", 20000));
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBody .setDevice[data-device=\"" + second +
                             "\"] .setDevOff');", 20000));
    EXPECT_EQ(driver().run("return document.querySelector('#setBody .setDevice[data-device=\"" + second +
                           "\"] .pLabel').textContent;"), kBadName);
    EXPECT_EQ(driver().run("return document.querySelectorAll('#setBody img:not(.faceImg)').length;"), 0);
    EXPECT_TRUE(fs::exists(shot(window, "settings-messenger.png")));

    // "Кто может писать мне" → "Никто" through the row's menu.
    driver().run("document.querySelector('#setBody [data-privacy=\"write\"]').click(); return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('menu').hidden;", 3000));
    driver().run("[...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === 'Никто').click(); "
                 "return null;");
    const std::string privacy_path = "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) +
                                     "/account_data/ru.dastrin.drelt.privacy";
    json privacy = json::object();
    // Starting from an empty object lets the first test of the condition fail and the request run.
    // An answer without "write" reads as "" and keeps the loop going, while "none", the stored
    // form of "Никто", ends it without a last sleep.
    for (int i = 0; i < 100 && privacy.value("write", "") != "none"; ++i) {
        privacy = ts::client_call(me, "GET", privacy_path);
        if (privacy.value("write", "") != "none") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(privacy.value("write", ""), "none") << privacy.dump();
    EXPECT_TRUE(page_has("return document.querySelector('#setBody [data-privacy=\"write\"]').nextElementSibling"
                         ".textContent.startsWith('Никто: новые чаты');", 3000));

    // Unblocking from the list empties the ignored users.
    driver().run("document.querySelector('#setBody .setBlocked [data-user=\"" + other.user_id + "\"]').click(); "
                 "return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('menu').hidden;", 3000));
    driver().run("document.querySelector('#menu .menuItem').click(); return null;");
    EXPECT_TRUE(page_has("return document.querySelector('#setBody .setBlocked').textContent.startsWith('Никого.');",
                         20000));
    // The standard Matrix list is an object keyed by user id. It is read from the homeserver, so
    // an entry that vanished only from the page would still be found here.
    const json ignored = ts::client_call(me, "GET", "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) +
                                                        "/account_data/m.ignored_user_list");
    EXPECT_FALSE(ignored.value("ignored_users", json::object()).contains(other.user_id)) << ignored.dump();

    // "Отключить": an empty password, a wrong one, then the right one.
    const std::string off_button = "document.querySelector('#setBody .setDevice[data-device=\"" + second +
                                   "\"] .setDevOff')";
    driver().run(off_button + ".click(); return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('peerInput').hidden;", 3000));
    EXPECT_EQ(driver().run("return document.getElementById('pinTitle').textContent;"), "Отключить «" + kBadName + "»?");
    driver().run("document.getElementById('pinOk').click(); return null;");
    // An empty password is refused in the page itself, so the note is read at once without
    // waiting. The wrong password below has to be judged by the homeserver and therefore gets a
    // wait.
    EXPECT_EQ(driver().run("return document.getElementById('pinNote').textContent;"), "Введи пароль аккаунта.");
    driver().run("document.getElementById('pinField').value = 'not-the-password'; "
                 "document.getElementById('pinOk').click(); return null;");
    EXPECT_TRUE(page_has("return document.getElementById('pinNote').textContent === 'Пароль не подошёл.';", 20000))
        << driver().run("return document.getElementById('pinNote').textContent;");
    // The password travels as a script argument instead of being spliced into the text, so its
    // characters need no escaping. The box is still open from the failed try and is used again.
    driver().run("document.getElementById('pinField').value = arguments[0]; document.getElementById('pinOk').click(); "
                 "return null;",
                 json::array({me.password}));
    EXPECT_TRUE(page_has("return document.getElementById('peerInput').hidden && !" + off_button + ";", 20000));
    // The fallback to an empty object keeps the script from throwing while no toast element exists
    // yet. The comparison is then just false and the wait goes on.
    EXPECT_TRUE(page_has("return (document.getElementById('toast') || {}).textContent === '«" + kBadName +
                             "» отключено.';", 3000));
    const json devices = ts::client_call(me, "GET", "/_matrix/client/v3/devices");
    for (const auto& d : devices.value("devices", json::array())) EXPECT_NE(d.value("device_id", ""), second);

    // "Выйти" asks, then signs out to the login window.
    driver().run("document.querySelector('#setBody .setOut').click(); return null;");
    ASSERT_TRUE(page_has("return !!document.getElementById('askBox');", 3000));
    EXPECT_EQ(driver().run("return document.querySelector('#askBox h3').textContent;"), "Выйти из аккаунта?");
    driver().run("[...document.querySelectorAll('#askBox button')].find((b) => b.textContent === 'Выйти').click(); "
                 "return null;");
    EXPECT_TRUE(page_has("return !document.getElementById('enter').hidden && "
                         "document.getElementById('toast').textContent === 'Вышел из аккаунта.';", 20000));
    // "login" is also a phase that sign_in reads as not finished, so the second sign-in below
    // really waits for the new session.
    EXPECT_EQ(phase(), "login");

    // Signed in again, the peer deletes this device: the section closes and the chats tab shows.
    ASSERT_TRUE(sign_in(me));
    // The device id is not needed here: this peer only has to hold a session of the same account
    // from which it can delete another device.
    peer_login(later, "drelt test peer");
    driver().run("document.querySelector('#tabsIn [data-tab=\"settings\"]').click(); return null;");
    // The page learns of the sign-in from its next snapshot.
    ASSERT_TRUE(page_has("return document.querySelector('#scol .setRow .setNote').textContent === "
                         "'Имя, фото и телефон';", 5000));
    open_section("mx");
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBody .setDevice');", 20000));
    // The second sign-in made a device whose id the test has not seen. The program marks its own
    // entry with "mine", and that id is what the peer is told to delete.
    const json mine = invoke("devices");
    std::string own;
    for (const auto& d : mine["ok"]) if (d.value("mine", false)) own = d.value("id", "");
    ASSERT_FALSE(own.empty()) << mine.dump();
    later.must({{"cmd", "delete_device"}, {"device", own}, {"password", me.password}});
    // Nobody clicks here. The program has to learn from the homeserver that its session is gone,
    // then close the card, hide the settings column and show the login window, so all three are
    // tested in one condition.
    EXPECT_TRUE(page_has("return document.getElementById('setCard').classList.contains('away') && "
                         "document.getElementById('scol').hidden && !document.getElementById('enter').hidden;",
                         30000));
}


// The AI server's owner: the birth block with its boxes against the helper service, "Настройки темы" with a
// preset, the own-colour picker and a wallpaper stored in the preferences, and the administrator's rows.
TEST_F(SettingsPage, OwnerBirthLookAndAdmin) {
    const auto me = ts::register_user("owner");
    start_program();
    ASSERT_TRUE(sign_in(me));
    const std::string window = show_panel();
    ASSERT_FALSE(window.empty()) << "the panel did not show";
    driver().run("document.querySelector('#tabsIn [data-tab=\"settings\"]').click(); return null;");
    // This note is longer than the one in the other tests because this account also has the birth
    // data. Waiting for its full text means the page already knows that before the section is
    // opened.
    ASSERT_TRUE(page_has("return document.querySelector('#scol .setRow .setNote').textContent === "
                         "'Имя, фото, телефон, данные рождения и что Каву знает обо мне';", 20000));
    open_section("about");
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBirth [data-birth=\"date\"]');", 20000));
    const auto birth_value = [&](const std::string& k) {
        return driver().run("return document.querySelector('#setBirth [data-birth=\"" + k + "\"] .pValue').textContent;");
    };
    EXPECT_EQ(birth_value("date"), "не указана");
    // Fills the shared input box and presses its OK button, for the date as well as the place. The
    // caller has to open the box first. After a refusal it stays open, so the place can be tried
    // twice without clicking the row again.
    const auto box_ok = [&](const std::string& text) {
        driver().run("document.getElementById('pinField').value = arguments[0]; "
                     "document.getElementById('pinOk').click(); return null;",
                     json::array({text}));
    };
    driver().run("document.querySelector('#setBirth [data-birth=\"date\"]').click(); return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('peerInput').hidden;", 3000));
    // One input, three forms: "5.9.72" is typed, the page shows "5 сентября 1972", and the helper
    // service stores "1972-09-05". The two-digit year 72 is taken as 1972.
    box_ok("5.9.72");
    EXPECT_TRUE(page_has("return document.querySelector('#setBirth [data-birth=\"date\"] .pValue').textContent === "
                         "'5 сентября 1972';", 20000));
    driver().run("document.querySelector('#setBirth [data-birth=\"place\"]').click(); return null;");
    ASSERT_TRUE(page_has("return !document.getElementById('peerInput').hidden;", 3000));
    // One letter is refused on the spot, with no search. The three letters "Каз" then bring a menu
    // with a single match, and choosing it sets the place.
    box_ok("К");
    EXPECT_EQ(driver().run("return document.getElementById('pinNote').textContent;"), "Напиши хотя бы две буквы.");
    box_ok("Каз");
    ASSERT_TRUE(page_has("return !document.getElementById('menu').hidden;", 20000));
    EXPECT_EQ(driver().run("return [...document.querySelectorAll('#menu .menuItem')].map((b) => b.textContent);"),
              json({"Казань — Россия"}));
    driver().run("document.querySelector('#menu .menuItem').click(); return null;");
    EXPECT_TRUE(page_has("return document.querySelector('#setBirth [data-birth=\"place\"] .pValue').textContent === "
                         "'Казань';", 20000));
    const auto state = ts::http(ts::fake_service() + "/_test/account/state?user=" + ts::url_escape(me.user_id),
                                {.ca_file = ts::test_ca()})
                           .json();
    const json birth = state["sections"]["birth"]["data"];
    EXPECT_EQ(birth.value("date", ""), "1972-09-05") << state.dump();
    // The time zone was never typed. It has to arrive with the city chosen from the menu, so this
    // shows that more than the visible name was stored.
    EXPECT_EQ(birth["place"].value("tz", ""), "Europe/Moscow") << state.dump();
    EXPECT_TRUE(fs::exists(shot(window, "settings-birth.png")));

    // "Настройки темы": a preset accent, then an own base colour kept dark by the picker, then a wallpaper.
    open_section("look");
    ASSERT_TRUE(page_has("return document.querySelectorAll('#setBody .setSwatches').length === 3;", 5000));
    EXPECT_TRUE(fs::exists(shot(window, "settings-look.png")));
    driver().run("document.querySelector('#setBody .setSwatches[data-kind=\"accent\"] [data-hex=\"4F8EF7\"]').click(); "
                 "return null;");
    // Reads the preferences afresh on every call, so the polling loops below see new values.
    // Before anything is stored it gives an empty object, on which value() returns the default
    // instead of throwing.
    const auto look = [&]() {
        const json prefs = invoke("prefs");
        return prefs["ok"].value("look", json::object());
    };
    for (int i = 0; i < 50 && look().value("accent", "") != "4F8EF7"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(look().value("accent", ""), "4F8EF7");
    driver().run("document.querySelector('#setBody .setSwatches[data-kind=\"base\"] .setOwn').click(); return null;");
    ASSERT_TRUE(page_has("return !!document.getElementById('setPicker');", 3000));
    EXPECT_TRUE(fs::exists(shot(window, "settings-picker.png")));
    // The picker limits how light a base colour may be: white, FF in each channel, is stored as
    // 50, which is 80 of 255. The input event makes the picker take the text and Enter confirms
    // it; the "#" is not stored.
    driver().run("const f = document.querySelector('#setPicker .setHex'); f.value = '#FFFFFF'; "
                 "f.dispatchEvent(new Event('input')); "
                 "f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })); return null;");
    for (int i = 0; i < 50 && look().value("base", "") != "505050"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(look().value("base", ""), "505050");
    // Opened only to be closed: Esc takes away the picker but must leave the section behind it
    // open, one layer for one key press.
    driver().run("document.querySelector('#setBody .setSwatches[data-kind=\"accent\"] .setOwn').click(); return null;");
    ASSERT_TRUE(page_has("return !!document.getElementById('setPicker');", 3000));
    driver().run("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null;");
    EXPECT_TRUE(page_has("return !document.getElementById('setPicker') && "
                         "!document.getElementById('setCard').classList.contains('away');", 3000));
    driver().run("document.querySelector('#setBody .pWall[data-wall=\"stars\"]').click(); return null;");
    for (int i = 0; i < 50 && look().value("wall", "") != "stars"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(look().value("wall", ""), "stars");
    EXPECT_TRUE(page_has("return document.documentElement.classList.contains('walled');", 5000));
    EXPECT_TRUE(fs::exists(shot(window, "settings-look-changed.png")));

    // "Мессенджер": the server's room (alias "admins" on our server) brings the administrator's rows without
    // reopening; a feature switch goes to the helper service; dropping the alias takes the rows away.
    open_section("mx");
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBody .setKey');", 20000));
    // Checked before the room exists, so the row that appears later is caused by the new alias and
    // was not there from the start.
    EXPECT_EQ(driver().run("return !!document.querySelector('#setBody .setServerRoom');"), false);
    // The homeserver turns this local part into "#admins:" plus its own name. An alias can point
    // to only one room at a time, so creation fails if it is already taken.
    const json room = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom",
                                      {{"room_alias_name", "admins"}, {"name", "Сервер Дрелта"}});
    ASSERT_TRUE(room.contains("room_id")) << room.dump();
    const std::string alias = "/_matrix/client/v3/directory/room/" + ts::url_escape("#admins:" + ts::server_name());
    ASSERT_TRUE(page_has("return !!document.querySelector('#setBody .setServerRoom');", 30000));
    driver().run("document.querySelector('#setBody .setUsersHead').click(); return null;");
    const std::string mine = "document.querySelector('#setBody .setUser[data-user=\"" + me.user_id + "\"]')";
    ASSERT_TRUE(page_has("return !!" + mine + ";", 20000))
        << driver().run("return document.querySelector('#setBody .setAdmin').textContent;");
    // The heading counts the features switched on. With one on it ends in "· 1"; once "astro" is
    // switched off the number disappears instead of showing zero.
    EXPECT_EQ(driver().run("return " + mine + ".querySelector('.setFeatHead').textContent;"), "Доп. функции · 1");
    EXPECT_TRUE(fs::exists(shot(window, "settings-admin.png")));
    // Two clicks in one script: the first unfolds the user's features, the second flips the switch
    // inside.
    driver().run(mine + ".querySelector('.setFeatHead').click(); " + mine +
                 ".querySelector('[data-feature=\"astro\"]').click(); return null;");
    EXPECT_TRUE(page_has("return " + mine + ".querySelector('.setFeatHead').textContent === 'Доп. функции';", 20000));
    json users = invoke("drelt_users");
    for (const auto& u : users["ok"]) {
        if (u.value("user", "") == me.user_id) {
            EXPECT_EQ(u["features"], json::array()) << u.dump();
        }
    }
    // Removes only the alias, not the room. The page has to notice this by itself and drop the
    // administrator's rows while the section stays open.
    ts::client_call(me, "DELETE", alias);
    EXPECT_TRUE(page_has("return !document.querySelector('#setBody .setServerRoom') && "
                         "!document.querySelector('#setBody .setUser');", 30000));
}

}  // namespace
