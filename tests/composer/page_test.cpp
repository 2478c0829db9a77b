// The composer's front end in the real page of drelt, driven through WebKitWebDriver: the formatting bar
// on a real selection of a field in the program's own engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
  const { RichBar } = await import('./richbar.js');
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
  const Feed = await import('./feed.js');
  const { Todo } = await import('./todo.js');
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
  const Feed = await import('./feed.js');
  const { Attach } = await import('./attach.js');
  const { invoke } = await import('./journal.js');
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

class ComposerPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        const char* state = std::getenv("DRELT_TEST_STATE");
        home_ = (state ? fs::path(state) : fs::temp_directory_path()) /
                ("composer-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_ / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                        "DRELT_TEST_AUTOMATION=1",
                                        "DRELT_TEST_CHANNEL=" + (home_ / "run" / "test.sock").string()};
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env, true});
        for (int i = 0; i < 200; ++i) {
            if (driver_->run("return !!window.__DRELT__ && document.readyState === 'complete';") == true)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        GTEST_FAIL() << "the page did not come up";
    }
    void TearDown() override {
        driver_.reset();
        fs::remove_all(home_);
    }
    fs::path home_;
    std::unique_ptr<WebDriver> driver_;
};

struct BarCase {
    const char* name;
    json c;
    std::function<void(const json&)> check;
};

