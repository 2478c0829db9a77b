// The chat sheet in the real page of a signed-in drelt, against the test homeserver and the peer: a
// group the user owns (members, the member menu, rights, type, link, deleting it) and a direct chat.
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

// The page's own helpers for the checks below: the sheet's texts, a row by its text, a menu item. Put in
// front of every script, since the page loads again when the session starts.
const std::string kHelpers = R"JS(
if (!window.__t) window.__t = {
  body: () => document.getElementById('peerBody').textContent,
  tabs: () => [...document.getElementById('peerTabs').children].map((b) => b.textContent),
  row: (text) => [...document.querySelectorAll('#peerBody .pRow')].find((r) => r.textContent.includes(text)),
  menu: () => [...document.querySelectorAll('#menu:not([hidden]) .menuItem')].map((b) => b.textContent),
  pick: (label) => [...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === label).click(),
  ask: () => { const a = document.getElementById('askBox'); return a ? a.innerText : ''; },
  press: (label) => [...document.querySelectorAll('#askBox button')].find((b) => b.textContent === label).click(),
};
)JS";

// Hands the helper scripts to the base class, so the checks can use __t through js(). Their guard
// on window.__t makes repeating them in front of each script harmless.
class ChatSheetPage : public PageTest {
protected:
    ChatSheetPage() : PageTest("sheet", kHelpers) {}

    // Waits for the chat's row before clicking it, then for the header arrow that shows a chat is
    // open; the sheet itself stays closed. It returns void because ASSERT needs that, and a failed
    // ASSERT leaves only this method, not the test that called it.
    void open_chat(const std::string& room) {
        ASSERT_TRUE(page_has("return !!document.querySelector('#rooms .row[data-id=\"" + room + "\"]');", 20000));
        js("document.querySelector('#rooms .row[data-id=\"" + room + "\"]').click(); return null;");
        ASSERT_TRUE(page_has("return !document.getElementById('peerArrow').hidden;", 5000));
    }
};

const std::string kBadName = "<img src=x onerror=alert(1)>";

