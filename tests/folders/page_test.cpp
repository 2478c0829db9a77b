// Chat folders, the chat menu, the new-chat dialog and the online dot in the real page of a signed-in drelt,
// against the test homeserver and the peer; screenshots of each land in the run's screenshots folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

// The point lies 40 by 20 pixels inside the row, in the window coordinates that clientX and
// clientY use. The event bubbles, so a listener on the list above the row gets it too. The row
// must exist, or the script throws.
const char* kRightClick = R"JS(
const row = document.querySelector('#rooms .row[data-id="' + arguments[0] + '"]');
const r = row.getBoundingClientRect();
row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 20 }));
return null;
)JS";

// A closed menu has the hidden attribute and so gives an empty list, not its old items.
const char* kMenu = "return [...document.querySelectorAll('#menu:not([hidden]) .menuItem')].map((b) => b.textContent);";

// One sign-in serves all the steps, and they build on each other: the folder made from the chat
// menu is the one chosen later, and the list must be back on all chats before the new chat is
// made.
TEST(FoldersPage, FolderSheetChatMenuNewChatAndOnlineDot) {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
    const auto me = ts::register_user("fpage");
    // Carol never signs in here. She only has to exist on the server, so that a chat with her can
    // be made by address.
    const auto carol = ts::register_user("fcarol");
    ts::Peer phone("folders-bob");
    const auto bob = ts::register_user("fbob");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string group = phone.must({{"cmd", "create_room"}, {"name", "Поход"}, {"invite", {me.user_id}}})["room_id"];
    const std::string direct =
        phone.must({{"cmd", "create_room"}, {"is_direct", true}, {"invite", {me.user_id}}})["room_id"];
    // Both invitations are accepted before the program starts, so it finds the chats already
    // joined.
    for (const auto& room : {group, direct})
        ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room)).contains("failed"));
    // Which chats are direct is kept in each user's own account data. Bob's is_direct does not
    // write it for this user, so the test does.
    ASSERT_FALSE(ts::client_call(me, "PUT", "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) +
                                                "/account_data/m.direct", {{bob.user_id, {direct}}})
                     .contains("failed"));
    phone.must({{"cmd", "send_text"}, {"room", direct}, {"body", "Привет"}});
    ts::client_call(bob, "PUT", "/_matrix/client/v3/presence/" + ts::url_escape(bob.user_id) + "/status",
                    {{"presence", "online"}});

    LivePage live("folders", ts::homeserver_tls());
    ASSERT_TRUE(live.start()) << "the page did not come up";
    ASSERT_TRUE(live.sign_in(me, "Поход")) << "the chat rows did not come";
    auto& page = live.page();
    auto js = [&](const std::string& script, const json& args = json::array()) { return page.run(script, args); };
    // sign_in waited for the group's row only; the direct chat may be listed later.
    ASSERT_TRUE(live.has("return !!document.querySelector('#rooms .row[data-id=\"" + direct + "\"]');", 30000));

    // On screen with the chats tab: the partner's dot follows the peer's presence.
    live.shot("folders-list.png", "");
    EXPECT_TRUE(live.has("return !!document.querySelector('#rooms .row[data-id=\"" + direct + "\"] .onlineDot');",
                         40000))
        << "no online dot";
    EXPECT_EQ(js("return document.querySelector('.onlineDot').title;"), "В сети");

    // The chat menu of a group, then a new folder named from it: one write with the chat inside.
    EXPECT_FALSE(js("return document.getElementById('folders').hidden;").get<bool>());
    EXPECT_EQ(js("return document.querySelector('#fBar .fBarName').textContent;"), "Все чаты");
    js(kRightClick, json::array({group}));
    // Read at once, with no waiting, so the menu has to open within the handling of the event.
    EXPECT_EQ(js(kMenu), json({"Новая папка", "В архив", "Удалить чат"}));
    live.shot("folders-chat-menu.png", "");
    js("[...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === 'Новая папка').click();"
       "return null;");
    // The next script types into whatever has the focus, so the name field must have it first.
    ASSERT_TRUE(live.has("return document.activeElement && document.activeElement.classList.contains('fName');", 5000));
    // The spaces around the name are there to be trimmed: the stored name is compared with the
    // bare word below.
    js("const f = document.activeElement; f.value = '  Работа '; "
       "f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;");
    const std::string folders_path =
        "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) + "/account_data/ru.dastrin.drelt.folders";
    json stored;
    // The page saves in its own time, so the server is asked for up to about 10 seconds until the
    // answer has the folders key.
    for (int i = 0; i < 100; ++i) {
        stored = ts::client_call(me, "GET", folders_path);
        if (stored.contains("folders")) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(stored.contains("folders")) << stored.dump();
    ASSERT_EQ(stored["folders"].size(), 1u) << stored.dump();
    EXPECT_EQ(stored["folders"][0]["name"], "Работа");
    // The rooms map leads from a chat to the id of its folder. It is read from the same answer as
    // the folder, so a chat put in by a later write could be missing here.
    EXPECT_EQ(stored["rooms"][group], stored["folders"][0]["id"]);
    // Joining the rows checks their order as well as their names.
    EXPECT_TRUE(live.has("return [...document.querySelectorAll('#fSheet .fRow')].map((r) => r.textContent).join('|')"
                         " === 'Все чаты|Работа|Без папки|Новая папка';",
                         10000))
        << js("return document.getElementById('fSheet').textContent;");
    live.shot("folders-sheet.png", "");

    // Choosing the folder shows its chat alone (with the saved messages, when there are any).
    js("document.querySelector('#fSheet [data-view=\"' + arguments[0] + '\"]').click(); return null;",
       json::array({stored["folders"][0]["id"]}));
    // The first argument is the direct chat, which must be gone, and the second the group, which
    // must stay. Rows are not counted, since the saved messages may be among them.
    EXPECT_TRUE(live.has("return !document.querySelector('#rooms .row[data-id=\"' + arguments[0] + '\"]') && "
                         "!!document.querySelector('#rooms .row[data-id=\"' + arguments[1] + '\"]');",
                         5000, json::array({direct, group})));
    EXPECT_EQ(js("return document.querySelector('#fBar .fBarName').textContent;"), "Работа");
    // Back to all chats, because a new chat belongs to no folder and its row would not show in
    // this one.
    js("document.getElementById('fBar').click(); return null;");
    js("document.querySelector('#fSheet [data-view=\"all\"]').click(); return null;");

    // The new-chat dialog: a direct chat by address opens once it is listed; the group mode.
    ASSERT_TRUE(live.has("return !document.getElementById('newChatBtn').hidden;", 5000));
    js("document.getElementById('newChatBtn').click(); return null;");
    ASSERT_TRUE(live.has("return !!document.querySelector('#newChat .ncAddress');", 5000));
    // Only the local part is typed. That the page completes it is seen below, where the full user
    // id is the key in m.direct.
    js("document.querySelector('#newChat .ncAddress').value = arguments[0]; return null;", json::array({carol.localpart}));
    live.shot("newchat-direct.png", "");
    js("document.querySelector('#newChat .ncGo').click(); return null;");
    // All three must hold at the same moment: the dialog gone, the card shown and a row marked
    // open. If not, the dialog's own note goes into the failure message.
    ASSERT_TRUE(live.has("return !document.getElementById('newChat') && !document.getElementById('card').hidden && "
                         "!!document.querySelector('#rooms .row.open');",
                         30000))
        << js("const n = document.querySelector('#newChat .ncNote'); return n ? n.textContent : '';");
    const json direct_data = ts::client_call(me, "GET", "/_matrix/client/v3/user/" + ts::url_escape(me.user_id) +
                                                            "/account_data/m.direct");
    ASSERT_TRUE(direct_data.contains(carol.user_id)) << direct_data.dump();
    // Carol is new, so her list starts with the room just made, and that must be the one on
    // screen.
    EXPECT_EQ(js("return document.querySelector('#rooms .row.open').dataset.id;"), direct_data[carol.user_id][0]);
    js("document.getElementById('back').click(); return null;");
    js("document.getElementById('newChatBtn').click(); return null;");
    js("document.querySelector('#newChat .ncToGroup').click(); return null;");
    EXPECT_TRUE(live.has("return document.querySelector('#newChat .ncTitle').textContent === 'Новая группа' && "
                         "!!document.querySelector('#newChat .ncPeople .pRow');",
                         15000))
        << "the contacts did not come";
    live.shot("newchat-group.png", "");
    // The key goes to the document and not to a field, so the dialog must close wherever the focus
    // is.
    js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null;");
    EXPECT_TRUE(live.has("return !document.getElementById('newChat');", 2000));
    EXPECT_TRUE(fs::exists(live.base() / "screenshots" / "newchat-group.png"));
}

}  // namespace
