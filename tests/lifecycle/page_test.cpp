// Two accounts, one after the other, in one running drelt through WebKitWebDriver: the first makes folders
// and views one, keeps a shopping list, has its vault and its circle; it signs out, and the second signs in.
// The second sees none of the first's folders, chats, codes, lists or circle, its account data gains
// nothing of the first's, and the data folder keeps nothing of the first's content once it signed out.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "page_fixture.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* phone_vault = "ru.dastrin.qavu.vault";
constexpr const char* folders_kind = "ru.dastrin.drelt.folders";

class NextAccount : public PageTest {
protected:
    NextAccount() : PageTest("lifecycle") {}

    std::string text_of(const std::string& id) {
        return driver().run("const e = document.getElementById(arguments[0]); return e ? e.textContent : '';",
                            json::array({id}));
    }
    bool tab_shown(const std::string& tab) {
        return driver().run("const b = document.querySelector('#tabsIn [data-tab=\"' + arguments[0] + '\"]');"
                            "return !!b && !b.hidden;",
                            json::array({tab})) == true;
    }
    void pick(const std::string& tab) {
        driver().run("document.querySelector('#tabsIn [data-tab=\"' + arguments[0] + '\"]').click(); return null;",
                     json::array({tab}));
    }
    // The folder bar and its sheet, unfolded, as the user reads them.
    std::string folder_sheet() {
        driver().run("const s = document.getElementById('fSheet'); if (s.hidden) document.getElementById('fBar').click();"
                     "return null;");
        has("return !document.getElementById('fSheet').hidden;", 5000);
        const std::string out = text_of("fBar") + " | " + text_of("fSheet");
        driver().run("document.body.click(); return null;");
        return out;
    }
};

