// The composer's front end in the real page of drelt, driven through WebKitWebDriver: the formatting bar
// on a real selection of a field in the program's own engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "webdriver.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sets a field up once with its bar, then per call: the field's markup, a selection given as
// [text node, offset, text node, offset], one or two presses, and an address typed into the link row.
const char* kBar = R"JS(
const [c, done] = arguments;
(async () => {
  const { RichBar } = await import('./chat/richbar.js');
  const tick = () => new Promise((r) => setTimeout(r, 30));
  if (!window.__bar) {
    const box = document.createElement('div');
    box.className = 'composer';
    const row = document.createElement('div');
    row.className = 'composeRow';
    const field = document.createElement('div');
    field.className = 'field';
    field.contentEditable = 'true';
    row.appendChild(field);
    box.appendChild(row);
    document.body.replaceChildren(box);
    window.__bar = RichBar.attach(field, row, { place: 'сообщение' });
    window.__inputs = 0;
    field.addEventListener('input', () => window.__inputs++);
  }
  const bar = window.__bar;
  const field = bar.field;
  const texts = () => {
    const w = document.createTreeWalker(field, NodeFilter.SHOW_TEXT);
    const out = [];
    for (let n = w.nextNode(); n; n = w.nextNode()) out.push(n);
    return out;
  };
  const select = ([a, x, b, y]) => {
    const t = texts();
    const r = document.createRange();
    r.setStart(t[a], x);
    r.setEnd(t[b], y);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
  };
  // A press as the pointer makes it: the pointer-down that must not take the focus, then the click.
  const press = (el) => {
    const kept = el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
    el.click();
    return kept;
  };
  const lit = () => [...bar.bar.querySelectorAll('.richBtn.lit')].map((b) => b.dataset.k);
  field.focus();
  field.innerHTML = c.html;
  select(c.sel);
  await tick();
  const got = { shown: !bar.bar.hidden, litBefore: lit(), keptFocus: [] };
  window.__inputs = 0;
  for (const [i, k] of c.press.entries()) {
    if (i > 0 && c.again) select(c.again);
    await tick();
    got.keptFocus.push(!press(bar.bar.querySelector('.richBtn[data-k="' + k + '"]')));
    await tick();
  }
  const input = bar.bar.querySelector('.richUrl');
  got.asked = !bar.bar.querySelector('.richLink').hidden;
  got.inputFocused = document.activeElement === input;
  if (c.url !== undefined) {
    input.value = c.url;
    press(bar.bar.querySelector('.richDone'));
    await tick();
  }
  Object.assign(got, { html: field.innerHTML, selected: getSelection().toString(), litAfter: lit(),
    row: !bar.bar.querySelector('.richLink').hidden, placeholder: input.placeholder, value: input.value,
    wrong: input.classList.contains('wrong'), fieldFocused: document.activeElement === field,
    inputs: window.__inputs });
  getSelection().removeAllRanges();
  await tick();
  got.hiddenAfter = bar.bar.hidden;
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));
)JS";

// In-chat lists drawn by the feed in the page, and the list window, with a core that has no chat open.
const char* kList = R"JS(
const [items, done] = arguments;
(async () => {
  const Feed = await import('./feed/feed.js');
  const { Todo } = await import('./chat/todo.js');
  const tick = (ms) => new Promise((r) => setTimeout(r, ms || 30));
  const toasts = [];
  const toast = Feed.hooks.toast;
  Feed.hooks.toast = (text) => { toasts.push(text); if (toast) toast(text); };
  const card = document.createElement('section');
  card.id = 'card';
  const el = document.createElement('div');
  card.appendChild(el);
  document.body.replaceChildren(card);
  Feed.mount(el);
  Feed.state.open = { room: { id: '!r:hs', dm: false }, items: [], start: true, loading: false,
    cache: new Map(), lastSeen: '', rights: null, endAfter: '' };
  Feed.onTimeline({ room: '!r:hs', items });
  await tick(200);
  const lists = [...el.querySelectorAll('.todo')];
  const got = {
    lists: lists.length,
    disabled: lists.map((l) => [...l.querySelectorAll('input')].map((b) => b.disabled)),
    texts: lists.map((l) => [...l.querySelectorAll('.ttext')].map((t) => t.textContent)),
    bold: el.querySelectorAll('.todo b').length,
    titles: lists.map((l) => (l.querySelector('.ttitle') || {}).textContent || ''),
    notes: lists.map((l) => (l.querySelector('.tnote') || {}).textContent || ''),
  };
  // A check that fails comes back.
  let bubbleClicks = 0;
  lists[1].closest('.msgRow').addEventListener('click', () => bubbleClicks++);
  const box = lists[1].querySelector('input');
  box.click();
  got.doneAtOnce = lists[1].querySelector('.titem').classList.contains('done');
  await tick(300);
  got.boxAfter = box.checked;
  got.doneAfter = lists[1].querySelector('.titem').classList.contains('done');
  got.toasts = toasts.slice();
  got.bubbleClicks = bubbleClicks;

  // The window: too many items, then two quick saves.
  Todo.create();
  const $ = (id) => document.getElementById(id);
  got.head = $('todoHead').textContent;
  got.titleFocused = document.activeElement === $('todoTitle');
  $('todoItems').value = Array.from({ length: 201 }, (_, i) => 'пункт ' + i).join('\n');
  $('todoSave').click();
  await tick();
  got.tooMany = [$('todoNoteLine').textContent, $('todoNoteLine').classList.contains('fail')];
  $('todoItems').value = '- хлеб';
  $('todoSave').click();
  got.sending = $('todoNoteLine').textContent;
  await tick(300);
  got.failed = [$('todoNoteLine').textContent, $('todoNoteLine').classList.contains('fail'), $('todoEdit').hidden,
    $('todoItems').value];
  // Changing a list fills the window from it.
  Todo.edit(items[1]);
  got.editHead = [$('todoHead').textContent, $('todoSave').textContent, $('todoItems').value,
    document.activeElement === $('todoItems')];
  Feed.hooks.reset();
  got.closedByReset = $('todoEdit').hidden;
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));
)JS";

// The send windows with files the page stored itself: three pictures and a PDF, then a ZIP over the limit.
// The core has no chat open, so sending fails as the user would see it.
const char* kAttach = R"JS(
const [done] = arguments;
(async () => {
  const Feed = await import('./feed/feed.js');
  const { Attach } = await import('./chat/attach.js');
  const { invoke } = await import('./common/journal.js');
  const tick = (ms) => new Promise((r) => setTimeout(r, ms || 30));
  const $ = (id) => document.getElementById(id);
  const png = async (colour) => {
    const c = document.createElement('canvas');
    c.width = 40;
    c.height = 30;
    const g = c.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, 40, 30);
    return new Uint8Array(await (await new Promise((r) => c.toBlob(r, 'image/png'))).arrayBuffer());
  };
  const keep = (bytes, name) => invoke('stash', bytes, { headers: { 'x-name': encodeURIComponent(name) } });
  const paths = [];
  for (const [i, colour] of ['red', 'green', 'blue'].entries()) paths.push(await keep(await png(colour), i + '.png'));
  paths.push(await keep(new TextEncoder().encode('%PDF-1.4\n%%EOF\n'), 'отчёт.pdf'));
  Feed.state.open = { room: { id: '!r:hs', dm: false }, items: [], start: true, loading: false,
    cache: new Map(), lastSeen: '', rights: null, endAfter: '' };
  // The card shows as it does for an open chat.
  $('card').hidden = false;
  $('card').classList.remove('away');
  $('field').textContent = '  подпись  ';
  await Attach.toChat(paths);
  const got = {};
  got.photos = { title: $('sendTitle').textContent, note: $('sendNote').textContent,
    tiles: $('sendStrip').children.length, caption: $('sendCaption').textContent,
    focused: document.activeElement === $('sendCaption'), mode: $('sendModeNote').textContent };
  const sent = Attach.send();
  got.fieldCleared = $('field').textContent;
  got.files = { title: $('sendTitle').textContent, rows: [...$('sendList').children].map((r) => r.textContent),
    strip: $('sendStrip').hidden, open: !$('sendSheet').hidden };
  await sent;
  for (let i = 0; i < 100 && !$('dangerBox'); i++) await tick(50);
  got.alert = $('dangerBox') ? $('dangerBox').querySelector('h3').textContent : null;
  got.captionBack = $('field').textContent;
  Attach.escape();
  Attach.escape();
  got.closed = $('sendSheet').hidden;

  const zip = new Uint8Array(25 * 1024 * 1024);
  zip.set([0x50, 0x4b, 0x03, 0x04]);
  await Attach.toChat([await keep(zip, 'архив.zip')]);
  got.zip = { title: $('sendTitle').textContent, rows: [...$('sendList').children].map((r) => r.textContent),
    caption: $('sendCaption').hidden, send: $('sendGo').hidden };
  Attach.escape();
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));
)JS";

// A chat as the page holds one while the core has none open: the card shown, the feed drawn from `items`
// with `rights`, and the last snapshot's chat rows. Defines `$`, `tick`, `until` and `row(id)`.
const char* kChat = R"JS(
const Feed = await import('./feed/feed.js');
const { MsgMenu } = await import('./chat/msgmenu.js');
const $ = (id) => document.getElementById(id);
const tick = (ms) => new Promise((r) => setTimeout(r, ms || 30));
const until = async (f, ms = 3000) => { for (let t = 0; t < ms && !f(); t += 20) await tick(20); return f(); };
const chat = (items, rights, rooms) => {
  $('card').hidden = false;
  $('card').classList.remove('away');
  MsgMenu.page.snap = () => ({ rooms: rooms || [] });
  Feed.state.open = { room: { id: '!here:hs', dm: false, name: 'Здесь' }, items: [], start: true, loading: false,
    cache: new Map(), lastSeen: '', rights: null, endAfter: '' };
  Feed.onRights(Object.assign({ room: '!here:hs' }, rights || {}));
  Feed.onTimeline({ room: '!here:hs', items });
};
const row = (id) => document.querySelector('#feed .msgRow[data-id="' + id + '"]');
const menuOf = (id, at) => {
  const target = at || row(id).querySelector('.bubble');
  const r = target.getBoundingClientRect();
  target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 5,
    clientY: r.top + 5 }));
  return [...$('menu').children].map((el) => el.classList.contains('quickRow') ? '[row]'
    : el.classList.contains('menuTitle') ? '[title]' : el.textContent);
};
const press = (label) => [...$('menu').querySelectorAll('.menuItem')].find((b) => b.textContent === label).click();
const toastText = () => ($('toast') && !$('toast').hidden ? $('toast').textContent : '');
// A small picture of the page's own making, stored as the program stores pasted ones.
const keep = async (colour, name) => {
  const c = document.createElement('canvas');
  c.width = 40;
  c.height = 30;
  const g = c.getContext('2d');
  g.fillStyle = colour;
  g.fillRect(0, 0, 40, 30);
  const bytes = new Uint8Array(await (await new Promise((r) => c.toBlob(r, 'image/png'))).arrayBuffer());
  const { invoke } = await import('./common/journal.js');
  return invoke('stash', bytes, { headers: { 'x-name': encodeURIComponent(name) } });
};
)JS";

