// What a user sees on the real page of a signed-in drelt, against the test homeserver and the peer: the
// members' own names in a group and their renames, the chat row's preview of a reply, the menus' rows, the
// wallpapers and the clock in the light theme. Checked on the drawn page (layout and screenshot pixels); the
// pictures land in the run's screenshots folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Prepares accounts, rooms and messages over HTTP and through the peer, then signs the program in
// and compares what its page holds and paints with what was sent. The fixture builds on PageTest:
// signed_in_with_row starts the program, signs in and waits for a chat's row, after which open_row
// may click it. Most checks query the page's elements by script and wait for them to settle;
// colour checks save the page's own screenshot and let ImageMagick read pixels from it. Each test
// registers its own users, and later steps in a test rely on the state earlier ones left, such as
// the open chat or the chosen theme.
std::string send_as(const ts::Account& who, const std::string& room, const json& content) {
    static int txn = 0;
    // The homeserver takes a repeated transaction id for a retry and returns the first event. The
    // process id and the counter keep ids apart: process 4242 sends seen4242-1, then seen4242-2.
    const std::string path = "/_matrix/client/v3/rooms/" + ts::url_escape(room) +
                             "/send/m.room.message/seen" + std::to_string(::getpid()) + "-" +
                             std::to_string(++txn);
    const json got = ts::client_call(who, "PUT", path, content);
    // A refused send is recorded without stopping, and the caller gets an empty event id.
    EXPECT_FALSE(got.contains("failed")) << got.dump();
    return got.value("event_id", "");
}

void set_display_name(const ts::Account& who, const std::string& name) {
    const json got = ts::client_call(
        who, "PUT", "/_matrix/client/v3/profile/" + ts::url_escape(who.user_id) + "/displayname",
        {{"displayname", name}});
    // The assertion returns from this helper only; the failure is recorded, but the calling test
    // goes on.
    ASSERT_FALSE(got.contains("failed")) << got.dump();
}

// Two kinds of picture are used: shot keeps the window for people to look at, while page_picture
// feeds the pixel checks, because its coordinates match those the page's scripts report.
class SeenPage : public PageTest {
protected:
    SeenPage() : PageTest("seen") {}