TEST_F(NextAccount, NothingOfTheAccountThatSignedOutReachesTheNextOne) {
    // The first account: an owner (vault, circle, AI) whose phone keeps the vault; two chats of its own.
    const ts::Account first = ts::register_user("ownerfirst");
    ts::Peer phone("lifecycle-phone");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", first.localpart},
                {"password", first.password}, {"device_name", "телефон"}});
    const std::string vault_room = phone.must({{"cmd", "create_room"}, {"name", "Сейф"}, {"encrypted", true}})["room_id"];
    phone.must({{"cmd", "vault_key"}});
    phone.must({{"cmd", "set_account_data"}, {"type", phone_vault}, {"content", {{"room", vault_room}}}});
    const std::string work_chat = ts::unique_name("Работа-чат");
    const std::string home_chat = ts::unique_name("Дом-чат");
    const std::string work_room = phone.must({{"cmd", "create_room"}, {"name", work_chat}})["room_id"];
    const std::string home_room = phone.must({{"cmd", "create_room"}, {"name", home_chat}})["room_id"];
    // The second account and its one chat.
    const ts::Account second = ts::register_user("second");
    ts::Peer other("lifecycle-second");
    other.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", second.localpart},
                {"password", second.password}});
    const std::string own_chat = ts::unique_name("Своё");
    other.must({{"cmd", "create_room"}, {"name", own_chat}});

    start_program();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(live().sign_in(first, work_chat));
    ASSERT_TRUE(live().shows_row(home_chat, 30000));

    // Two folders, written the way the page writes them, and the first one viewed.
    in_page(R"JS(
const [work, home] = args;
const m = await import('./chats/folders.js');
m.save([{ id: 'fwork', name: 'Работа первого' }, { id: 'fhome', name: 'Дом первого' }], { [work]: 'fwork', [home]: 'fhome' });
return null;
)JS",
            json::array({work_room, home_room}));
    ASSERT_TRUE(has("return document.getElementById('fBar') !== null;"));
    driver().run("document.getElementById('fBar').click(); return null;");
    ASSERT_TRUE(has("return [...document.querySelectorAll('#fSheet *')].some((e) => e.textContent === 'Работа первого');"));
    driver().run("[...document.querySelectorAll('#fSheet *')].filter((e) => e.textContent === 'Работа первого').pop().click();"
                 "return null;");
    ASSERT_TRUE(has("return document.getElementById('fBar').textContent.includes('Работа первого');"));
    ASSERT_TRUE(live().shows_row(work_chat, 10000));
    ASSERT_FALSE(live().shows_row(home_chat, 1000)) << "the folder's view holds only its chat";
    // The shopping list.
    ASSERT_FALSE(invoke("list_act", {{"kind", "shop"}, {"op", {{"op", "add_shop"}, {"name", "Молоко первого"}}}})
                     .contains("err"));
    pick("shop");
    ASSERT_TRUE(has("return document.getElementById('lcol').textContent.includes('Молоко первого');"))
        << text_of("lcol") << "\n" << journal();
    // The settings know the owner: its feed section shows.
    pick("settings");
    ASSERT_TRUE(has("return !!document.querySelector('#scol [data-sec=\"feed\"]');")) << text_of("scol");
    // The vault, found through the phone's account data, and the circle; the panel asks for both once the
    // run is "ready", which an account without a recovery key never is: the test asks in its place.
    in_page("(await import('./vault/vault.js')).Vault.check(); (await import('./astro/krug.js')).check(); return null;");
    ASSERT_TRUE(has("const b = document.querySelector('#tabsIn [data-tab=\"vault\"]'); return !!b && !b.hidden;"));
    ASSERT_TRUE(has("return window.__DRELT__.invoke('vault').then((v) => v.room === true);", 60000));
    pick("vault");
    ASSERT_TRUE(has("return !!document.querySelector('#vcol .vOpen');")) << text_of("vcol");
    ASSERT_TRUE(has("const b = document.querySelector('#tabsIn [data-tab=\"krug\"]'); return !!b && !b.hidden;"));
    ASSERT_TRUE(fs::exists(live().data() / "lists.json"));

    // The sign-out, from the vault's tab.
    const json out = invoke("logout");
    ASSERT_FALSE(out.contains("err")) << out;
    // The sign-in form the user took last time is the one that shows.
    ASSERT_TRUE(has("return !document.getElementById('login').hidden;", 30000))
        << "no sign-in form: " << text_of("status") << "\n" << journal();

    // What the data folder holds now: nothing of the first account's content.
    std::vector<std::string> listed;
    const std::vector<std::string> marks = {first.localpart, work_room, home_room, vault_room, "Молоко первого",
                                            "Работа первого", "Дом первого", work_chat, home_chat};
    for (auto it = fs::recursive_directory_iterator(live().data()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), live().data());
        if (it->is_directory()) continue;
        listed.push_back(rel.string());
        // The journal masks ids and never writes contents; it is the computer's, and stays.
        if (*rel.begin() == "journal") continue;
        const std::string bytes = read_all(it->path());
        for (const auto& m : marks) EXPECT_EQ(bytes.find(m), std::string::npos) << m << " is in " << rel;
    }
    std::string files;
    for (const auto& f : listed) files += f + "\n";
    std::printf("the data folder after the sign-out:\n%s", files.c_str());
    for (const char* gone : {"mx", "lists.json", "hide.json", "missed.json", "krug.json", "article", "out"})
        EXPECT_FALSE(fs::exists(live().data() / gone)) << gone << "\n" << files;

    // The second account signs in on the same running program.
    driver().run(R"JS(
const [name, password] = arguments;
document.getElementById('user').value = name;
document.getElementById('password').value = password;
document.getElementById('loginBtn').click();
return null;
)JS",
                 json::array({second.localpart, second.password}));
    ASSERT_TRUE(live().shows_row(own_chat, 60000)) << journal();
    EXPECT_FALSE(live().shows_row(work_chat, 1000));
    EXPECT_FALSE(live().shows_row(home_chat, 100));
    const std::string sheet = folder_sheet();
    EXPECT_EQ(sheet.find("первого"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("Все чаты"), std::string::npos) << sheet;
    EXPECT_FALSE(tab_shown("vault"));
    EXPECT_FALSE(tab_shown("krug"));
    pick("shop");
    ASSERT_TRUE(has("return !document.getElementById('lcol').hidden;"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(text_of("lcol").find("Молоко первого"), std::string::npos) << text_of("lcol");
    pick("settings");
    ASSERT_TRUE(has("return !!document.querySelector('#scol .setRow');"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(driver().run("return !!document.querySelector('#scol [data-sec=\"feed\"]');") == true)
        << "the first account's feed section";
    pick("chats");

    // The second account's first folder goes into its account data alone.
    in_page("const m = await import('./chats/folders.js'); m.save([{ id: 'fown', name: 'Своя папка' }], {});"
            "return null;");
    json written;
    ASSERT_TRUE(eventually([&] {
        written = other.must({{"cmd", "get_account_data"}, {"type", folders_kind}})["content"];
        return written.is_object();
    }, 30s));
    EXPECT_EQ(written, json::parse(R"({"folders": [{"id": "fown", "name": "Своя папка"}], "rooms": {}})")) << written;
    for (const char* kind : {"ru.dastrin.drelt.lists", "ru.dastrin.drelt.vault"}) {
        const json content = other.must({{"cmd", "get_account_data"}, {"type", kind}})["content"];
        for (const auto& m : marks) EXPECT_EQ(content.dump().find(m), std::string::npos) << kind << ": " << content;
    }
}

}  // namespace