// The emoji window by the field and the whole set in the message menu, the set first missing, then there.
const char* kEmoji = R"JS(
const [items, done] = arguments;
(async () => {
  CHAT
  const { Emoji } = await import('./chat/emoji.js');
  localStorage.removeItem('emoji');
  chat(items, {});
  const field = $('field');
  const caret = () => {
    field.focus();
    const r = document.createRange();
    r.setStart(field.firstChild, 1);
    r.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  };
  field.textContent = 'ab';
  caret();
  const got = {};
  const url = Emoji.source.url;
  Emoji.forget();
  Emoji.source.url = () => new URL('gone-emoji.txt', location.href).href;
  $('emo').click();
  got.goneClosed = await until(() => $('emoji').hidden);
  menuOf('m1');
  $('menu').querySelector('.quickMore').click();
  await until(() => $('menu').classList.contains('wide') && !$('menu').querySelector('.menuEmoji'));
  got.goneMenu = { row: $('menu').querySelectorAll('.quickRow .quick').length,
    box: !!$('menu').querySelector('.menuEmoji'), shown: !$('menu').hidden };
  document.body.click();

  Emoji.source.url = url;
  caret();
  await tick(600);
  $('emo').click();
  got.loaded = await until(() => $('emoji').querySelectorAll('.emoGrid .emoCell').length > 100);
  got.tab = ($('emoji').querySelector('.emoTab.on') || {}).title;
  got.focusKept = document.activeElement === field;
  const first = $('emoji').querySelector('.emoGrid .emoCell');
  first.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
  first.click();
  got.typed = field.textContent;
  got.stillOpen = !$('emoji').hidden;
  await tick(550);
  $('emo').click();
  got.closedByClick = $('emoji').hidden;

  // A hover opens it; a click just after does not close it; leaving closes it.
  // The click comes as soon as the hover has opened the window, whatever the page's timers do.
  const box = $('emoBox');
  const clicked = new Promise((resolve) => {
    const seen = new MutationObserver(() => {
      if ($('emoji').hidden) return;
      seen.disconnect();
      $('emo').click();
      resolve(true);
    });
    seen.observe($('emoji'), { attributes: true, attributeFilter: ['hidden'] });
  });
  box.dispatchEvent(new PointerEvent('pointerenter', { pointerType: 'mouse' }));
  got.hoverOpened = await Promise.race([clicked, tick(3000).then(() => false)]);
  got.clickAfterHover = !$('emoji').hidden;
  box.dispatchEvent(new PointerEvent('pointerleave', { pointerType: 'mouse' }));
  got.leaveClosed = await until(() => $('emoji').hidden, 1000);

  // The menu's sheet opens the recent tab; a tone picked from it is what is remembered.
  menuOf('m1');
  $('menu').querySelector('.quickMore').click();
  await until(() => $('menu').querySelector('.menuEmoji .emoCell'));
  const sheet = $('menu').querySelector('.menuEmoji');
  got.menuTab = sheet.querySelector('.emoTab.on').title;
  got.menuRecent = [...sheet.querySelectorAll('.emoGrid .emoCell')].map((c) => c.textContent);
  got.menuWidth = $('menu').getBoundingClientRect().width;
  sheet.querySelector('.emoTab[data-tab="people"]').click();
  const hand = [...sheet.querySelectorAll('.emoGrid .emoCell')].find((c) => c.textContent === '\u{1F44B}');
  hand.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  const tones = [...sheet.querySelectorAll('.emoTones .emoCell')];
  got.tones = tones.length;
  const tone = tones[2].textContent;
  tones[2].click();
  got.menuClosed = $('menu').hidden;
  got.recent = localStorage.getItem('emoji').split(' ');
  got.tone = tone;
  await until(() => toastText());
  got.toast = toastText();
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));
)JS";

// The message menu of one message under the chat's rights: its rows, then one row pressed.
const char* kMenu = R"JS(
const [c, done] = arguments;
(async () => {
  CHAT
  const { Composer } = await import('./chat/composer.js');
  Composer.cancelMode();
  if ($('toast')) $('toast').hidden = true;
  if ($('askBox')) $('askBox').remove();
  chat([c.m], c.rights);
  let at;
  if (c.select) {
    const text = row(c.m.id).querySelector('.bubble .text');
    const node = document.createTreeWalker(text, NodeFilter.SHOW_TEXT).nextNode();
    const r = document.createRange();
    r.setStart(node, c.select[0]);
    r.setEnd(node, c.select[1]);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
    at = text;
  }
  const got = { rows: menuOf(c.m.id, at) };
  if (c.press) {
    press(c.press);
    await tick(300);
    const ask = $('askBox');
    got.ask = ask ? { head: ask.querySelector('h3').textContent, text: ask.querySelector('p').textContent,
      buttons: [...ask.querySelectorAll('button')].map((b) => b.textContent),
      focused: document.activeElement === ask.querySelector('button:last-child') } : null;
    if (ask) ask.querySelector('button').click();
    got.toast = toastText();
    const mode = Composer.mode();
    got.reply = mode ? { bar: $('composeText').textContent, quote: mode.quote } : null;
  }
  document.body.click();
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));
)JS";

// Selection of several messages by clicks, then the chat picker with its search.
const char* kPick = R"JS(
const [items, rooms, done] = arguments;
(async () => {
  CHAT
  chat(items, {}, rooms);
  const got = {};
  const bar = () => ($('pickBar') && !$('pickBar').hidden ? $('pickBar').querySelector('.pickCount').textContent : '');
  menuOf(items[0].id);
  press('Выбрать');
  got.one = bar();
  row(items[1].id).click();
  row(items[2].id).click();
  got.three = bar();
  got.marked = [...document.querySelectorAll('#feed .msgRow.picked')].length;
  row(items[2].id).click();
  got.two = bar();
  // Redrawing the feed keeps the selection; Esc ends it.
  Feed.onTimeline({ room: '!here:hs', items: items.slice() });
  got.afterRedraw = [...document.querySelectorAll('#feed .msgRow.picked')].length;
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  got.escaped = bar();

  menuOf(items[0].id);
  press('Переслать');
  const names = () => [...document.querySelectorAll('#pickBox .pickName')].map((n) => n.textContent);
  got.pickerTitle = $('pickBox').querySelector('h3').textContent;
  got.all = names();
  got.searchFocused = document.activeElement === $('pickBox').querySelector('.pickSearch');
  const search = $('pickBox').querySelector('.pickSearch');
  search.value = 'ЁЛК';
  search.dispatchEvent(new Event('input'));
  got.found = names();
  search.value = 'нет такого';
  search.dispatchEvent(new Event('input'));
  got.none = $('pickBox').querySelector('.pickNone').textContent;
  search.value = 'елк';
  search.dispatchEvent(new Event('input'));
  search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  got.closed = !$('pickBox');
  await until(() => toastText());
  got.toast = toastText();
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));
)JS";

// Puts the shared helpers of `kChat` where a script says CHAT. They must land inside the script's
// async function, as they use `await import`, and a script must not declare `$`, `tick`, `until`,
// `chat`, `row`, `menuOf`, `press` or `keep` again beside them. A script without the marker makes
// `find` return npos, and `replace` then throws `std::out_of_range`.
std::string with_chat(const char* script) {
    // The script is copied, so the constant stays as it is and a test can build the same script
    // for several cases.
    std::string s = script;
    // 4 is the length of the marker. The first CHAT found is the one replaced, so the marker has
    // to stand before any other use of these capitals in the script.
    s.replace(s.find("CHAT"), 4, kChat);
    return s;
}

// Googletest makes a new fixture object for each test, so a test starts with its own program, page
// and home folder. Within one test the page lives on: cases run in a loop share its modules and
// its `window` values, and have to clear what the case before them left behind.
class ComposerPage : public ::testing::Test {
protected:
    // Brings the program up and returns once its page can run scripts. A fatal failure here makes
    // googletest skip the test's body, so the bodies may use `driver_` without checking it;
    // TearDown still runs after such a failure.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        // The state folder wins over the system's temporary folder when the variable is set. The
        // process id in the name keeps test programs that run at the same time out of each other's
        // files.
        const char* state = std::getenv("DRELT_TEST_STATE");
        home_ = (state ? fs::path(state) : fs::temp_directory_path()) /
                ("composer-" + std::to_string(::getpid()));
        // Tests of one process share this path, so whatever an earlier run or a reused process id
        // left there goes first; old drafts or settings would change what the page shows.
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        // The runtime folder is for its owner alone, as the XDG convention asks of
        // XDG_RUNTIME_DIR. It also holds the socket of the test channel.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // All four XDG folders lie under `home_`, which keeps the user's own data and settings out
        // of the test and lets one removal clear everything. The socket path `run/test.sock` is
        // built a second time in `show_wide_panel`, and the two have to agree.
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                        "DRELT_TEST_AUTOMATION=1",
                                        "DRELT_TEST_CHANNEL=" + (home_ / "run" / "test.sock").string()};
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env, true});
        // Asks up to 200 times with 50 ms between, so at least ten seconds pass before giving up.
        // Both conditions count: the tests call `window.__DRELT__` directly, and they import
        // modules by paths relative to the loaded page.
        for (int i = 0; i < 200; ++i) {
            if (driver_->run("return !!window.__DRELT__ && document.readyState === 'complete';") == true)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        GTEST_FAIL() << "the page did not come up";
    }
    void TearDown() override {
        // The driver goes first, while the folder given to its program still exists; with the
        // order turned round, the folder would be pulled away under a program still in use.
        driver_.reset();
        fs::remove_all(home_);
    }
    // Root of everything the program under test may write. Tests also put the output files of
    // their helper programs here, so these vanish with it.
    fs::path home_;
    // Held by pointer because it can be made only after the folders and the environment are ready,
    // and has to be destroyed at a chosen moment in TearDown.
    std::unique_ptr<WebDriver> driver_;
};

// One row of the formatting table: what to do in the page and how to judge the outcome.
struct BarCase {
    const char* name;
    // Handed to `kBar` as its first argument. `html`, `sel` and `press` are required; `again` is a
    // new selection made before a second press, and without `url` the link row is left as the
    // press left it.
    json c;
    // Receives the script's result as a const value. Looking up an absent key in a const json
    // object is undefined in this library, so the script has to fill in whatever a check reads.
    std::function<void(const json&)> check;
};