    // Sends the login, which must answer with a null "ok", then polls the run state until its
    // phase is known and is neither "starting" nor "login". The 600 tries with 100 ms pauses give
    // it at least a minute; an answer without "ok" counts as an empty phase and is simply tried
    // again.
    bool sign_in(const ts::Account& who) {
        if (invoke("login", {{"user", who.localpart}, {"password", who.password}}) != json({{"ok", nullptr}}))
            return false;
        for (int i = 0; i < 600; ++i) {
            const json state = invoke("state");
            const std::string p = state.contains("ok") ? state["ok"].value("phase", "") : "";
            if (!p.empty() && p != "starting" && p != "login") return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The program started and signed in, its panel shown with the row of this name; the window's id, or
    // nothing (a failure is recorded).
    std::string signed_in_with_row(const ts::Account& who, const std::string& name) {
        // The program must run before the login can be invoked, and the panel is shown only once
        // the sign-in has finished.
        start_program();
        if (!sign_in(who)) {
            ADD_FAILURE() << "the sign-in did not finish";
            return {};
        }
        const std::string window = show_panel();
        EXPECT_FALSE(window.empty()) << "the panel did not show";
        // The name is pasted into a single-quoted script string, so it must contain no quote or
        // backslash.
        const bool listed = page_has(
            "return [...document.querySelectorAll('#rooms .row .rowName')].some((n) => "
            "n.textContent === '" +
                name + "');",
            60000);
        EXPECT_TRUE(listed) << "no row " << name;
        return listed ? window : std::string();
    }

    // The row must already be listed, or the script has nothing to click. The chat counts as open
    // once its card is visible and the feed holds at least one message row.
    bool open_row(const std::string& name) {
        driver().run(
            "[...document.querySelectorAll('#rooms .row')].find((r) => "
            "r.querySelector('.rowName').textContent === arguments[0]).click(); return null;",
            json::array({name}));
        return page_has(
            "return !document.getElementById('card').hidden && "
            "!!document.querySelector('#feed .msgRow');",
            30000);
    }

    // The page's own picture of itself (what WebKit draws, in page pixels), kept in the screenshots folder.
    fs::path page_picture(const std::string& name) {
        // A frame callback runs before its frame is painted, so the second, nested one fires only
        // after the first frame had its chance to be drawn. Without this wait the screenshot could
        // show the page before the latest change.
        driver().run_async(
            "const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(1)));");
        const fs::path dir = live().base() / "screenshots";
        fs::create_directories(dir);
        const fs::path b64 = dir / (name + ".b64"), png = dir / (name + ".png");
        // The screenshot arrives as base64 text. The temporary stream is closed at the end of this
        // statement, so the file is complete when the shell decodes it.
        std::ofstream(b64) << driver().screenshot();
        run_sh("base64 -d '" + b64.string() + "' > '" + png.string() + "'");
        fs::remove(b64);
        return png;
    }

    // The colour of one pixel of a picture.
    static std::array<int, 3> pixel(const fs::path& png, int x, int y) {
        // Crops a single pixel and prints its channels, which ImageMagick holds as fractions from
        // 0 to 1, scaled to 0..255; white prints "255 255 255".
        const std::string out = output_of("convert '" + png.string() + "' -crop 1x1+" + std::to_string(x) +
                                          "+" + std::to_string(y) +
                                          " -depth 8 -format '%[fx:int(255*r)] "
                                          "%[fx:int(255*g)] %[fx:int(255*b)]' info:-");
        // A channel that could not be read stays at -1, a value no real pixel has.
        std::array<int, 3> c{-1, -1, -1};
        std::sscanf(out.c_str(), "%d %d %d", &c[0], &c[1], &c[2]);
        return c;
    }

    // How many colours a rectangle of the picture holds.
    static int colours(const fs::path& png, const json& r) {
        // ImageMagick wants size before offset: x 12, y 200, w 300, h 150 becomes
        // "300x150+12+200".
        const std::string geometry =
            std::to_string(r["w"].get<int>()) + "x" + std::to_string(r["h"].get<int>()) + "+" +
            std::to_string(r["x"].get<int>()) + "+" + std::to_string(r["y"].get<int>());
        // The %k format prints the number of unique colours in the crop; output without a number
        // reads as 0.
        return std::atoi(
            output_of("convert '" + png.string() + "' -crop " + geometry + " +repage -format %k info:-")
                .c_str());
    }
};

// Collects author names, quoted names and row previews for the failure messages, so a failed wait
// tells what the page held instead. No check depends on it.
const char* kNames = R"JS(
const el = document.getElementById('feed');
const texts = (sel) => [...el.querySelectorAll(sel)].map((e) => e.textContent);
return { names: texts('.who'), quoteNames: texts('.quote .qName'),
  row: [...document.querySelectorAll('#rooms .row')].map((r) => r.querySelector('.rowLast').textContent) };
)JS";

// Follows one conversation through the chat row, the feed, the menu, the reply bar and the
// dialogs, and finally renames Bob while the chat is open.
TEST_F(SeenPage, MembersShowTheirOwnNamesAndRenamesFollow) {
    const auto me = ts::register_user("seen");
    const auto bob = ts::register_user("seenbob");
    set_display_name(bob, "Боб Петров");
    ts::Peer phone("seen-bob");
    phone.must({{"cmd", "login"},
                {"homeserver", ts::homeserver()},
                {"user", bob.localpart},
                {"password", bob.password}});
    const std::string room =
        phone.must({{"cmd", "create_room"}, {"name", "Кухня"}, {"invite", {me.user_id}}})["room_id"];
    // Our account has to be a member before send_as can post to the room.
    ASSERT_FALSE(
        ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
            .contains("failed"));
    // A photo of Bob's first, with his name above it; then the talk.
    const fs::path photo = home() / "kitchen.png";
    run_sh("convert -size 96x64 xc:'#3366cc' '" + photo.string() + "'");
    ASSERT_TRUE(fs::exists(photo));
    phone.must({{"cmd", "send_file"}, {"room", room}, {"path", photo.string()}, {"mimetype", "image/png"}});
    // This line stands between the photo and Bob's next message, so no two of his messages are
    // adjacent.
    send_as(me, room, {{"msgtype", "m.text"}, {"body", "Красиво"}});
    // The event id is kept because my reply has to name the message it answers; Bob's reply then
    // names mine in the same way.
    const std::string hello =
        phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "Привет! Кто дома?"}})["event_id"];
    // My reply quotes Bob; his reply, as another client sends it, carries the quoted fallback in its body.
    const std::string mine = send_as(me, room,
                                     {{"msgtype", "m.text"},
                                      {"body", "> <" + bob.user_id + "> Привет! Кто дома?\n\nЯ дома"},
                                      {"m.relates_to", {{"m.in_reply_to", {{"event_id", hello}}}}}});
    phone.must({{"cmd", "send_event"},
                {"room", room},
                {"type", "m.room.message"},
                {"content",
                 {{"msgtype", "m.text"},
                  {"body", "> <" + me.user_id + "> Я дома\n\nКупи хлеба"},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", mine}}}}}}}});

    // Everything so far was sent before the program started, so these names come with its sign-in,
    // while the rename further down has to arrive live.
    const std::string window = signed_in_with_row(me, "Кухня");
    ASSERT_FALSE(window.empty());
    // The row's preview is the reply's own text, not the quoted fallback.
    EXPECT_TRUE(
        page_has("return [...document.querySelectorAll('#rooms .row .rowLast')].some((n) => "
                 "n.textContent === 'Купи хлеба');",
                 30000))
        << js(kNames).dump();
    // Fatal, since the remaining checks read the opened feed.
    ASSERT_TRUE(open_row("Кухня"));
    // Bob sent three messages, the photo, the greeting and the reply, so three names are expected.
    // Since every one must be his, a name over my own messages would fail the check.
    EXPECT_TRUE(
        page_has("const w = [...document.querySelectorAll('#feed .who')].map((e) => e.textContent);"
                 "return w.length === 3 && w.every((n) => n === 'Боб Петров');",
                 30000))
        << js(kNames).dump();
    // The name above the photo keeps the text's inset from the bubble's rounded edge.
    const json inset = js(R"JS(
const who = document.querySelector('#feed .bubble.pic > .who');
if (!who) return null;
const range = document.createRange();
range.selectNodeContents(who);
const t = range.getBoundingClientRect(), b = who.parentElement.getBoundingClientRect();
return { left: Math.round(t.left - b.left), top: Math.round(t.top - b.top) };
)JS");
    // The script returns null when no picture bubble has a name in it, and the reads below need an
    // object.
    ASSERT_TRUE(inset.is_object()) << "no name above the photo";
    // The offsets come from a range around the text itself, not from the name element's box, so
    // padding inside that element counts towards the inset.
    EXPECT_GE(inset["left"].get<int>(), 6) << inset.dump();
    EXPECT_GE(inset["top"].get<int>(), 4) << inset.dump();
    // One match is enough, because Bob's reply quotes me and that quote carries another name.
    EXPECT_TRUE(
        page_has("return [...document.querySelectorAll('#feed .quote .qName')]"
                 ".some((e) => e.textContent === 'Боб Петров');",
                 10000))
        << js(kNames).dump();

    // The message menu: each row's icon sits level with its label.
    driver().run(
        "const row = [...document.querySelectorAll('#feed .msgRow')].find((r) => "
        "r.textContent.includes('Привет! Кто дома?')); const b = row.getBoundingClientRect();"
        "row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, "
        "clientX: b.left + 40, clientY: b.top + 10 })); return null;");
    // The menu has to be visible with its icons in place before their positions are measured.
    ASSERT_TRUE(
        page_has("return !document.getElementById('menu').hidden && "
                 "!!document.querySelector('#menu .menuItem svg');",
                 5000));
    // Gives the distance between the vertical centres of icon and label: an icon from 100 to 116
    // and a label from 98 to 120 give (216 - 218) / 2 = -1, just within the limit. Items without
    // an icon are left out.
    const json rows = js(R"JS(
return [...document.querySelectorAll('#menu .menuItem')].filter((b) => b.querySelector('svg')).map((b) => {
  const i = b.querySelector('svg').getBoundingClientRect(), l = b.querySelector('.menuLabel').getBoundingClientRect();
  return { label: b.textContent, off: Math.round(((i.top + i.bottom) - (l.top + l.bottom)) / 2) };
});
)JS");
    // With no rows the loop below would check nothing and pass.
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) EXPECT_LE(std::abs(r["off"].get<int>()), 1) << r.dump();
    EXPECT_TRUE(fs::exists(shot(window, "seen-menu.png")));
    // "Ответить": the bar over the field names the sender by the name.
    driver().run(
        "[...document.querySelectorAll('#menu .menuItem')].find((b) => b.textContent === 'Ответить')"
        ".click(); return null;");
    // Only the start is compared, as the bar may go on with the quoted text after the name.
    EXPECT_TRUE(
        page_has("return document.getElementById('composeText').textContent.startsWith("
                 "'Ответ: Боб Петров: ');",
                 5000))
        << driver().run("return document.getElementById('composeText').textContent;").dump();
    EXPECT_TRUE(fs::exists(shot(window, "seen-names.png")));
    driver().run("document.getElementById('composeX').click(); return null;");

    // A question and a toast of the open chat stand over its card, not across the card and the list.
    const json over = in_page(R"JS(
const { ask } = await import('./chat/msgmenu.js');
const { toast } = await import('./shell/panel.js');
ask('Удалить сообщение?', 'проба', [['Отмена', '', null]]);
toast('Скопировано.', 10000);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const mid = (el) => { const r = el.getBoundingClientRect(); return Math.round((r.left + r.right) / 2); };
return { card: mid(document.getElementById('card')), ask: mid(document.querySelector('#askBox .askCard')),
  toast: mid(document.getElementById('toast')), list: mid(document.getElementById('list')),
  window: Math.round(window.innerWidth / 2) };
)JS");
    // Shows that the script returned its measurements before they are read.
    ASSERT_TRUE(over.contains("card")) << over.dump();
    // Horizontal centres are compared, with 2 pixels of slack for rounding. The centres of the
    // list and the window are there only to make a failure readable.
    EXPECT_NEAR(over["ask"].get<int>(), over["card"].get<int>(), 2) << over.dump();
    EXPECT_NEAR(over["toast"].get<int>(), over["card"].get<int>(), 2) << over.dump();
    EXPECT_TRUE(fs::exists(shot(window, "seen-ask-over-card.png")));
    // Presses the question's only button, which was given no action, to dismiss it before the
    // rename is checked.
    driver().run("document.querySelector('#askBox .askBtn').click(); return null;");

    // A rename reaches the open chat: bubbles, quotes and the bar follow.
    set_display_name(bob, "Борис");
    // All three author names must change. Among the quotes the new name must appear and the old
    // one must be gone, but other names are allowed, since one quote is of my message.
    EXPECT_TRUE(
        page_has("const w = [...document.querySelectorAll('#feed .who')].map((e) => e.textContent);"
                 "const q = [...document.querySelectorAll('#feed .quote .qName')].map((e) => e.textContent);"
                 "return w.length === 3 && w.every((n) => n === 'Борис') && q.includes('Борис') && "
                 "!q.includes('Боб Петров');",
                 30000))
        << js(kNames).dump();
    EXPECT_TRUE(fs::exists(shot(window, "seen-renamed.png")));
}

// An empty stretch of a block: below the last row of the chat list, or of the feed.
const char* kEmpty = R"JS(
const [which] = arguments;
const box = document.getElementById(which).getBoundingClientRect();
const rows = [...document.querySelectorAll(which === 'list' ? '#rooms .row' : '#feed > *')]
  .map((r) => r.getBoundingClientRect()).filter((r) => r.height > 0);
const top = Math.max(box.top, ...rows.map((r) => r.bottom)) + 8;
return { x: Math.round(box.left + 12), y: Math.round(top), w: Math.round(box.width - 24),
  h: Math.max(0, Math.round(Math.min(box.bottom - 8 - top, 300))) };
)JS";

// The driver appends its callback after the given arguments, so it is read from the end: it is
// third after "theme", "light" but fourth after "set", "wall", "dusk". A successful call answers
// null and a failed import answers a string, which is why the callers assert null.
const char* kLook = R"JS(
const [call, a, b] = arguments;
const done = arguments[arguments.length - 1];
import('./common/look.js').then(async (Look) => { await Look[call](a, b); Look.paint(); done(null); },
  (e) => done(String(e)));
)JS";