TEST_F(ComposerPage, FormattingBarOnARealSelection) {
    const std::vector<BarCase> cases = {
        {"half bold; bold, then again inside",
         {{"html", "<b>abc</b>def"}, {"sel", {0, 0, 1, 3}}, {"press", {"b", "b"}}, {"again", {0, 2, 0, 4}}},
         [](const json& g) {
             EXPECT_TRUE(g["shown"].get<bool>());
             EXPECT_EQ(g["litBefore"], json::array());
             EXPECT_EQ(g["keptFocus"], json::array({true, true}));
             EXPECT_EQ(g["html"], "<b>ab</b>cd<b>ef</b>");
             EXPECT_EQ(g["selected"], "cd");
             EXPECT_EQ(g["inputs"], 2);
         }},
        {"half bold; bold once",
         {{"html", "<b>abc</b>def"}, {"sel", {0, 0, 1, 3}}, {"press", {"b"}}},
         [](const json& g) {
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
             EXPECT_TRUE(g["asked"].get<bool>());
             EXPECT_TRUE(g["inputFocused"].get<bool>());
             EXPECT_EQ(g["html"], "<a href=\"https://new.ru\">abcd</a><a href=\"https://old.ru\">ef</a>");
             EXPECT_FALSE(g["row"].get<bool>());
             EXPECT_TRUE(g["fieldFocused"].get<bool>());
             EXPECT_EQ(g["selected"], "abcd");
         }},
        {"a link throughout: off, no question",
         {{"html", "<a href=\"https://old.ru\">abcdef</a>"}, {"sel", {0, 1, 0, 3}}, {"press", {"a"}}},
         [](const json& g) {
             EXPECT_EQ(g["litBefore"], json::array({"a"}));
             EXPECT_FALSE(g["asked"].get<bool>());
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
             EXPECT_TRUE(g["row"].get<bool>());
             EXPECT_TRUE(g["wrong"].get<bool>());
             EXPECT_EQ(g["value"], "");
             EXPECT_EQ(g["placeholder"].get<std::string>().rfind("Нужен адрес сайта, например ", 0), 0u);
             EXPECT_EQ(g["html"], "abc");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no link row left open by the one before.
        driver_->run("if (window.__bar) window.__bar.field.focus();");
        json got = driver_->run_async(kBar, json::array({c.c}));
        ASSERT_FALSE(got.contains("err")) << got.dump();
        c.check(got);
        EXPECT_TRUE(got["hiddenAfter"].get<bool>() || got["row"].get<bool>()) << got.dump();
    }
}

json list_item(const std::string& id, const char* event, bool own, json todo) {
    return {{"id", id},          {"kind", "text"},        {"own", own},       {"sender", own ? "@me:hs" : "@bob:hs"},
            {"name", own ? "me" : "bob"},                 {"ts", 1'700'000'000'000}, {"body", "список"},
            {"html", nullptr},   {"edited", false},       {"doc", nullptr},   {"state", event ? "sent" : "sending"},
            {"read", false},     {"listened", false},     {"reply", nullptr}, {"event", event ? json(event) : json()},
            {"can_reply", true}, {"can_edit", own},       {"pinned", false},  {"todo", std::move(todo)}};
}

TEST_F(ComposerPage, ListsInBubblesAndTheListWindow) {
    json queued = {{"t", ""}, {"i", {{{"id", "a"}, {"x", "ещё в очереди"}, {"d", false}}}}, {"n", ""}, {"can_edit", true}};
    json theirs = {{"t", "Покупки"},
                   {"i", {{{"id", "a"}, {"x", "<b>x</b>"}, {"d", false}}, {{"id", "b"}, {"x", "сыр"}, {"d", true}}}},
                   {"n", "до 9"},
                   {"can_edit", true}};
    json items = json::array({list_item("i1", nullptr, true, queued), list_item("i2", "$l", false, theirs)});
    json got = driver_->run_async(kList, json::array({items}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_EQ(got["lists"], 2);
    EXPECT_EQ(got["disabled"], json::parse(R"([[true],[false,false]])"));
    EXPECT_EQ(got["texts"][1], json::array({"<b>x</b>", "сыр"}));
    EXPECT_EQ(got["bold"], 0);
    EXPECT_EQ(got["titles"], json::array({"", "Покупки"}));
    EXPECT_EQ(got["notes"], json::array({"", "до 9"}));
    // The core has no chat open: the check comes back with its answer.
    EXPECT_TRUE(got["doneAtOnce"].get<bool>());
    EXPECT_FALSE(got["boxAfter"].get<bool>());
    EXPECT_FALSE(got["doneAfter"].get<bool>());
    EXPECT_EQ(got["toasts"], json::array({"Чат не открыт."}));
    EXPECT_EQ(got["bubbleClicks"], 0);
    EXPECT_EQ(got["head"], "Список");
    EXPECT_TRUE(got["titleFocused"].get<bool>());
    EXPECT_EQ(got["tooMany"], json::array({"В списке до 200 пунктов.", true}));
    EXPECT_EQ(got["sending"], "отправляю…");
    EXPECT_EQ(got["failed"], json::array({"Чат не открыт.", true, false, "- хлеб"}));

    EXPECT_EQ(got["editHead"], json::array({"Изменить список", "Сохранить", "<b>x</b>\nсыр", true}));
    EXPECT_TRUE(got["closedByReset"].get<bool>());
}

TEST_F(ComposerPage, SendWindowsForPhotosAndFiles) {
    json got = driver_->run_async(kAttach);
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_EQ(got["photos"]["title"], "3 фото — одним альбомом");
    EXPECT_EQ(got["photos"]["note"], "Остальные файлы (1) — следующим окошком, после фото.");
    EXPECT_EQ(got["photos"]["tiles"], 3);
    EXPECT_EQ(got["photos"]["caption"], "подпись");
    EXPECT_TRUE(got["photos"]["focused"].get<bool>());
    EXPECT_EQ(got["photos"]["mode"], "WebP до 2560 точек по длинной стороне: в разы легче, на экране не отличить.");
    EXPECT_EQ(got["fieldCleared"], "");
    // Right after the photos go, the files window comes with the PDF.
    EXPECT_EQ(got["files"]["title"], "Файл");
    EXPECT_TRUE(got["files"]["open"].get<bool>());
    EXPECT_TRUE(got["files"]["strip"].get<bool>());
    ASSERT_EQ(got["files"]["rows"].size(), 1u);
    EXPECT_EQ(got["files"]["rows"][0].get<std::string>().find("отчёт.pdf"), 0u);
    // No chat open in the core: the send fails, and the caption comes back into the empty field.
    EXPECT_EQ(got["alert"], "Не отправлено");
    EXPECT_EQ(got["captionBack"], "подпись");
    EXPECT_TRUE(got["closed"].get<bool>());
    EXPECT_EQ(got["zip"]["title"], "Файл");
    EXPECT_EQ(got["zip"]["rows"], json::array({"архив.zipбольше 20 МБ",
                                               "Можно PDF, DOCX, XLSX, PPTX, ODT, ODS, TXT, CSV, ZIP, 7Z, RAR, MP3, "
                                               "M4A, OGG, FLAC, WAV, MP4, MOV, WEBM, MKV — до 20 МБ."}));
    EXPECT_TRUE(got["zip"]["caption"].get<bool>());
    EXPECT_TRUE(got["zip"]["send"].get<bool>());
}

}  // namespace