// Runs the table through one bar that the first case attaches and the later ones reuse. The
// field's content, the selection and the count of input events are set anew by the script for each
// case.
TEST_F(ComposerPage, FormattingBarOnARealSelection) {
    // A selection counts text nodes, not characters: in `<b>abc</b>def` node 0 is "abc" and node 1
    // is "def", so {0, 0, 1, 3} covers all six letters. Offsets in `again` refer to the nodes as
    // they are after the first press.
    const std::vector<BarCase> cases = {
        {"half bold; bold, then again inside",
         {{"html", "<b>abc</b>def"}, {"sel", {0, 0, 1, 3}}, {"press", {"b", "b"}}, {"again", {0, 2, 0, 4}}},
         [](const json& g) {
             // The first press makes all six letters bold and leaves one text node, "abcdef".
             // `again` {0, 2, 0, 4} then takes "cd" out of it, and since that part is bold
             // throughout, the second press removes bold from it alone.
             EXPECT_TRUE(g["shown"].get<bool>());
             // Half of the selection is not bold, so the button is unlit. This goes with the rule
             // that a press on a mixed selection sets the format rather than clearing it.
             EXPECT_EQ(g["litBefore"], json::array());
             // `dispatchEvent` returned false for both pointer-downs, which means the bar
             // cancelled them. That keeps the focus, and with it the selection, in the field when
             // a button is pressed.
             EXPECT_EQ(g["keptFocus"], json::array({true, true}));
             EXPECT_EQ(g["html"], "<b>ab</b>cd<b>ef</b>");
             EXPECT_EQ(g["selected"], "cd");
             // One input event for each press. The script sets the counter to zero after filling
             // the field, and assigning `innerHTML` fires no such event, so nothing of the setup
             // is counted.
             EXPECT_EQ(g["inputs"], 2);
         }},
        {"half bold; bold once",
         {{"html", "<b>abc</b>def"}, {"sel", {0, 0, 1, 3}}, {"press", {"b"}}},
         [](const json& g) {
             // The new bold joins the one already there: a single element comes out, not two side
             // by side. The selection must survive the rebuilt markup, as a further press would
             // act on it.
             EXPECT_EQ(g["html"], "<b>abcdef</b>");
             EXPECT_EQ(g["selected"], "abcdef");
             EXPECT_EQ(g["litAfter"], json::array({"b"}));
         }},
        {"partly a link elsewhere: asks, new link inside, old kept outside",
         {{"html", "abc<a href=\"https://old.ru\">def</a>"},
          {"sel", {0, 0, 1, 1}},
          {"press", {"a"}},
          {"url", "new.ru"}},
         [](const json& g) {
             // The selection is "abc" and the "d" of the old link, so it is not a link throughout
             // and the bar asks for an address instead of removing one.
             EXPECT_TRUE(g["asked"].get<bool>());
             EXPECT_TRUE(g["inputFocused"].get<bool>());
             EXPECT_EQ(g["html"], "<a href=\"https://new.ru\">abcd</a><a href=\"https://old.ru\">ef</a>");
             EXPECT_FALSE(g["row"].get<bool>());
             // After the address is taken, focus and selection return from the input to the field,
             // so typing or another button continues on the same words.
             EXPECT_TRUE(g["fieldFocused"].get<bool>());
             EXPECT_EQ(g["selected"], "abcd");
         }},
        {"a link throughout: off, no question",
         {{"html", "<a href=\"https://old.ru\">abcdef</a>"}, {"sel", {0, 1, 0, 3}}, {"press", {"a"}}},
         [](const json& g) {
             // Offsets 1 to 3 of "abcdef" are "bc", which lie wholly inside the link. The button
             // is lit, and pressing it removes the link at once.
             EXPECT_EQ(g["litBefore"], json::array({"a"}));
             EXPECT_FALSE(g["asked"].get<bool>());
             // The link is cut in two around the freed letters: "a" and "def" keep the old
             // address.
             EXPECT_EQ(g["html"],
                       "<a href=\"https://old.ru\">a</a>bc<a href=\"https://old.ru\">def</a>");
         }},
        {"line 2 of 3: quoted",
         {{"html", "one<br>two<br>six"}, {"sel", {1, 0, 1, 3}}, {"press", {"q"}}},
         [](const json& g) { EXPECT_EQ(g["html"], "one<blockquote>two</blockquote>six"); }},
        {"line 2 of 3: quote twice is off again",
         {{"html", "one<br>two<br>six"}, {"sel", {1, 0, 1, 3}}, {"press", {"q", "q"}}},
         // Without formatting the field holds the plain text, its line breaks shown by the field's look.
         [](const json& g) { EXPECT_EQ(g["html"], "one\ntwo\nsix"); }},
        {"beside a quote: one quote of both",
         {{"html", "<blockquote>one</blockquote>two<br>six"}, {"sel", {1, 0, 1, 3}}, {"press", {"q"}}},
         [](const json& g) { EXPECT_EQ(g["html"], "<blockquote>one<br>two</blockquote>six"); }},
        {"ending right after a line break: the next line not quoted",
         {{"html", "one<br>two<br>six"}, {"sel", {0, 0, 1, 0}}, {"press", {"q"}}},
         [](const json& g) { EXPECT_EQ(g["html"], "<blockquote>one</blockquote>two<br>six"); }},
        {"a refused address keeps the row",
         {{"html", "abc"}, {"sel", {0, 0, 0, 3}}, {"press", {"a"}}, {"url", "javascript:x"}},
         [](const json& g) {
             // `javascript:` is no web address, so the row stays open for another try and the text
             // is left unlinked.
             EXPECT_TRUE(g["row"].get<bool>());
             EXPECT_TRUE(g["wrong"].get<bool>());
             // The refused text is cleared because the explanation is shown as the placeholder,
             // which an input displays only while it is empty.
             EXPECT_EQ(g["value"], "");
             // `rfind` with position 0 matches at the start or not at all, so this compares the
             // beginning and leaves the sample address after it free to change.
             EXPECT_EQ(g["placeholder"].get<std::string>().rfind("Нужен адрес сайта, например ", 0), 0u);
             EXPECT_EQ(g["html"], "abc");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no link row left open by the one before.
        driver_->run("if (window.__bar) window.__bar.field.focus();");
        // The array holds the script's arguments in order, so the case becomes `c`. The driver
        // adds the `done` callback as the last argument, which is why scripts take it from the end
        // of `arguments`.
        json got = driver_->run_async(kBar, json::array({c.c}));
        // Scripts turn an exception into an `err` value. This stops before the check, whose
        // lookups would otherwise hit absent keys; it ends the whole test, so later cases do not
        // run after a broken script.
        ASSERT_FALSE(got.contains("err")) << got.dump();
        c.check(got);
        // The script drops the selection at the end, and with it the bar should hide. An open link
        // row is the exception, as after the refused address, where the bar has to stay for the
        // user to correct it.
        EXPECT_TRUE(got["hiddenAfter"].get<bool>() || got["row"].get<bool>()) << got.dump();
    }
}

// Builds a feed message carrying a list. A null `event` stands for a message still on its way: its
// state is "sending" and its event is null. `own` decides the sender, the name and `can_edit`
// together, so these cannot contradict each other.
json list_item(const std::string& id, const char* event, bool own, json todo) {
    return {{"id", id},          {"kind", "text"},        {"own", own},       {"sender", own ? "@me:hs" : "@bob:hs"},
            {"name", own ? "me" : "bob"},                 {"ts", 1'700'000'000'000}, {"body", "список"},
            {"html", nullptr},   {"edited", false},       {"doc", nullptr},   {"state", event ? "sent" : "sending"},
            {"read", false},     {"listened", false},     {"reply", nullptr}, {"event", event ? json(event) : json()},
            {"can_reply", true}, {"can_edit", own},       {"pinned", false},  {"todo", std::move(todo)}};
}

// The first list is the user's own and still queued, the second came from someone else and has one
// item done. The script works on the second one, whose boxes can be clicked.
TEST_F(ComposerPage, ListsInBubblesAndTheListWindow) {
    // `can_edit` is true here on purpose: the boxes have to be disabled because the message has no
    // event yet, not because the list may not be changed.
    json queued = {{"t", ""}, {"i", {{{"id", "a"}, {"x", "ещё в очереди"}, {"d", false}}}}, {"n", ""}, {"can_edit", true}};
    json theirs = {{"t", "Покупки"},
                   {"i", {{{"id", "a"}, {"x", "<b>x</b>"}, {"d", false}}, {{"id", "b"}, {"x", "сыр"}, {"d", true}}}},
                   {"n", "до 9"},
                   {"can_edit", true}};
    // The first item has no event and is therefore still sending; the second has "$l". The script
    // counts on this order, as it clicks in `lists[1]` and edits `items[1]`.
    json items = json::array({list_item("i1", nullptr, true, queued), list_item("i2", "$l", false, theirs)});
    json got = driver_->run_async(kList, json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_EQ(got["lists"], 2);
    // One box in the queued list, disabled, and two in the received one, both usable although the
    // message belongs to another person.
    EXPECT_EQ(got["disabled"], json::parse(R"([[true],[false,false]])"));
    // Item text that looks like markup is shown letter for letter. The zero count of `b` elements
    // below confirms that it was not turned into formatting.
    EXPECT_EQ(got["texts"][1], json::array({"<b>x</b>", "сыр"}));
    EXPECT_EQ(got["bold"], 0);
    EXPECT_EQ(got["titles"], json::array({"", "Покупки"}));
    EXPECT_EQ(got["notes"], json::array({"", "до 9"}));
    // The core has no chat open: the check comes back with its answer.
    EXPECT_TRUE(got["doneAtOnce"].get<bool>());
    // The click ticks the box straight away, before any answer. 300 ms later the refusal has
    // arrived and both the box and the item's look are back to undone, so the page does not show a
    // state the core did not accept.
    EXPECT_FALSE(got["boxAfter"].get<bool>());
    EXPECT_FALSE(got["doneAfter"].get<bool>());
    EXPECT_EQ(got["toasts"], json::array({"Чат не открыт."}));
    // The click on the box stops before the message row. Otherwise ticking an item would also
    // trigger whatever the row does on a click.
    EXPECT_EQ(got["bubbleClicks"], 0);
    EXPECT_EQ(got["head"], "Список");
    EXPECT_TRUE(got["titleFocused"].get<bool>());
    // 201 lines are one more than allowed. The window reports this itself; the second save right
    // after it shows that the refused one did not leave the window locked.
    EXPECT_EQ(got["tooMany"], json::array({"В списке до 200 пунктов.", true}));
    EXPECT_EQ(got["sending"], "отправляю…");
    // A failed send leaves the window open with the typed text in it, so nothing has to be written
    // again. The third value is `hidden`, hence false.
    EXPECT_EQ(got["failed"], json::array({"Чат не открыт.", true, false, "- хлеб"}));

    // Editing writes one item to a line and leaves out the done marks, so "сыр" looks like an open
    // item here. The focus goes to the items, where a new list puts it in the title.
    EXPECT_EQ(got["editHead"], json::array({"Изменить список", "Сохранить", "<b>x</b>\nсыр", true}));
    // The feed's reset closes the window, so an edit begun in one chat cannot stay open over
    // another.
    EXPECT_TRUE(got["closedByReset"].get<bool>());
}

// Four stored files go in at once: three pictures and a PDF. They come out as two windows,
// pictures first, and the script reads the second window before it awaits the first send.
TEST_F(ComposerPage, SendWindowsForPhotosAndFiles) {
    json got = driver_->run_async(kAttach);
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_EQ(got["photos"]["title"], "3 фото — одним альбомом");
    // Only the PDF is left over after the three pictures, hence the 1 in the note.
    EXPECT_EQ(got["photos"]["note"], "Остальные файлы (1) — следующим окошком, после фото.");
    EXPECT_EQ(got["photos"]["tiles"], 3);
    // The field held the same word with two blanks on either side. The caption takes it over
    // trimmed.
    EXPECT_EQ(got["photos"]["caption"], "подпись");
    EXPECT_TRUE(got["photos"]["focused"].get<bool>());
    EXPECT_EQ(got["photos"]["mode"], "WebP до 2560 точек по длинной стороне: в разы легче, на экране не отличить.");
    // Read directly after calling `send`, without waiting: the text has moved into the message, so
    // the field is empty before the answer comes.
    EXPECT_EQ(got["fieldCleared"], "");
    // Right after the photos go, the files window comes with the PDF.
    EXPECT_EQ(got["files"]["title"], "Файл");
    EXPECT_TRUE(got["files"]["open"].get<bool>());
    EXPECT_TRUE(got["files"]["strip"].get<bool>());
    // Fatal, because the next check indexes the first row.
    ASSERT_EQ(got["files"]["rows"].size(), 1u);
    // The row begins with the name; find returning 0 checks that and leaves whatever follows it
    // free.
    EXPECT_EQ(got["files"]["rows"][0].get<std::string>().find("отчёт.pdf"), 0u);
    // No chat open in the core: the send fails, and the caption comes back into the empty field.
    EXPECT_EQ(got["alert"], "Не отправлено");
    // The text is restored after the failure. Both halves matter: the field is emptied on sending
    // and filled again on refusal, so a failed send costs the user no words.
    EXPECT_EQ(got["captionBack"], "подпись");
    EXPECT_TRUE(got["closed"].get<bool>());
    EXPECT_EQ(got["zip"]["title"], "Файл");
    // The archive is 25 MB against a limit of 20. The first row is the name with the reason run
    // together, since `textContent` puts nothing between elements; the second lists what may be
    // sent.
    EXPECT_EQ(got["zip"]["rows"], json::array({"архив.zipбольше 20 МБ",
                                               "Можно PDF, DOCX, XLSX, PPTX, ODT, ODS, TXT, CSV, ZIP, 7Z, RAR, MP3, "
                                               "M4A, OGG, FLAC, WAV, MP4, MOV, WEBM, MKV — до 20 МБ."}));
    // These two values are `hidden` flags: with no file left to send, neither the caption nor the
    // send button is offered.
    EXPECT_TRUE(got["zip"]["caption"].get<bool>());
    EXPECT_TRUE(got["zip"]["send"].get<bool>());
}

// Wall-clock milliseconds since 1970, the unit of `ts`. The steady clock would not do, as its zero
// point is unrelated to the date.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Like `list_item`, but with a body of choice, no list and an empty set of reactions. It is dated
// one minute back, so a message counts as recent unless a test overwrites `ts`.
json message(const std::string& id, bool own, const char* event, const std::string& body) {
    return {{"id", id},          {"kind", "text"},         {"own", own},       {"sender", own ? "@me:hs" : "@bob:hs"},
            {"name", own ? "me" : "bob"},                  {"ts", now_ms() - 60'000}, {"body", body},
            {"html", nullptr},   {"edited", false},        {"doc", nullptr},   {"state", event ? "sent" : "sending"},
            {"read", false},     {"listened", false},      {"reply", nullptr}, {"event", event ? json(event) : json()},
            {"can_reply", true}, {"can_edit", own},        {"pinned", false},  {"reacts", json::array()}};
}

// Leaves a picture of the page in the folder DRELT_COMPOSER_SHOTS names, for a person to look at.
void shot(WebDriver& driver, const std::string& name) {
    // Without the variable this does nothing, so tests can call it unconditionally. The folder has
    // to exist already: the file is only opened, no folder is made.
    const char* dir = std::getenv("DRELT_COMPOSER_SHOTS");
    if (!dir) return;
    // Two animation frames let the last change reach the screen, and 100 ms more let short
    // transitions settle. The one-second timer finishes the wait if no frame comes; it is
    // cancelled in the other case so that `done` is called once.
    driver.run_async(R"JS(const done = arguments[0]; const t = setTimeout(done, 1000);
      requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(t); setTimeout(done, 100); }));)JS");
    const std::string b64 = std::string(dir) + "/" + name + ".b64";
    // The driver hands the screenshot over as base64 text. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the command below reads the file.
    std::ofstream(b64) << driver.screenshot();
    const std::string command = "base64 -d '" + b64 + "' > '" + std::string(dir) + "/" + name + ".png'";
    // `system` returns 0 when the shell and its command succeeded, so a missing tool or an
    // unwritable folder shows up as a failure.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// The set the page offers holds only what the system's emoji font draws: nothing shows as an empty box.
TEST_F(ComposerPage, EveryEmojiOfTheSetIsInTheSystemsEmojiFont) {
    // Takes the text after the first tab of each line, up to the next one, and strips the blanks
    // and bars between emoji. `for...of` walks whole code points, not halves of surrogate pairs,
    // and the Set drops repeats. A failed fetch comes back as a string, which the next check
    // rejects.
    const json points = driver_->run_async(R"JS(
const done = arguments[0];
fetch('./emoji.txt').then((r) => r.text()).then((text) => {
  const seen = new Set();
  for (const line of text.split('\n')) {
    if (line.startsWith('#') || !line.includes('\t')) continue;
    for (const ch of line.split('\t')[1].replace(/[ |]/g, '')) seen.add(ch.codePointAt(0));
  }
  done([...seen]);
}, (e) => done(String(e)));
)JS");
    // The lower bound matters as much as the type: an empty or badly split set would leave nothing
    // to look up, and the test would pass without testing.
    ASSERT_TRUE(points.is_array() && points.size() > 1000) << points.dump().substr(0, 200);
    std::string charset;
    // fontconfig prints the font's coverage as hexadecimal numbers and ranges separated by blanks.
    // If the tool or the font is absent, `charset` stays empty and the check on the number of
    // ranges reports it.
    if (FILE* p = ::popen("fc-query --format='%{charset}' /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
                          "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) charset.append(buf, n);
        ::pclose(p);
    }
    // First and last code point of each piece, both included.
    std::vector<std::pair<long, long>> ranges;
    std::istringstream in(charset);
    for (std::string piece; in >> piece;) {
        const auto dash = piece.find('-');
        // For "1f600-1f64f" this reads 0x1f600 and the line below 0x1f64f. A single number has no
        // dash: `substr` up to npos then gives the whole piece, and the range starts and ends at
        // the same value.
        const long a = std::stol(piece.substr(0, dash), nullptr, 16);
        ranges.emplace_back(a,
                            dash == std::string::npos ? a : std::stol(piece.substr(dash + 1), nullptr, 16));
    }
    // Stops here when the coverage could not be read; otherwise every emoji would be reported as
    // missing and hide the real cause.
    ASSERT_GT(ranges.size(), 100u) << "no character set from fontconfig";
    std::vector<long> missing;
    for (const auto& p : points) {
        const long cp = p.get<long>();
        // The zero-width joiner, the two variation selectors and the tag characters steer how
        // their neighbours are drawn and have no picture of their own. They occur inside emoji
        // sequences, so they are excused from the font's list.
        const bool silent = cp == 0x200d || cp == 0xfe0e || cp == 0xfe0f || (cp >= 0xe0020 && cp <= 0xe007f);
        const bool drawn = std::any_of(ranges.begin(), ranges.end(),
                                       [&](auto r) { return cp >= r.first && cp <= r.second; });
        // All gaps are gathered before judging, so one run tells how many there are and not just
        // the first.
        if (!silent && !drawn) missing.push_back(cp);
    }
    // The count is written before `std::hex` takes effect and is decimal; the code point after it
    // is hexadecimal, in the usual U+ form.
    EXPECT_TRUE(missing.empty()) << missing.size() << " code points the font lacks, the first U+" << std::hex
                                 << (missing.empty() ? 0 : missing.front());
}

// Covers one set used from two places, the window by the field and the sheet in the message menu.
// The script clears the remembered emoji first, so the recent ones seen later come from its own
// picks.
TEST_F(ComposerPage, EmojiWindowAndTheWholeSetInTheMenu) {
    json items = json::array({message("m1", false, "$m1", "привет")});
    // `items` is itself an array, so it is wrapped once more: the outer array is the argument
    // list, and without it each message would become an argument of its own.
    json got = driver_->run_async(with_chat(kEmoji), json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // Without its set the window closes again and the menu keeps its reaction row.
    EXPECT_TRUE(got["goneClosed"].get<bool>());
    // Pressing "more" with the set unreachable takes nothing away: the reactions are all still
    // there, the sheet is not, and the menu stays open.
    EXPECT_EQ(got["goneMenu"]["row"], 8);
    EXPECT_FALSE(got["goneMenu"]["box"].get<bool>());
    EXPECT_TRUE(got["goneMenu"]["shown"].get<bool>());
    // The next opening loads it: people first, the pick typed at the caret, the focus kept in the field.
    EXPECT_TRUE(got["loaded"].get<bool>());
    // With nothing remembered there is no recent tab to start on, so the window opens on people.
    EXPECT_EQ(got["tab"], "Смайлики и люди");
    EXPECT_TRUE(got["focusKept"].get<bool>());
    // The caret stood after the first letter of "ab", and the first cell goes in exactly there.
    // The script presses the cell with a pointer-down first, as that is the moment when the field
    // could lose its caret.
    EXPECT_EQ(got["typed"], "a\U0001F600b");
    EXPECT_TRUE(got["stillOpen"].get<bool>());
    // The script waits 550 ms after the opening before it clicks again. A click that follows an
    // opening closely is treated as part of it, which is what the hover check below relies on.
    EXPECT_TRUE(got["closedByClick"].get<bool>());
    EXPECT_TRUE(got["hoverOpened"].get<bool>());
    // A mouse user who aims at the button opens the window by hovering and then clicks. The click
    // must not shut what the hover has just opened.
    EXPECT_TRUE(got["clickAfterHover"].get<bool>());
    EXPECT_TRUE(got["leaveClosed"].get<bool>());
    // The menu's sheet: the recent tab with the pick, 320 pixels wide; a tone picked is what is remembered.
    EXPECT_EQ(got["menuTab"], "Недавние");
    // One entry, because a single emoji has been picked since the memory was cleared. The window
    // by the field and the menu's sheet share this memory.
    EXPECT_EQ(got["menuRecent"], json::array({"\U0001F600"}));
    // A bounding box can have fractions of a pixel, hence the tolerance of one.
    EXPECT_NEAR(got["menuWidth"].get<double>(), 320, 1);
    EXPECT_EQ(got["tones"], 6);
    EXPECT_TRUE(got["menuClosed"].get<bool>());
    // The newest comes first: the toned hand, then the face picked earlier. What is stored is the
    // variant chosen, not the plain hand it was picked from.
    EXPECT_EQ(got["recent"], json::array({got["tone"], "\U0001F600"}));
    // The pick became a reaction: the core has no chat open.
    EXPECT_EQ(got["toast"], "Чат не открыт.");
}

// The same menu is opened for messages that differ in sender, age and state, and for different
// rights of the chat. Row order is compared in full where the set of rows is the point; the other
// cases look for a single row.
TEST_F(ComposerPage, MessageMenuByMessageAndRights) {
    json sending = message("s1", true, nullptr, "ещё в пути");
    json file = message("f1", false, "$f1", "вот файл");
    // Having a file is what brings the download row into the menu; the plain text messages here
    // have none.
    file["kind"] = "file";
    file["files"] = json::array({{{"src", {{"url", "mxc://hs/f"}}}, {"name", "отчёт.pdf"}, {"size", 100}}});
    json old = message("o1", true, "$o1", "старое");
    // 48 hours are 172,800,000 ms, and one minute more puts the message just past the time in
    // which it may be edited. The case near the end expects its menu without "Изменить", while
    // `fresh` still has it.
    old["ts"] = now_ms() - 48 * 3'600'000LL - 60'000;
    json fresh = message("n1", true, "$n1", "новое");
    // Two blanks after the first word on purpose: they make the selected text and the trimmed
    // quote start at different offsets.
    json theirs = message("t1", false, "$t1", "Скажи  один два");
    // `m` and `rights` in `c` are required. `select` gives offsets in the message's first text
    // node, and `press` names a row by its exact label; without it the script stops after reading
    // the rows.
    struct Case {
        const char* name;
        json c;
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {"own, still sending: no reactions, cancelled without a question",
         {{"m", sending}, {"rights", json::object()}, {"press", "Отменить отправку"}},
         [](const json& g) {
             // "[row]" would be the strip of reactions, and a message without an event does not
             // get it. Cancelling takes the place of deleting, as there is nothing on the server
             // to erase yet.
             EXPECT_EQ(g["rows"], json::parse(R"(["[title]","Ответить","Переслать","Скопировать","Изменить","Выбрать",
                                                 "Отменить отправку"])"));
             // No question box appeared. The core was asked straight away, and its answer is the
             // toast.
             EXPECT_TRUE(g["ask"].is_null());
             EXPECT_EQ(g["toast"], "Чат не открыт.");
         }},
        {"others', secure: no forward, download, copy or quote reply",
         {{"m", file}, {"rights", {{"secure", true}}}, {"select", {0, 3}}},
         [](const json& g) {
             // Three letters are selected, which would normally offer a quote reply. In a secure
             // chat that row is missing too, so the case shows the restriction is stronger than
             // the selection.
             EXPECT_EQ(g["rows"], json::parse(R"(["[row]","[title]","Ответить","Выбрать","Удалить"])"));
         }},
        {"others', the same unlocked",
         {{"m", file}, {"rights", json::object()}},
         [](const json& g) {
             // The counterpart of the case before: the same file with no restriction brings
             // forwarding, downloading and copying back.
             EXPECT_EQ(g["rows"], json::parse(R"(["[row]","[title]","Ответить","Переслать","Скачать","Скопировать",
                                                 "Выбрать","Удалить"])"));
         }},
        {"others', no redact: only here",
         {{"m", theirs}, {"rights", {{"pin", true}}}, {"press", "Удалить"}},
         [](const json& g) {
             EXPECT_EQ(g["ask"]["head"], "Удалить сообщение?");
             // Someone else's message, and the rights do not include erasing: the button that
             // would erase it for both is left out and the text says why.
             EXPECT_EQ(g["ask"]["buttons"], json::array({"Отмена", "У себя"}));
             EXPECT_EQ(g["ask"]["text"], "Пропадёт только на этом компьютере: стирать чужие сообщения в этом чате нельзя.");
             // The focus sits on the last button, so Enter confirms. The script itself presses the
             // first one, the cancel, and nothing is deleted.
             EXPECT_TRUE(g["ask"]["focused"].get<bool>());
             // The right to pin was granted in this case alone, and the row for it is there.
             EXPECT_NE(std::find(g["rows"].begin(), g["rows"].end(), "Закрепить"), g["rows"].end());
         }},
        {"own: for both",
         {{"m", fresh}, {"rights", json::object()}, {"press", "Удалить"}},
         [](const json& g) {
             // The user's own message can be erased for everyone without a special right, so a
             // third button joins the two.
             EXPECT_EQ(g["ask"]["buttons"], json::array({"Отмена", "У себя", "У обоих"}));
             EXPECT_EQ(g["ask"]["text"], "У себя — пропадёт только на этом компьютере. У обоих — сотрётся у всех в чате.");
             EXPECT_NE(std::find(g["rows"].begin(), g["rows"].end(), "Изменить"), g["rows"].end());
         }},
        {"own, 48 hours after: no edit",
         {{"m", old}, {"rights", json::object()}},
         [](const json& g) { EXPECT_EQ(std::find(g["rows"].begin(), g["rows"].end(), "Изменить"), g["rows"].end()); }},
        {"a phrase selected: a quote reply counting the trimmed blanks",
         {{"m", theirs}, {"rights", json::object()}, {"select", {5, 11}}, {"press", "Ответить с цитатой"}},
         [](const json& g) {
             // Index 2, because the strip of reactions and the title come before it: with a
             // selection, the quote reply takes the place of the plain one.
             EXPECT_EQ(g["rows"][2], "Ответить с цитатой");
             EXPECT_EQ(g["reply"]["bar"], "Ответ: bob: «один»");
             // In "Скажи  один два" the letters 0 to 4 are the first word and 5 and 6 are blanks.
             // The selection 5 to 11 is therefore two blanks and "один"; trimming drops the blanks
             // and moves the start from 5 to 7, so the quote still points at the word.
             EXPECT_EQ(g["reply"]["quote"], json::parse(R"({"t":"один","at":7})"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One page serves all cases. The script first cancels a reply mode, hides the toast and
        // removes a question box, so that an earlier case cannot answer for a later one.
        json got = driver_->run_async(with_chat(kMenu), json::array({c.c}));
        ASSERT_FALSE(got.contains("err")) << got.dump();
        c.check(got);
    }
}

// Two ways to act on messages: marking several by clicks, and forwarding one through the window
// that picks a chat.
TEST_F(ComposerPage, SelectionAndTheChatPicker) {
    json items = json::array({message("a", false, "$a", "раз"), message("b", true, "$b", "два"),
                              message("c", false, "$c", "три")});
    // The four rooms each have a part: one written with Ё, one saved and written with е, one admin
    // room that matches the search by name, and one that does not match at all.
    json rooms = json::parse(R"([{"id":"!a:hs","name":"Ёлки"},{"id":"!s:hs","name":"Мои елки","saved":true},
                                 {"id":"!adm:hs","name":"Ёлк-админ","admin":true},{"id":"!w:hs","name":"Работа"}])");
    json got = driver_->run_async(with_chat(kPick), json::array({items, rooms}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The counter follows Russian plural forms: 1 takes "сообщение", 2 and 3 take "сообщения".
    EXPECT_EQ(got["one"], "1 сообщение");
    EXPECT_EQ(got["three"], "3 сообщения");
    EXPECT_EQ(got["marked"], 3);
    // A second click on a marked message takes it out again, from three to two.
    EXPECT_EQ(got["two"], "2 сообщения");
    // The script delivers the timeline again, which rebuilds the rows. The marks are found again
    // on the new rows, so the selection belongs to the messages and not to their elements.
    EXPECT_EQ(got["afterRedraw"], 2);
    EXPECT_EQ(got["escaped"], "");
    EXPECT_EQ(got["pickerTitle"], "Переслать в чат");
    // The saved room moves to the front, the others keep their order, and the admin room is not
    // offered.
    EXPECT_EQ(got["all"], json::array({"Мои елки", "Ёлки", "Работа"}));
    EXPECT_TRUE(got["searchFocused"].get<bool>());
    // The search was "ЁЛК" in capitals. It finds both spellings, so case and the difference
    // between ё and е are ignored; the admin room stays out although its name fits.
    EXPECT_EQ(got["found"], json::array({"Мои елки", "Ёлки"}));
    EXPECT_EQ(got["none"], "Не нашлось.");
    EXPECT_TRUE(got["closed"].get<bool>());
    // Enter forwarded to the first row; the core has no chat open.
    EXPECT_EQ(got["toast"], "Чат не открыт.");
}

// What a shell command printed, trimmed.
std::string sh(const std::string& command) {
    std::string out = command_output(command + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Reads one number from `KEY=value` lines, the form of `xdotool getwindowgeometry --shell`. From
// "X=1320" and "WIDTH=640" the key "WIDTH" gives 640: `atoi` stops at the end of the line. An
// absent key gives -1, so an empty text counts as a window of no usable size.
int shell_value(const std::string& shell, const std::string& key) {
    const auto at = shell.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + key.size() + 1);
}

// The panel of the program the fixture started, brought out by the pointer resting at the screen's edge,
// once it has widened for the card the page shows (pinned there by the page): its `xdotool` geometry.
std::string show_wide_panel(const fs::path& home) {
    // The program is asked for its process id over its test channel. Going through `atol` leaves a
    // plain number to put into the shell command, 0 if the answer was none.
    const std::string pid =
        std::to_string(std::atol(test_channel_line((home / "run" / "test.sock").string(), "pid").c_str()));
    const std::string screen = sh("xdotool getdisplaygeometry");
    const int sw = std::atoi(screen.c_str());
    // For "1920 1080" the width is read from the start and the height from behind the blank.
    const int shh = std::atoi(screen.c_str() + screen.find(' ') + 1);
    // Looks for a visible window with exactly this title that belongs to this process, so another
    // copy of the program on the same display is not taken for it. With no such window it returns
    // an empty string and the loops go on.
    auto find = [&] {
        const std::string id = sh("xdotool search --all --onlyvisible --pid " + pid + " --name '^Дрелт$' | head -n1");
        return id.empty() ? std::string() : sh("xdotool getwindowgeometry --shell " + id);
    };
    std::string window;
    // A rest counts once per arrival at the edge: the pointer leaves and comes back between tries.
    for (int i = 0; i < 60 && window.empty(); ++i) {
        // Rounds of 20 tries, 100 ms apart: the pointer goes to the last column of the screen at
        // try 0, 20 and 40 and back to the middle at 19, 39 and 59. That makes three arrivals at
        // the edge in about six seconds.
        if (i % 20 == 0) sh("xdotool mousemove " + std::to_string(sw - 1) + " " + std::to_string(shh / 2));
        window = find();
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i % 20 == 19) sh("xdotool mousemove " + std::to_string(sw / 2) + " " + std::to_string(shh / 2));
    }
    // The window can be found while it is still narrow, so it is measured again until it is wider
    // than 600 pixels, for up to 50 tries. An empty geometry gives -1 and keeps the loop going as
    // well.
    for (int i = 0; i < 50 && shell_value(window, "WIDTH") <= 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = find();
    }
    return window;
}

// Waits for the helper's "ready" line in `out`.
bool helper_ready(const fs::path& out) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && line == "ready") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A drag made by the real pointer between two programs. The page prepares the file and records the
// events, another window offers the file, and `xdotool` carries it over; the page is then asked
// what arrived.
TEST_F(ComposerPage, FilesDraggedFromAnotherProgramComeWithTheirPathsAndPosition) {
    // A picture of the page's own making, a chat shown, and the shell's drag events recorded.
    json got = driver_->run_async(with_chat(R"JS(
const [items, done] = arguments;
(async () => {
  CHAT
  chat(items, {});
  const path = await keep('black', 'перенос.png');
  window.__drags = [];
  window.__DRELT__.listen('drag', (e) => window.__drags.push(e.payload));
  // The card as opening a chat shows it: the panel widens for it.
  const Panel = await import('./shell/panel.js');
  Panel.showCard('card');
  if (!$('pin').classList.contains('on')) $('pin').click();
  done({ path });
})().catch((e) => done({ err: String(e) }));)JS"),
                                  json::array({json::array({message("a", false, "$a", "привет")})}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    const std::string window = show_wide_panel(home_);
    // All that follows depends on screen positions, so the test stops here if the panel did not
    // widen.
    ASSERT_GT(shell_value(window, "WIDTH"), 600) << window;
    // The geometry can reach its final width while the page is still laying itself out, so the
    // page gets 400 ms before its feed is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The middle of the feed in the page's own coordinates, rounded because the pointer moves by
    // whole pixels.
    const json place = driver_->run(
        "const r = document.getElementById('feed').getBoundingClientRect();"
        "return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: innerWidth };");
    got["x"] = place["x"];
    got["y"] = place["y"];
    // Screen position is the window's position plus the place in the page: a window at 1320 and a
    // point at 200 give 1520. This takes page and screen pixels to be of one size and the page to
    // begin at the window's corner.
    const int tx = shell_value(window, "X") + got["x"].get<int>();
    const int ty = shell_value(window, "Y") + got["y"].get<int>();
    // Where the drag source is asked to put its window, near the corner of the screen opposite the
    // panel's edge.
    const int sx = 40;
    const int sy = 60;
    const std::string path = got["path"];
    const fs::path out = home_ / "source.out";
    // The helper's output goes to a file, which is how `helper_ready` learns that it has started.
    const pid_t source = spawn({"/bin/sh", "-c", std::string(DRAG_SOURCE) + " " + std::to_string(sx) + " " +
                                                   std::to_string(sy) + " '" + path + "' > '" + out.string() + "'"},
                               {}, true);
    ASSERT_TRUE(helper_ready(out));
    // The helper says "ready" before its window is mapped, and under load mapping takes a while.
    std::string src;
    // Up to 100 tries of 100 ms. The search goes by the exact window title, and an empty answer
    // means it is not mapped yet.
    for (int i = 0; i < 100 && src.empty(); ++i) {
        src = sh("xdotool search --onlyvisible --name '^drag-source$' | head -n1");
        if (src.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(src.empty()) << "the drag source did not show";
    const std::string g = sh("xdotool getwindowgeometry --shell " + src);
    // The position is asked for, not assumed from `sx` and `sy`, as a window manager may place the
    // window elsewhere. 60 pixels inward from the corner is the point where the drag takes hold.
    const int fx = shell_value(g, "X") + 60, fy = shell_value(g, "Y") + 60;
    // `--sync` waits until the pointer has really moved, so the button goes down over the source
    // and not on the way there.
    sh("xdotool mousemove --sync " + std::to_string(fx) + " " + std::to_string(fy) + " mousedown 1");
    // A drag begins only after the pressed pointer has moved, and the target learns of it by
    // motion, so the way is covered in twelve steps. Multiplying before dividing keeps the steps
    // even: over 1200 pixels step 1 is at 100, and step 12 lands on the target exactly.
    for (int step = 1; step <= 12; ++step) {
        const int x = fx + (tx - fx) * step / 12, y = fy + (ty - fy) * step / 12;
        sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.05");
    }
    // One more pixel gives the target a fresh motion event at its final place, and 0.2 seconds let
    // it answer before the button is released.
    sh("xdotool mousemove --sync " + std::to_string(tx + 1) + " " + std::to_string(ty) + " sleep 0.2 mouseup 1");
    // Waits for two things that come one after the other, the drop event and the window it opens.
    // After five seconds it returns whatever there is, with null for a drop that did not come.
    json seen = driver_->run_async(with_chat(R"JS(
const [done] = arguments;
(async () => {
  CHAT
  await until(() => window.__drags.some((d) => d.kind === 'drop') && $('sendSheet') && !$('sendSheet').hidden, 5000);
  const drop = window.__drags.find((d) => d.kind === 'drop');
  done({ kinds: [...new Set(window.__drags.map((d) => d.kind))], drop: drop || null,
    title: $('sendSheet') && !$('sendSheet').hidden ? $('sendTitle').textContent : null });
})().catch((e) => done({ err: String(e) }));)JS"));
    ::kill(source, SIGTERM);
    ASSERT_FALSE(seen.contains("err")) << seen.dump();
    ASSERT_FALSE(seen["drop"].is_null()) << seen.dump();
    // The page gets the real path of the file as stored, not just a name or a copy of the bytes.
    EXPECT_EQ(seen["drop"]["paths"], json::array({path}));
    // The extra 1 is the last small step before the release; three pixels either way allow for
    // rounding between window and page.
    EXPECT_NEAR(seen["drop"]["x"].get<int>(), got["x"].get<int>() + 1, 3);
    EXPECT_NEAR(seen["drop"]["y"].get<int>(), got["y"].get<int>(), 3);
    // Positions were reported during the drag too, not just at its end.
    EXPECT_NE(std::find(seen["kinds"].begin(), seen["kinds"].end(), "over"), seen["kinds"].end());
    // Dropped on the open chat: the photos window with the picture.
    EXPECT_EQ(seen["title"], "Фото");
}

// A helper program owns the clipboard, as any other application would, and a real Ctrl+V is sent
// to the field. Both cases must end in the window for photos and not in the text.
TEST_F(ComposerPage, CtrlVOfAPictureAndOfCopiedFiles) {
    json got = driver_->run_async(with_chat(R"JS(
const [items, done] = arguments;
(async () => {
  CHAT
  chat(items, {});
  done({ picture: await keep('red', 'снимок.png'), file: await keep('blue', 'копия.png') });
})().catch((e) => done({ err: String(e) }));)JS"),
                                  json::array({json::array({message("a", false, "$a", "привет")})}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // Waits up to 150 times 50 ms for the send window and says so plainly if it did not open. It
    // also asks the core what files the clipboard holds, which is used only to explain a failed
    // comparison.
    const char* kWindow = R"JS(
const [done] = arguments;
(async () => {
  const { Attach } = await import('./chat/attach.js');
  const $ = (id) => document.getElementById(id);
  for (let i = 0; i < 150 && (!$('sendSheet') || $('sendSheet').hidden); i++) await new Promise((r) => setTimeout(r, 50));
  if (!$('sendSheet') || $('sendSheet').hidden) return done({ err: 'no send window' });
  const { invoke } = await import('./common/journal.js');
  const got = { title: $('sendTitle').textContent, tiles: [...$('sendStrip').children].map((t) => t.title),
    field: $('field').textContent, clipboard: await invoke('paste_files') };
  Attach.escape();
  done(got);
})().catch((e) => done({ err: String(e) }));)JS";
    // `args` are the files the helper puts on the clipboard, a picture first and copied files
    // after it; `tiles` are the titles the send window should show for them.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> tiles;
    };
    // In the first case the clipboard holds picture data without a file name, so the tile has a
    // general name and not "снимок.png". In the second a file is offered as well, and its own name
    // shows which of the two was taken.
    const std::vector<Case> cases = {
        {"a picture alone is stored under its kind's name", {got["picture"]}, {"Картинка.png"}},
        {"copied files' addresses win over the picture beside them",
         {got["picture"], got["file"]},
         {"копия.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = home_ / "clip.out";
        // Both cases use the same output file. Left in place, the "ready" of the first helper
        // would let the second case paste before its own helper owns the clipboard.
        fs::remove(out);
        std::string command = std::string(DRAG_SOURCE) + " --copy";
        for (const auto& a : c.args) command += " '" + a + "'";
        // `exec` makes the shell become the helper, so the process id returned is the helper's own
        // and the signal below reaches it directly.
        const pid_t helper = spawn({"/bin/sh", "-c", "exec " + command + " > '" + out.string() + "'"}, {}, true);
        ASSERT_TRUE(helper_ready(out));
        // Emptied beforehand, so that text found in the field afterwards can only have come from
        // the paste.
        driver_->run("document.getElementById('field').textContent = '';");
        driver_->send_keys(driver_->element("#field"), "\uE009v\uE000");
        json seen = driver_->run_async(kWindow);
        ::kill(helper, SIGTERM);
        // An X11 selection lives in the program that owns it. Waiting for the exit keeps the old
        // helper from still holding the clipboard when the next case begins.
        wait_exit(helper, 2000);
        ASSERT_FALSE(seen.contains("err")) << seen.dump();
        EXPECT_EQ(seen["title"], "Фото");
        EXPECT_EQ(seen["tiles"], json(c.tiles)) << seen["clipboard"].dump();
        EXPECT_EQ(seen["field"], "") << "nothing pasted as text";
    }
}

// Makes pictures for looking at and compares nothing in them. The stages build on one page: chat,
// emoji window, attach window, message menu.
TEST_F(ComposerPage, Screenshots) {
    if (!std::getenv("DRELT_COMPOSER_SHOTS")) GTEST_SKIP() << "DRELT_COMPOSER_SHOTS names no folder";
    json items = json::array({message("a", false, "$a", "Привет! Как дела?"), message("b", true, "$b", "Хорошо")});
    json got = driver_->run_async(with_chat(R"JS(
const [items, done] = arguments;
(async () => {
  CHAT
  chat(items, {});
  const Panel = await import('./shell/panel.js');
  Panel.showCard('card');
  if (!$('pin').classList.contains('on')) $('pin').click();
  done({});
})().catch((e) => done({ err: String(e) }));)JS"), json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The pictures are meant to show the wide panel, so a narrow one ends the test before the
    // first is taken.
    ASSERT_GT(shell_value(show_wide_panel(home_), "WIDTH"), 600);
    // The helpers are put in again because each script has its own scope, but `import` returns the
    // modules already loaded, so the chat drawn by the script before is still there.
    got = driver_->run_async(with_chat(R"JS(
const [done] = arguments;
(async () => {
  CHAT
  $('field').textContent = 'Черновик';
  $('emo').click();
  await until(() => $('emoji').querySelector('.emoCell'));
  done({});
})().catch((e) => done({ err: String(e) }));)JS"));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    shot(*driver_, "composer");
    // The first click closes the emoji window, the second opens the attach one, so the pictures do
    // not show both at once.
    driver_->run("document.getElementById('emo').click(); document.getElementById('clip').click();");
    shot(*driver_, "attach");
    driver_->run_async(with_chat(R"JS(
const [done] = arguments;
(async () => {
  CHAT
  $('clip').click();
  menuOf('a');
  done({});
})();)JS"));
    shot(*driver_, "menu");
}

// An article from another person carries markup in its text. The page has to show the words while
// no element or handler of the sender's choosing comes into being.
TEST_F(ComposerPage, AReceivedArticleRunsAndLoadsNothingOfItsMarkup) {
    json m = message("art", false, "$art", "Статья");
    // Three attempts, each with its own number: an image that fails to load, a `javascript:` link
    // and an SVG with a load handler. If one of them runs, `__ran` tells which. The lists and the
    // table check ordinary drawing in the same pass.
    m["doc"] = json::parse(R"({"v":1,"b":[
      {"t":"h1","h":"Заголовок"},
      {"t":"p","h":"<img src=x onerror=\"window.__ran = 1\">текст <a href=\"javascript:window.__ran=2\">ссылка</a>"},
      {"t":"cn","h":"<svg onload=\"window.__ran=3\"></svg><b>важно</b>"},
      {"t":"ol","h":"раз"},{"t":"p","h":"между"},{"t":"ol","h":"снова"},
      {"t":"tb","rows":[["<i>a</i>","b"],["1","2"]]}]})");
    json got = driver_->run_async(with_chat(R"JS(
const [items, done] = arguments;
(async () => {
  CHAT
  chat(items, {});
  await tick(300);
  const art = row('art').querySelector('.article');
  done({ ran: window.__ran || 0, imgs: art.querySelectorAll('img, svg:not(.callic)').length,
    links: [...art.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('data-href')]),
    numbers: [...art.querySelectorAll('.ab[data-t="ol"]')].map((n) => n.dataset.n),
    heads: [...art.querySelectorAll('th')].map((c) => c.textContent), icon: !!art.querySelector('.ab.first .callic'),
    text: art.textContent });
})().catch((e) => done({ err: String(e) }));)JS"),
                                  json::array({json::array({m})}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The script waits 300 ms after drawing, since load and error handlers fire later and an
    // immediate look would miss them.
    EXPECT_EQ(got["ran"], 0);
    // The icon the page itself draws in a callout is an SVG too and is left out of this count by
    // its class.
    EXPECT_EQ(got["imgs"], 0);
    // The link element remains with its text but has neither an `href` nor the page's own
    // `data-href`, so there is no address to follow.
    EXPECT_EQ(got["links"], json::parse(R"([[null,null]])"));
    // Numbers count within an unbroken run. The paragraph between the two items ends the first
    // run, so the second item is 1 again and not 2.
    EXPECT_EQ(got["numbers"], json::array({"1.", "1."}));
    // The first row of the table is its heading. Tags inside a cell are shown as letters, unlike
    // those in a text line, where allowed formatting is kept.
    EXPECT_EQ(got["heads"], json::array({"<i>a</i>", "b"}));
    EXPECT_TRUE(got["icon"].get<bool>());
    // Removing the image and the address must not take the words with them.
    EXPECT_NE(got["text"].get<std::string>().find("текст ссылка"), std::string::npos) << got.dump();
}

// The article editor over a chat the page holds, with real typing commands of the engine, the tool row, the
// table window, pictures prepared by the shell and drafts kept by it.
TEST_F(ComposerPage, TheArticleEditorShapesLinesAndKeepsItsDraft) {
    json got = driver_->run_async(with_chat(R"JS(
const [done] = arguments;
(async () => {
  CHAT
  const { ArtEdit } = await import('./chat/artedit.js');
  const { Article } = await import('./chat/article.js');
  const { invoke } = await import('./common/journal.js');
  chat([], {});
  const d = () => $('doc');
  const kinds = () => [...d().children].map((n) => (n.classList.contains('ab') ? n.dataset.t : n.className));
  const type = (s) => { for (const ch of s) document.execCommand('insertText', false, ch); };
  const key = (k) => d().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  const toolBtn = (id) => $('doctools').querySelector('[data-tool="' + id + '"]');
  const caretAt = () => [...d().children].indexOf(ArtEdit.blockOf(getSelection().getRangeAt(0).startContainer));
  const fresh = (blocks) => {
    d().replaceChildren(...Article.render(blocks || [{ t: 'p', h: '' }], true));
    ArtEdit.tidy();
    ArtEdit.caret(d().lastChild, true);
  };
  const got = {};
  await ArtEdit.openArticle(null);
  got.open = { shown: !$('article').hidden, chat: $('docChat').textContent, kinds: kinds(),
    feed: getComputedStyle(document.querySelector('#card .feedBox')).display,
    composer: getComputedStyle(document.querySelector('#card .composer')).display };

  got.marks = {};
  for (const mark of ['# ', '## ', '### ', '- ', '12) ', '> ', '#x ']) {
    fresh();
    type(mark + 'а');
    got.marks[mark] = [kinds().join(), d().textContent];
  }
  fresh();
  type('---');
  got.rule = { kinds: kinds(), caret: caretAt() };

  fresh();
  type('абв');
  got.calls = [];
  for (let i = 0; i < 5; i++) {
    toolBtn('call').click();
    got.calls.push(kinds().join());
  }
  fresh([{ t: 'ct', h: 'а' }, { t: 'ct', h: 'б' }, { t: 'ct', h: 'в' }]);
  ArtEdit.caret(d().children[1], true);
  toolBtn('call').click();
  got.run = kinds().join();

  fresh();
  type('- ');
  key('Enter');
  got.emptyItem = kinds().join();
  fresh();
  type('# ab');
  key('Enter');
  type('c');
  got.afterHeading = [kinds().join(), d().children[1].textContent];

  // A table made, then emptied in its window.
  fresh();
  toolBtn('tb').click();
  const cells = () => [...document.querySelectorAll('#tbBox .tbCell')];
  got.tableNew = cells().length;
  cells()[0].value = 'а';
  [...document.querySelectorAll('#tbBox button')].find((b) => b.textContent === 'Готово').click();
  got.tableMade = kinds().join();
  d().querySelector('.atb').click();
  got.tableAgain = cells().map((c) => c.value).join('|');
  cells()[0].value = ' ';
  [...document.querySelectorAll('#tbBox button')].find((b) => b.textContent === 'Готово').click();
  got.tableGone = kinds().join();

  // A paste splits the caret's line around the blocks; one plain line goes in at the caret.
  fresh([{ t: 'p', h: 'абвгд' }]);
  const split = () => {
    const r = document.createRange();
    r.setStart(d().firstChild.firstChild, 2);
    r.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  };
  split();
  ArtEdit.pasteText('# Т\n- а\n- б', '');
  got.pasteSplit = [kinds().join(), [...d().children].map((n) => n.textContent).join('|')];
  fresh([{ t: 'p', h: 'абвгд' }]);
  split();
  ArtEdit.pasteText('**жир**', '');
  got.pasteInline = d().innerHTML;

  // Twelve pictures picked: ten go in.
  fresh();
  const paths = [];
  for (let i = 0; i < 12; i++) paths.push(await keep(['red', 'green', 'blue'][i % 3], 'p' + i + '.png'));
  const pick = ArtEdit.page.pick;
  ArtEdit.page.pick = async () => paths;
  toolBtn('pic').click();
  await until(() => d().querySelectorAll('.apic').length === 10 && $('docnote').textContent, 8000);
  ArtEdit.page.pick = pick;
  got.pics = { n: d().querySelectorAll('.apic img').length, note: $('docnote').textContent };

  // Closing right after typing keeps the draft at once; reopening brings it back with its pictures.
  d().prepend(...Article.render([{ t: 'h1', h: 'Мой заголовок' }], true));
  type('x');
  ArtEdit.closeArticle();
  got.closed = { hidden: $('article').hidden, feed: getComputedStyle(document.querySelector('#card .feedBox')).display };
  await until(() => ArtEdit.drafts.has('!here:hs'));
  got.line = ArtEdit.drafts.get('!here:hs');
  got.listed = (await invoke('drafts'))['!here:hs'];
  await ArtEdit.openArticle([{ t: 'p', h: 'вставка' }]);
  await until(() => d().querySelectorAll('.apic img').length === 10);
  got.back = { pics: d().querySelectorAll('.apic img').length, first: d().firstChild.textContent,
    last: d().lastChild.textContent };

  // Erasing keeps the card open and leaves no draft.
  $('docErase').click();
  [...$('askBox').querySelectorAll('button')].find((b) => b.textContent === 'Стереть').click();
  got.erased = { open: !$('article').hidden, kinds: kinds(), listed: !!ArtEdit.drafts.get('!here:hs') };
  ArtEdit.closeArticle();
  await tick(100);
  got.afterErase = Object.prototype.hasOwnProperty.call((await invoke('drafts')) || {}, '!here:hs');
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));)JS"));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_TRUE(got["open"]["shown"].get<bool>());
    EXPECT_EQ(got["open"]["chat"], "Здесь");
    // Opened without blocks, the editor holds one empty paragraph, so there is a line for the
    // caret to stand in.
    EXPECT_EQ(got["open"]["kinds"], json::array({"p"}));
    // The feed and the composer give their room to the editor while it is open; further down the
    // feed is checked to be back after closing.
    EXPECT_EQ(got["open"]["feed"], "none");
    EXPECT_EQ(got["open"]["composer"], "none");
    // Pairs that begin with a string become an object, and the inner two-string lists stay arrays,
    // matching what the script returns for each mark. "### " gives h2, as there is no third level
    // here, and "#x " is not a mark, so its characters stay in the text.
    const json marks = {{"# ", {"h1", "а"}},  {"## ", {"h2", "а"}}, {"### ", {"h2", "а"}}, {"- ", {"ul", "а"}},
                        {"12) ", {"ol", "а"}}, {"> ", {"q", "а"}},  {"#x ", {"p", "#x а"}}};
    for (const auto& [mark, want] : marks.items()) EXPECT_EQ(got["marks"][mark], want) << mark;
    // A rule cannot hold the caret, so a paragraph is added behind it, and the caret is in that
    // one, at index 1.
    EXPECT_EQ(got["rule"]["kinds"], json::array({"ahr", "p"}));
    EXPECT_EQ(got["rule"]["caret"], 1);
    // One button steps through the four kinds of callout and then returns to a plain paragraph on
    // the fifth press.
    EXPECT_EQ(got["calls"], json::array({"cn", "ct", "ci", "cw", "p"}));
    // The caret was in the middle line of three. Neighbouring lines of one kind form a single
    // callout, so all three change together.
    EXPECT_EQ(got["run"], "ci,ci,ci");
    // Enter in an item without text leaves the list and does not add a second empty item.
    EXPECT_EQ(got["emptyItem"], "p");
    // A heading is one line long: what is typed after Enter goes into an ordinary paragraph.
    EXPECT_EQ(got["afterHeading"], json::array({"h1,p", "c"}));
    EXPECT_EQ(got["tableNew"], 9);
    EXPECT_EQ(got["tableMade"], "atb,p");
    // Nine cells joined by bars give eight bars. The letter typed earlier is back in the first
    // cell, so the window is filled from the table in the text.
    EXPECT_EQ(got["tableAgain"], "а||||||||");
    // The only filled cell was replaced by a blank. Cells with nothing but blanks count as empty,
    // and a table of empty cells is removed on confirming.
    EXPECT_EQ(got["tableGone"], "p");
    // The caret stood after two letters of "абвгд". The line is cut there, the heading and the two
    // items go between, and both halves remain as paragraphs.
    EXPECT_EQ(got["pasteSplit"], json::array({"p,h1,ul,ul,p", "аб|Т|а|б|вгд"}));
    // A single line without a block mark makes no new block; it joins the line at the caret with
    // its bold applied.
    EXPECT_EQ(got["pasteInline"], "<div class=\"ab\" data-t=\"p\">аб<b>жир</b>вгд</div>");
    // Twelve were chosen. The first ten are taken and the rest refused with a note, so the whole
    // choice is not lost for being too long.
    EXPECT_EQ(got["pics"]["n"], 10);
    EXPECT_EQ(got["pics"]["note"], "Картинок за раз — не больше 10, добавлены первые 10.");
    EXPECT_TRUE(got["closed"]["hidden"].get<bool>());
    EXPECT_NE(got["closed"]["feed"], "none");
    // The line that stands for a draft is its first text, here the heading. It is checked in the
    // page's own map and in what the shell lists, as the two are kept separately.
    EXPECT_EQ(got["line"], "Мой заголовок");
    EXPECT_EQ(got["listed"], "Мой заголовок");
    // The draft comes back whole, and the blocks given on opening are added at its end, so opening
    // the editor with a paste does not overwrite earlier work.
    EXPECT_EQ(got["back"]["pics"], 10);
    EXPECT_EQ(got["back"]["first"], "Мой заголовок");
    EXPECT_EQ(got["back"]["last"], "вставка");
    EXPECT_TRUE(got["erased"]["open"].get<bool>());
    // After erasing, the editor is as it was when first opened, with one empty paragraph, and
    // ready for a new article.
    EXPECT_EQ(got["erased"]["kinds"], json::array({"p"}));
    EXPECT_FALSE(got["erased"]["listed"].get<bool>());
    // Closing keeps a draft, so it could have stored the empty article again. The script closes,
    // waits 100 ms and asks the shell, which must not have an entry for the chat.
    EXPECT_FALSE(got["afterErase"].get<bool>());
}

// Marks drawn over a picture in the viewer of the real page, flattened by the engine's canvas and handed to
// the chat's photos window.
TEST_F(ComposerPage, TheMarkedPictureGoesToTheChatAsOnePhoto) {
    json got = driver_->run_async(with_chat(R"JS(
const [done] = arguments;
(async () => {
  CHAT
  const { Sketch } = await import('./chat/sketch.js');
  chat([], {});
  const c = document.createElement('canvas');
  c.width = 320;
  c.height = 240;
  const g = c.getContext('2d');
  g.fillStyle = '#3366cc';
  g.fillRect(0, 0, 320, 240);
  const shade = document.createElement('div');
  shade.className = 'viewer';
  const img = document.createElement('img');
  img.className = 'photoImg';
  shade.appendChild(img);
  $('card').appendChild(shade);
  await new Promise((r) => { img.onload = r; img.src = c.toDataURL('image/png'); });
  let left = 0;
  Sketch.onLeave = () => { left++; shade.remove(); };
  Sketch.attach(img, 0, shade);
  await tick(50);
  const canvas = $('vMarks');
  const box = img.getBoundingClientRect();
  const at = (type, fx, fy) => canvas.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1,
    clientX: box.left + box.width * fx, clientY: box.top + box.height * fy }));
  const tool = (t) => [...shade.querySelectorAll('.skTool')].find((b) => b.title === t).click();
  tool('Прямоугольник');
  at('pointerdown', 0.2, 0.2); at('pointermove', 0.6, 0.6); at('pointerup', 0.6, 0.6);
  tool('Карандаш');
  at('pointerdown', 0.5, 0.5); at('pointerup', 0.5, 0.5);
  // At the card's narrowest width every part of the bar stays whole on the card.
  const width = $('card').style.width;
  $('card').style.width = '360px';
  await tick(50);
  const cb = $('card').getBoundingClientRect();
  const parts = [...shade.querySelectorAll('.skPanel > *')];
  const cut = parts.filter((b) => { const r = b.getBoundingClientRect();
    return r.left < cb.left - 0.5 || r.right > cb.right + 0.5 || b.scrollWidth > b.clientWidth + 1; });
  const narrow = { card: Math.round(cb.width), parts: parts.length, cut: cut.map((b) => b.title || b.textContent),
    rows: new Set(parts.map((b) => Math.round(b.getBoundingClientRect().top))).size };
  $('card').style.width = width;
  const flat = Sketch.flatten();
  const px = flat.getContext('2d').getImageData(Math.round(320 * 0.2), 120, 1, 1).data;
  const got = { marked: Sketch.marked(), size: [flat.width, flat.height], edge: [...px].slice(0, 3), narrow };
  [...shade.querySelectorAll('.skAct')].find((b) => b.textContent === 'В этот чат').click();
  await until(() => $('sendSheet') && !$('sendSheet').hidden, 5000);
  got.left = left;
  got.title = $('sendTitle') ? $('sendTitle').textContent : null;
  got.names = [...document.querySelectorAll('#sendStrip .sendTile')].map((t) => t.title);
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));)JS"));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_TRUE(got["marked"].get<bool>());
    // The flattened copy has the picture's own 320 by 240 points, not the size at which it was
    // shown.
    EXPECT_EQ(got["size"], json::array({320, 240}));
    // The frame runs from 0.2 to 0.6 of both sides: x from 64 to 192 and y from 48 to 144. The
    // sampled point is 64, 120, which lies on its left edge; without the mark it would be the blue
    // of the background.
    EXPECT_EQ(got["edge"], json::array({229, 57, 53})) << "the rectangle's red edge is in the flattened copy";
    EXPECT_EQ(got["narrow"]["card"], 360) << got["narrow"].dump();
    // The number guards the next check: if the bar were not found, the list of cut parts would be
    // empty as well and prove nothing.
    EXPECT_EQ(got["narrow"]["parts"], 14);
    // A part counts as cut if it sticks out of the card by more than half a pixel or if its
    // content is wider than itself. The titles are listed so that a failure names the part.
    EXPECT_EQ(got["narrow"]["cut"], json::array()) << got["narrow"].dump();
    // Sending leaves the viewer exactly once, and the viewer is gone when the photos window opens.
    EXPECT_EQ(got["left"], 1);
    EXPECT_EQ(got["title"], "Фото");
    // The picture was a PNG when loaded; the marked copy goes on as a JPEG under a general name.
    EXPECT_EQ(got["names"], json::array({"Картинка.jpg"}));
}

// A paste into the message field: two list items open the article card with them, one bold line stays in the
// field with its formatting.
TEST_F(ComposerPage, AStructuredPasteIntoTheFieldOpensTheArticle) {
    json got = driver_->run_async(with_chat(R"JS(
const [done] = arguments;
(async () => {
  CHAT
  const { ArtEdit } = await import('./chat/artedit.js');
  const { pasteIntoField } = await import('./shell/panel.js');
  chat([], {});
  const field = $('field');
  field.textContent = 'до';
  const r = document.createRange();
  r.selectNodeContents(field);
  r.collapse(false);
  pasteIntoField(field, 'жирная строка', '<b>жирная строка</b>', r);
  const got = { field: field.innerHTML, open: ArtEdit.isOpen() };
  pasteIntoField(field, '- один\n- два', '', null);
  await until(() => ArtEdit.isOpen());
  got.kinds = [...$('doc').children].map((n) => n.dataset.t + ':' + n.textContent);
  got.fieldAfter = field.innerHTML;
  ArtEdit.closeArticle();
  await until(() => ArtEdit.drafts.has('!here:hs'));
  got.line = ArtEdit.drafts.get('!here:hs');
  await (await import('./common/journal.js')).invoke('draft_erase', { room: '!here:hs' });
  done(got);
})().catch((e) => done({ err: String(e) + ' ' + e.stack }));)JS"));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The range was collapsed to the end of the field, so the bold text follows "до" and keeps its
    // formatting.
    EXPECT_EQ(got["field"], "до<b>жирная строка</b>");
    EXPECT_FALSE(got["open"].get<bool>());
    // Each pasted line became an item of its own, with the dash used up as its mark.
    EXPECT_EQ(got["kinds"], json::array({"ul:один", "ul:два"}));
    // Equal to the value before the second paste: what opens the article does not also go into the
    // field.
    EXPECT_EQ(got["fieldAfter"], "до<b>жирная строка</b>");
    // The draft is named by its first line, here the first item, as the article has no heading.
    EXPECT_EQ(got["line"], "один");
}

}  // namespace