// An element hidden by itself or by a parent through display:none has a zero-width box, so
// measuring the width covers both cases.
const char* kPlusShown = R"JS(
const b = document.getElementById('newChatBtn');
return !!b && b.getBoundingClientRect().width > 0;
)JS";

TEST_F(SeenPage, NewChatPlusWaitsForTheSignIn) {
    const auto me = ts::register_user("seenplus");
    start_program();
    // Waits until the page reports itself ready and shows the sign-in screen; otherwise the
    // missing button could merely mean that the page had not loaded yet.
    ASSERT_TRUE(
        page_has("return document.documentElement.dataset.ready === '1' && "
                 "!document.getElementById('enter').hidden;",
                 20000));
    const std::string window = show_panel();
    EXPECT_EQ(js(kPlusShown), false) << "the sign-in screen offers a new chat";
    EXPECT_TRUE(fs::exists(shot(window, "seen-signin-plus.png")));
    ASSERT_TRUE(sign_in(me));
    // The same script that had to give false before the sign-in must now become true.
    EXPECT_TRUE(page_has(kPlusShown, 30000)) << "signed in, the chats tab has its \"+\"";
}

// Checks the clock in both themes first, then a wallpaper behind the list and one behind a single
// chat, by counting colours where no row is drawn.
TEST_F(SeenPage, WallpapersShowAndTheClockPlateFollowsTheTheme) {
    const auto me = ts::register_user("seenlook");
    const json made = ts::client_call(me, "POST", "/_matrix/client/v3/createRoom", {{"name", "Обои"}});
    ASSERT_TRUE(made.contains("room_id")) << made.dump();
    const std::string room = made["room_id"];
    // A single short message leaves most of the feed empty, which the colour counts need.
    send_as(me, room, {{"msgtype", "m.text"}, {"body", "первое"}});
    const std::string window = signed_in_with_row(me, "Обои");
    ASSERT_FALSE(window.empty());

    // The light theme: the clock's plate turns light with its text dark.
    ASSERT_TRUE(driver().run_async(kLook, json::array({"theme", "light"})).is_null());
    // The attribute shows that the theme has reached the document, so the picture is not taken too
    // early.
    ASSERT_TRUE(page_has("return document.documentElement.dataset.theme === 'light';", 5000));
    // Picks a point 8 pixels inside the left edge at half height, meant to hit the plate and not
    // the digits.
    const json clock =
        js("const r = document.getElementById('clock').getBoundingClientRect();"
           "return { x: Math.round(r.left + 8), y: Math.round(r.top + r.height / 2) };");
    const auto plate = pixel(page_picture("seen-clock-light"), clock["x"], clock["y"]);
    // The channel sum must exceed 540 of 765, an average above 180: a plate of 240, 240, 240 gives
    // 720 and passes.
    EXPECT_GT(plate[0] + plate[1] + plate[2], 3 * 180) << plate[0] << " " << plate[1] << " " << plate[2];
    EXPECT_TRUE(fs::exists(shot(window, "seen-clock-light.png")));
    ASSERT_TRUE(driver().run_async(kLook, json::array({"theme", "dark"})).is_null());
    // The dark theme is the one without a theme attribute, so its absence is what to wait for.
    ASSERT_TRUE(page_has("return !document.documentElement.dataset.theme;", 5000));
    const auto dark = pixel(page_picture("seen-clock-dark"), clock["x"], clock["y"]);
    // Here the sum must stay below 240, an average under 80: 30, 30, 34 gives 94. The point is the
    // one measured in the light theme.
    EXPECT_LT(dark[0] + dark[1] + dark[2], 3 * 80) << dark[0] << " " << dark[1] << " " << dark[2];

    // The panel's wallpaper: a gradient shows in the empty part of the list (a plain fill is one colour).
    const json list = driver().run(kEmpty, json::array({"list"}));
    // With a list from 100 to 700 and its last row ending at 240, the stretch starts at 248 and
    // its height is the smaller of 444 and 300, so 300. A list filled by rows gives 0 and stops
    // the test here.
    ASSERT_GE(list.value("h", 0), 100) << list.dump();
    // This count, over the same rectangle as the one after the wallpaper is set, shows that the
    // extra colours come from the wallpaper.
    EXPECT_LE(colours(page_picture("seen-no-wall"), list), 2) << "without a wallpaper the list is one fill";
    ASSERT_TRUE(driver().run_async(kLook, json::array({"set", "wall", "dusk"})).is_null());
    // The class marks the wallpaper as applied, so the colours are counted only after that.
    ASSERT_TRUE(page_has("return document.documentElement.classList.contains('walled');", 10000));
    EXPECT_GT(colours(page_picture("seen-wall-panel"), list), 4) << list.dump();
    EXPECT_TRUE(fs::exists(shot(window, "seen-wall-panel.png")));
    ASSERT_TRUE(driver().run_async(kLook, json::array({"set", "wall", ""})).is_null());

    // A chat's own wallpaper, behind its feed.
    ASSERT_TRUE(driver().run_async(kLook, json::array({"setRoomWall", room, "dusk"})).is_null());
    ASSERT_TRUE(open_row("Обои"));
    // The wallpaper was chosen while the chat was closed, so opening the chat has to bring it to
    // the card, as a class and as an image url in the style.
    ASSERT_TRUE(
        page_has("const c = document.getElementById('card'); return c.classList.contains('ownWall') && "
                 "c.style.getPropertyValue('--own-wall').includes('url');",
                 10000));
    // The style can name the image before it is loaded and painted, so the picture waits a little
    // longer.
    std::this_thread::sleep_for(500ms);
    const json feed = driver().run(kEmpty, json::array({"feed"}));
    ASSERT_GE(feed.value("h", 0), 100) << feed.dump();
    // More than four colours in the empty part of the feed means a gradient and not a plain fill.
    EXPECT_GT(colours(page_picture("seen-wall-chat"), feed), 4) << feed.dump();
    EXPECT_TRUE(fs::exists(shot(window, "seen-wall-chat.png")));
}

}  // namespace