// One long scenario whose order matters. The rooms are prepared on the server before the program
// signs in, the group is changed step by step, and it is deleted last because the earlier steps
// need it.
TEST_F(ChatSheetPage, OwnersGroupAndADirectChat) {
    const auto me = ts::register_user("sheet");
    const auto bob = ts::register_user("sheetbob");
    // Bob takes the markup as his name before he joins, so his membership in the rooms already
    // carries it.
    ASSERT_FALSE(ts::client_call(bob, "PUT", "/_matrix/client/v3/profile/" + ts::url_escape(bob.user_id) +
                                                 "/displayname", {{"displayname", kBadName}})
                     .contains("failed"));
    // The creator of a Matrix room gets the highest power level, which makes this account the
    // owner. The topic is markup too, so the sheet has two texts that must not turn into elements.
    json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom",
                                {{"name", "Поход"}, {"topic", "<b onclick=alert(2)>сбор в 9</b>"},
                                 {"preset", "private_chat"}, {"invite", {bob.user_id}}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    const std::string group = made["room_id"];
    ts::Peer phone("sheet-bob");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    phone.must({{"cmd", "join"}, {"room", group}});
    const std::string direct =
        phone.must({{"cmd", "create_room"}, {"is_direct", true}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(direct), json::object())
                     .contains("failed"));
    phone.must({{"cmd", "send_text"}, {"room", direct}, {"body", "Привет"}});
    // Joining over the plain client API does not mark a room as direct. That is the client's job,
    // through the m.direct account data, which maps a user id to a list of rooms, so the test
    // writes it by hand.
    ASSERT_FALSE(ts::client_call(me, "PUT", "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) +
                                                "/account_data/m.direct", {{bob.user_id, {direct}}})
                     .contains("failed"));
    // Bob's group, whose member list only its admins see.
    const std::string club = phone.must({{"cmd", "create_room"}, {"name", "Клуб"}, {"invite", {me.user_id}}})["room_id"];
    phone.must({{"cmd", "send_state"}, {"room", club}, {"type", "ru.dastrin.drelt.group"},
                {"content", {{"hide_members", true}}}});
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(club), json::object())
                     .contains("failed"));

    start_program();
    ASSERT_EQ(invoke("login", {{"user", me.localpart}, {"password", me.password}}), json({{"ok", nullptr}}));
    // All three rooms have to be listed before the panel is used, which also serves as the sign
    // that the sign-in has finished.
    wait_listed({group, direct, club});
    const std::string window = show_panel();
    ASSERT_FALSE(window.empty()) << "the panel did not show";

    // The group's sheet from the header: the owner's page with both members, markup shown as text.
    open_chat(group);
    EXPECT_EQ(js("return document.getElementById('peerArrow').title;"), "Открыть сведения о чате");
    js("document.getElementById('cardName').click(); return null;");
    ASSERT_TRUE(page_has("return __t.body().includes('Участники · 2');", 20000)) << js("return __t.body();");
    EXPECT_EQ(js("return __t.tabs();"), json({"О группе", "Настройка", "Медиа", "Выйти"}));
    EXPECT_EQ(js("return document.getElementById('peerArrow').title;"), "Закрыть сведения о чате");
    const std::string body = js("return __t.body();");
    EXPECT_NE(body.find("это ты · владелец"), std::string::npos) << body;
    EXPECT_NE(body.find(kBadName), std::string::npos) << body;
    EXPECT_NE(body.find("<b onclick=alert(2)>сбор в 9</b>"), std::string::npos) << body;
    // The name would add an img and the topic a b element if either were parsed as HTML. Pictures
    // with the class faceImg are expected and not counted.
    EXPECT_EQ(js("return document.querySelectorAll('#peerBody img:not(.faceImg), #peerBody b').length;"), 0);
    EXPECT_NE(body.find("Права участников"), std::string::npos);
    EXPECT_TRUE(fs::exists(shot(window, "chat-sheet-owner-group.png")));

    // The member menu of an owner for a plain member; making Bob an admin reaches the server and the page.
    js("__t.row(" + json(kBadName).dump() + ").click(); return null;");
    EXPECT_EQ(js("return __t.menu();"), json({"Написать лично", "Сделать админом", "Удалить из группы"}));
    js("__t.pick('Сделать админом'); return null;");
    // The row is looked up on each try and may be missing for a moment while the list is redrawn,
    // hence the test of r before its text is read.
    EXPECT_TRUE(page_has("const r = __t.row(" + json(kBadName).dump() + "); return !!r && r.innerText.includes('админ');",
                         15000))
        << js("return __t.body();");
    json levels = ts::client_call(me, "GET", "/_matrix/client/v3/rooms/" + ts::url_escape(group) +
                                                 "/state/m.room.power_levels");
    // "Сделать админом" is stored as power level 50, between a plain member's 0 and the owner's
    // 100.
    EXPECT_EQ(levels["users"][bob.user_id], 50) << levels.dump();

    // A rights row: "Сохраняю…" while it saves, then the new value, written to the power levels.
    js("__t.row('Кто пишет').click(); return null;");
    EXPECT_EQ(js("return __t.menu();"), json({"Все", "Только админы"}));
    js("__t.pick('Только админы'); return null;");
    EXPECT_TRUE(page_has("return __t.row('Кто пишет').innerText.includes('Только админы');", 15000));
    // Read once, without polling: the page shows the new value only after saving, so the server
    // must have it by now. With events_default at 50, a member at level 0 can no longer send
    // ordinary messages.
    levels = ts::client_call(me, "GET", "/_matrix/client/v3/rooms/" + ts::url_escape(group) +
                                            "/state/m.room.power_levels");
    EXPECT_EQ(levels.value("events_default", 0), 50) << levels.dump();

    // The link of a private group asks the server and offers a reset.
    js("[...document.querySelectorAll('#peerBody .pAction')].find((b) => b.textContent === 'Ссылка на группу')"
       ".click(); return null;");
    ASSERT_TRUE(page_has("return __t.ask().includes('Одобряют её админы.');", 20000)) << js("return __t.ask();");
    EXPECT_NE(js("return __t.ask();").get<std::string>().find("/g/"), std::string::npos);
    EXPECT_EQ(js("return [...document.querySelectorAll('#askBox button')].map((b) => b.textContent);"),
              json({"Сбросить ссылку", "Скопировать"}));
    // The click lands on the box's own element and on neither button, so the link is not reset.
    js("document.getElementById('askBox').click(); return null;");

    // Settings: the owner sees the group's type; the history switch reaches the server.
    js("document.querySelector('#peerTabs [data-page=\"1\"]').click(); return null;");
    ASSERT_TRUE(page_has("return __t.body().includes('Тип группы') && __t.body().includes('Личные сообщения');",
                         20000))
        << js("return __t.body();");
    EXPECT_NE(js("return __t.body();").get<std::string>().find("Приватная"), std::string::npos);
    js("__t.row('Кто может вступить').click(); return null;");
    EXPECT_EQ(js("return __t.menu();"), json({"Публичная", "Приватная"}));
    // Hides the menu without choosing, so the group stays private for the steps that follow.
    js("document.getElementById('menu').hidden = true; return null;");

    // Esc: the field dialog, then the sheet.
    js("__t.row('Кто может вступить').click(); __t.pick('Публичная'); return null;");
    EXPECT_EQ(js("return document.getElementById('pinTitle').textContent;"), "Сделать группу публичной");
    // Setting the value fires no event, so input is sent by hand to run the field's cleaning:
    // "Ab-C" is lowered and loses the hyphen, leaving "abc". Those 3 characters are under the
    // minimum of 5, so OK gives only the note and the group does not become public.
    js("const f = document.getElementById('pinField'); f.value = 'Ab-C'; f.dispatchEvent(new Event('input'));"
       "return null;");
    EXPECT_EQ(js("return document.getElementById('pinField').value;"), "abc");
    js("document.getElementById('pinOk').click(); return null;");
    EXPECT_EQ(js("return document.getElementById('pinNote').textContent;"),
              "Адрес — от 5 до 32 знаков: латиница, цифры и «_», первая — буква.");
    js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null;");
    // The first Esc may close only the dialog. The sheet behind it has to stay until the second
    // one.
    EXPECT_EQ(js("return document.getElementById('peerInput').hidden;"), true);
    EXPECT_EQ(js("return !document.getElementById('peer').hidden;"), true);
    js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null;");
    EXPECT_TRUE(page_has("return document.getElementById('peer').hidden;", 2000));

    // The direct chat: its tabs, and a contact who shows nothing.
    open_chat(direct);
    js("document.getElementById('cardName').click(); return null;");
    ASSERT_TRUE(page_has("return __t.body().includes('собеседник тебе не показывает');", 20000))
        << js("return __t.body();");
    EXPECT_EQ(js("return __t.tabs();"), json({"О контакте", "Настройка чата", "Медиа"}));
    EXPECT_NE(js("return __t.body();").get<std::string>().find(bob.user_id), std::string::npos);
    EXPECT_TRUE(fs::exists(shot(window, "chat-sheet-direct.png")));
    js("document.querySelector('#peerTabs [data-page=\"1\"]').click(); return null;");
    ASSERT_TRUE(page_has("return document.querySelectorAll('#peerBody .pToggle').length === 3;", 20000))
        << js("return __t.body();");
    js("document.querySelector('#peerBody .pToggle[data-key=\"about\"]').click(); return null;");
    EXPECT_TRUE(page_has("return document.querySelector('#peerBody .pToggle[data-key=\"about\"] .pSwitch')"
                         ".getAttribute('aria-checked') === 'true';", 2000));
    json shown;
    // Passing null for the fields asks what is shown to Bob now. The switch flips in the page
    // first and the stored choice may follow later, so this waits up to about 5 seconds for
    // exactly "about".
    for (int i = 0; i < 50; ++i) {
        shown = invoke("contact_show", {{"user", bob.user_id}, {"fields", nullptr}});
        if (shown.contains("ok") && shown["ok"] == json({"about"})) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(shown, json({{"ok", {"about"}}}));

    // A plain member of a group with a hidden list: the count, no member rows, no link, no rights.
    open_chat(club);
    js("document.getElementById('cardName').click(); return null;");
    ASSERT_TRUE(page_has("return __t.body().includes('Участники · 2');", 20000)) << js("return __t.body();");
    // The count of 2 stays visible to a plain member, but no person rows may be drawn from it. The
    // text was waited for above, so the page is already filled when the missing parts are checked.
    EXPECT_EQ(js("return document.querySelectorAll('#peerBody .pPerson').length;"), 0) << js("return __t.body();");
    const std::string plain = js("return __t.body();");
    EXPECT_EQ(plain.find("Ссылка на группу"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Права участников"), std::string::npos) << plain;
    EXPECT_TRUE(fs::exists(shot(window, "chat-sheet-member-hidden.png")));
    js("document.querySelector('#peerTabs [data-page=\"1\"]').click(); return null;");
    // "Личные сообщения" shows that the settings page has been drawn. Without this wait, the
    // missing "Тип группы" below would also hold on a page that is still empty.
    ASSERT_TRUE(page_has("return __t.body().includes('Личные сообщения');", 20000)) << js("return __t.body();");
    EXPECT_EQ(js("return __t.body();").get<std::string>().find("Тип группы"), std::string::npos);

    // Deleting the group as its owner: two questions, then the notice.
    open_chat(group);
    js("document.getElementById('cardName').click(); return null;");
    // Four tabs mark the owner's view of the group; the direct chat has three. The last one,
    // "Выйти", also leads the owner to deleting the group.
    ASSERT_TRUE(page_has("return __t.tabs().length === 4;", 5000));
    js("document.querySelector('#peerTabs [data-page=\"3\"]').click(); return null;");
    ASSERT_TRUE(page_has("return __t.ask().includes('Удалить группу');", 10000)) << js("return __t.ask();");
    EXPECT_NE(js("return __t.ask();").get<std::string>().find("Выйти из группы «Поход»?"), std::string::npos);
    // The first button only opens the second question, and "Удалить" there does the deleting.
    // Labels are matched in full, so the two cannot be mixed up.
    js("__t.press('Удалить группу'); return null;");
    EXPECT_NE(js("return __t.ask();").get<std::string>().find("Удалить группу «Поход»?"), std::string::npos);
    js("__t.press('Удалить'); return null;");
    // The toast may not exist yet or may be hidden with an older text, so both are tested before
    // the words are compared.
    EXPECT_TRUE(page_has("const t = document.getElementById('toast'); return !!t && !t.hidden && "
                         "t.textContent === 'Группа «Поход» удалена.';", 30000))
        << js("const t = document.getElementById('toast'); return t ? t.textContent : '';");
    EXPECT_EQ(js("return document.getElementById('peer').hidden;"), true);
}

}  // namespace
