// The list window and the send windows of the real drelt signed in to the test homeserver, with the peer in
// the chat: what they send and in which order, and a check the core refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <iostream>

#include "drelt/testsupport/hold.hpp"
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

// A file that cannot be opened gives an empty string, not an error, so a check that some text is
// absent from a journal means little unless another check finds text in the same reading.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Two iterators cannot turn into chars, so the braces pick the constructor that takes a range,
    // not the list of characters.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The event a redaction takes away: the peer shows events without the top-level "redacts" of older room
// versions, and the homeserver puts it in the content for every version.
std::string redacted_id(const json& redaction) { return redaction.at("content").value("redacts", ""); }

// Counts matches that do not overlap: "aa" in "aaaa" gives 2, since the search resumes after the
// whole match. `what` must not be empty, or the search would stand still and the loop would not
// end.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Each test gets its own accounts, chat and running program, so nothing is left over from the test
// before. A test takes a mark, drives the page with in_page(), then reads with next_from_me() what
// reached the peer. The mark is the test's own variable, moved on by each reading.
class ComposerLive : public ::testing::Test {
protected:
    // The order matters: the chat exists, is joined and holds a message before the program starts,
    // so signing in has a row to find. A failed ASSERT leaves SetUp at once; the test body is then
    // skipped, but TearDown still runs with whatever was made so far.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        me_ = ts::register_user("clist");
        phone_ = std::make_unique<ts::Peer>("composer-live");
        // The second account belongs to the peer, which creates the chat and invites the first, so
        // the account under test is a plain member there and not the creator. The deletion test
        // rests on that.
        const auto bob = ts::register_user("clistbob");
        phone_->must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
        name_ = ts::unique_name("Списки");
        room_ = phone_->must({{"cmd", "create_room"}, {"name", name_}, {"invite", {me_.user_id}}})["room_id"];
        // The invitation is accepted over HTTP, before the program runs. The room id goes into the
        // path escaped, as it has characters such as "!" and ":" in it.
        ASSERT_FALSE(ts::client_call(me_, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room_), json::object())
                         .contains("failed"));
        phone_->must({{"cmd", "send_text"}, {"room", room_}, {"body", "Привет"}});
        // The antivirus is the fake helper service's; the program inherits this process's environment.
        ::setenv("DRELT_SERVICE_URL", ts::fake_service().c_str(), 1);
        // The program goes through held_homeserver(), while the peer and the join above use
        // homeserver(). This has to come after setenv, as a child process gets the environment as
        // it is at its start.
        live_ = std::make_unique<LivePage>("composer", ts::held_homeserver());
        ASSERT_TRUE(live_->start()) << "the page did not come up";
        ASSERT_TRUE(live_->sign_in(me_, name_)) << "the chat row did not come";
        // Leaves the chat open: the tests look for its rows in #feed and call `send` without
        // naming a room.
        ASSERT_TRUE(live_->open_row(name_));
    }
    // The logs are read before live_ is reset, because the path to them comes from it. live_ is
    // still null when SetUp stopped early, for example without a DISPLAY, and then there is
    // nothing to print.
    void TearDown() override {
        if (HasFailure() && live_) {
            std::cerr << "JOURNAL\n" << read_all(live_->data() / "journal" / "journal.log").substr(0) << "\nERRORS\n"
                      << read_all(live_->data() / "journal" / "errors.log") << "\n";
        }
        live_.reset();
        phone_.reset();
    }
    WebDriver& page() { return live_->page(); }
    // The peer's present place in its run of events. Take it before the page acts: taken later, it
    // could already be past the event the test waits for.
    std::int64_t mark() { return phone_->must({{"cmd", "mark"}})["seq"].get<std::int64_t>(); }
    // The peer's view of the event. Look up what it may lack with at() or value(): [] of a missing key on a
    // const json reads past the object (a crash once in a while, never a failed check).
    json next_from_me(std::int64_t& since) {
        // The sender filter leaves out the peer's own messages, so a test may have the peer write
        // without upsetting the order of its readings.
        auto got = phone_->must({{"cmd", "wait_event"}, {"room", room_}, {"sender", me_.user_id}, {"since", since}});
        // Moving the caller's mark past this event makes the next call return the one after it.
        // That is how two calls in a row check the order of sending, and how an unexpected extra
        // event shows up as the wrong one.
        since = got["seq"].get<std::int64_t>();
        return got["event"];
    }
    // The driver passes its callback as the last argument, after those in `args`, so a script
    // reads its own as args[0], args[1] and returns its answer as from an ordinary async function.
    // A thrown error becomes {err: text} in place of the answer; that is why tests look for "err"
    // before anything else.
    json in_page(const std::string& script, const json& args = json::array()) {
        return page().run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                "(async () => {" + script + "})().then(done, (e) => done({ err: String(e) }));",
                                args);
    }

    ts::Account me_;
    std::unique_ptr<ts::Peer> phone_;
    // name_ is what the page shows, used to find the chat's row and to search for it when
    // forwarding; room_ is the id that the peer's commands need.
    std::string name_, room_;
    std::unique_ptr<LivePage> live_;
};

// Three steps in one window: a list one line too long is refused, the corrected list is saved with
// two quick clicks, and a check on an outdated copy of that list is turned down. The later steps
// need the list sent by the second.
TEST_F(ComposerLive, TheListWindowSendsOnceAndARefusedCheckComesBack) {
    std::int64_t since = mark();
    json got = in_page(R"JS(
const { Todo } = await import('./chat/todo.js');
const $ = (id) => document.getElementById(id);
const tick = (ms) => new Promise((r) => setTimeout(r, ms));
Todo.create();
$('todoItems').value = Array.from({ length: 201 }, (_, i) => 'пункт ' + i).join('\n');
$('todoSave').click();
await tick(50);
const refused = $('todoNoteLine').textContent;
$('todoTitle').value = '  Покупки ';
$('todoItems').value = '  - хлеб\n2) сыр\n[x] молоко\n3.14 пи';
$('todoSave').click();
$('todoSave').click();
for (let i = 0; i < 200 && !$('todoEdit').hidden; i++) await tick(50);
return { refused, closed: $('todoEdit').hidden };
)JS");
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The limit is 200 and the script wrote 201 lines, so this is the smallest list that is
    // refused. The note is read 50 ms after the click, before the fields are filled again.
    EXPECT_EQ(got["refused"], "В списке до 200 пунктов.");
    // The script waits for the window to close for up to 200 turns of 50 ms, about 10 seconds, and
    // returns either way, so a window that stays open shows here as false.
    EXPECT_TRUE(got["closed"].get<bool>());
    // The first event since the mark has to be the good list. Had the refused one been sent, it
    // would come first and fail the title check below.
    const json list = next_from_me(since);
    // The title was typed as "  Покупки ", with spaces at both ends; they are cut off before
    // sending.
    EXPECT_EQ(list["content"]["ru.dastrin.drelt.list"]["t"], "Покупки") << list.dump();
    json texts = json::array();
    for (const auto& i : list["content"]["ru.dastrin.drelt.list"]["i"]) texts.push_back(i["x"]);
    // Leading marks are taken off: "- хлеб" gives "хлеб", "2) сыр" gives "сыр", "[x] молоко" gives
    // "молоко". "3.14 пи" stays whole, since a number with a dot straight before more digits is
    // not a list number.
    EXPECT_EQ(texts, json::array({"хлеб", "сыр", "молоко", "3.14 пи"}));

    // The list as the page holds it, once on the server; then a check of an item the list no longer has.
    got = in_page(R"JS(
const Feed = await import('./feed/feed.js');
const { Todo } = await import('./chat/todo.js');
const tick = (ms) => new Promise((r) => setTimeout(r, ms));
let m = null;
for (let i = 0; i < 300 && !m; i++) {
  m = (Feed.state.open.items || []).find((x) => x.todo && x.event && x.todo.t === 'Покупки');
  if (!m) await tick(100);
}
if (!m) return { err: 'no list in the feed' };
const row = [...document.querySelectorAll('#feed .todo')].pop();
const drawn = { disabled: [...row.querySelectorAll('input')].map((b) => b.disabled) };
const toasts = [];
const toast = Feed.hooks.toast;
Feed.hooks.toast = (t) => { toasts.push(t); };
const stale = JSON.parse(JSON.stringify(m));
stale.todo.i[0].id = 'давно-убран';
const el = Todo.render(stale);
document.body.appendChild(el);
const box = el.querySelector('input');
box.click();
for (let i = 0; i < 100 && !toasts.length; i++) await tick(50);
Feed.hooks.toast = toast;
el.remove();
return { ...drawn, toasts, box: box.checked, done: el.querySelector('.titem').classList.contains('done') };
)JS");
    // Besides a thrown error, this catches the script's own answer when the list has not come back
    // into the feed after 300 tries 100 ms apart, about 30 seconds.
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // Four items, four boxes, and the account that made the list may tick them. They are read from
    // the last list card in the feed, before the outdated copy is added to the page.
    EXPECT_EQ(got["disabled"], json::array({false, false, false, false}));
    // The script copies the feed's list, gives its first item an id the real list lacks and clicks
    // that box. The toast hook is replaced for the time of the click, so the refusal is caught as
    // text, and put back afterwards.
    EXPECT_EQ(got["toasts"], json::array({"Пункта уже нет."}));
    // The click itself ticks the box, so the refusal has to untick it and take the "done" look off
    // the item. Both are read after the toast has come.
    EXPECT_FALSE(got["box"].get<bool>());
    EXPECT_FALSE(got["done"].get<bool>());

    // Two presses of the save button made one command; the refused window none.
    const std::string journal = read_all(live_->data() / "journal" / "journal.log");
    EXPECT_EQ(count(journal, "команда todo_new:"), 1u);
}

// The first send is started and not awaited, and the second window is filled and sent meanwhile.
// The script waits for both at its end, so a failure of either comes back as "err".
TEST_F(ComposerLive, TwoWindowsSentQuicklyReachThePeerInOrder) {
    std::int64_t since = mark();
    json got = in_page(R"JS(
const { Attach } = await import('./chat/attach.js');
const { invoke } = await import('./common/journal.js');
const png = async (colour) => {
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 48;
  const g = c.getContext('2d');
  g.fillStyle = colour;
  g.fillRect(0, 0, 64, 48);
  return new Uint8Array(await (await new Promise((r) => c.toBlob(r, 'image/png'))).arrayBuffer());
};
const keep = async (colour, name) =>
  invoke('stash', await png(colour), { headers: { 'x-name': encodeURIComponent(name) } });
const first = await keep('red', 'первая.png');
const second = await keep('blue', 'вторая.png');
await Attach.toChat([first]);
const one = Attach.send();
const bubbles = document.querySelectorAll('#feed .bubble.pend').length;
await Attach.toChat([second]);
const two = Attach.send();
const pending = document.querySelectorAll('#feed .bubble.pend').length;
await Promise.all([one, two]);
return { bubbles, pending };
)JS");
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // Counted straight after send() is called, with no await between, so the waiting bubble has to
    // be drawn before send() first gives up control.
    EXPECT_EQ(got["bubbles"], 1);
    // Two waiting bubbles mean the first picture was still on its way when the second was sent.
    // Without that overlap the order checked below would prove nothing.
    EXPECT_EQ(got["pending"], 2);
    const json a = next_from_me(since);
    const json b = next_from_me(since);
    EXPECT_EQ(a["content"]["msgtype"], "m.image") << a.dump();
    // rfind(text, 0) == 0 asks whether the string begins with the text. Just the start of the name
    // is compared, which leaves its extension open.
    EXPECT_EQ(a["content"]["body"].get<std::string>().rfind("первая", 0), 0u) << a.dump();
    EXPECT_EQ(b["content"]["body"].get<std::string>().rfind("вторая", 0), 0u) << b.dump();
}

// The page's rows drawn for the chat, and a script's helpers: `row(event)`, `menu(event)`, `press(label)`.
const char* kMenuHelpers = R"JS(
const Feed = await import('./feed/feed.js');
const $ = (id) => document.getElementById(id);
const tick = (ms) => new Promise((r) => setTimeout(r, ms || 30));
const until = async (f, ms = 20000) => { for (let t = 0; t < ms && !f(); t += 50) await tick(50); return f(); };
const row = (event) => document.querySelector('#feed .msgRow[data-event="' + event + '"]');
const item = (event) => (Feed.state.open.items || []).find((m) => m.event === event);
const menu = (event) => {
  const b = row(event).querySelector('.bubble');
  const r = b.getBoundingClientRect();
  b.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
};
const press = (label) => [...$('menu').querySelectorAll('.menuItem')].find((b) => b.textContent === label).click();
)JS";

// The steps build on one another in one chat: react, take the reaction back, forward a refused
// file, copy, delete. `since` runs through them all, so an event left unread in one step would be
// taken for the next step's.
TEST_F(ComposerLive, TheMessageMenuReactsForwardsAndDeletesUnderTheChatsRights) {
    // The process id in the name keeps test runs going on at the same time from writing or
    // removing one another's file.
    const fs::path eicar = fs::path(live_->base()) / ("eicar-" + std::to_string(::getpid()) + ".com");
    // The standard harmless text that antivirus programs agree to report, in two literals which
    // the compiler joins. The stream is a temporary, closed at the end of this statement, so the
    // file is complete before the peer reads it.
    std::ofstream(eicar) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string theirs = phone_->must({{"cmd", "send_text"}, {"room", room_}, {"body", "сообщение боба"}})["event_id"];
    const std::string bad = phone_->must({{"cmd", "send_file"}, {"room", room_}, {"path", eicar.string()},
                                          {"name", "eicar.com"}})["event_id"];
    // The peer has answered with an event id by now, so it no longer needs the file.
    fs::remove(eicar);
    std::int64_t since = mark();
    // The helpers are put in front of the script and share its function, which is why row(),
    // menu() and until() can be used in it. It waits for the own message to have an event id
    // before reacting, so that the text is sent ahead of the reaction.
    json got = in_page(std::string(kMenuHelpers) + R"JS(
const [theirs, bad] = args;
const { invoke } = await import('./common/journal.js');
await invoke('send', { text: 'моё', html: null });
if (!(await until(() => row(theirs) && row(bad) && (Feed.state.open.items || []).some((m) => m.own && m.event)))) {
  return { err: 'the messages did not come' };
}
menu(theirs);
const quick = [...$('menu').querySelectorAll('.quickRow .quick')];
quick[0].click();
return { keys: quick.length, key: quick[0].textContent, closed: $('menu').hidden };
)JS",
                       json::array({theirs, bad}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    EXPECT_EQ(got["keys"], 8);
    EXPECT_TRUE(got["closed"].get<bool>());
    json own_text = next_from_me(since);
    EXPECT_EQ(own_text["content"]["body"], "моё");
    const json reaction = next_from_me(since);
    EXPECT_EQ(reaction["type"], "m.reaction") << reaction.dump();
    // Compared with what the pressed button showed, not with a fixed sign, so another choice of
    // quick reactions does not break the test.
    EXPECT_EQ(reaction["content"]["m.relates_to"]["key"], got["key"]);

    // The reaction marked as mine; its click takes it away.
    got = in_page(std::string(kMenuHelpers) + R"JS(
const [theirs] = args;
if (!(await until(() => (item(theirs).reacts || []).some((r) => r.mine)))) return { err: 'no reaction of mine' };
menu(theirs);
const marked = $('menu').querySelector('.quickRow .quick.mine');
const key = marked ? marked.textContent : null;
if (marked) marked.click();
return { key };
)JS",
                  json::array({theirs}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The script answers null when no button in the menu is marked as mine, so this also proves
    // that the mark was drawn.
    EXPECT_EQ(got["key"], reaction["content"]["m.relates_to"]["key"]);
    const json undo = next_from_me(since);
    EXPECT_EQ(undo["type"], "m.room.redaction") << undo.dump();
    // The redaction has to name the reaction's event. Naming the message it was put on would
    // delete the peer's words.
    EXPECT_EQ(redacted_id(undo), reaction["event_id"]) << undo.dump();

    // Forwarding a file the antivirus refuses opens "Не переслано"; copying journals the length only.
    got = in_page(std::string(kMenuHelpers) + R"JS(
const [bad, theirs, name] = args;
menu(bad);
press('Переслать');
const search = $('pickBox').querySelector('.pickSearch');
search.value = name;
search.dispatchEvent(new Event('input'));
search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
await until(() => $('dangerBox'));
const alert = $('dangerBox') ? [$('dangerBox').querySelector('h3').textContent, $('dangerBox').querySelector('p').textContent] : null;
if ($('dangerBox')) $('dangerBox').remove();
menu(theirs);
press('Скопировать');
await until(() => $('toast') && !$('toast').hidden && $('toast').textContent === 'Скопировано.', 5000);
return { alert, copied: $('toast').textContent };
)JS",
                  json::array({bad, theirs, name_}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The script answers null when no warning came within 20 seconds. Stopping here gives a clear
    // failure, where reading text out of null below would throw.
    ASSERT_TRUE(got["alert"].is_array()) << got.dump();
    EXPECT_EQ(got["alert"][0], "Не переслано");
    EXPECT_EQ(got["alert"][1].get<std::string>().rfind("Антивирус", 0), 0u) << got.dump();
    EXPECT_EQ(got["copied"], "Скопировано.");
    const std::string journal = read_all(live_->data() / "journal" / "journal.log");
    // "сообщение боба" is 9 + 1 + 4 = 14 characters, though 27 bytes in UTF-8, so the journal
    // counts characters. Finding this line also shows that the journal was read, which the next
    // check depends on.
    EXPECT_NE(journal.find("сообщение скопировано, знаков 14"), std::string::npos);
    EXPECT_EQ(journal.find("сообщение боба"), std::string::npos) << "the words never reach the journal";

    // Own and others' deleted for both without the right to redact: the own one redacted, the other hidden.
    got = in_page(std::string(kMenuHelpers) + R"JS(
const [theirs] = args;
const mine = (Feed.state.open.items || []).find((m) => m.own && m.event && m.body === 'моё');
menu(mine.event);
press('Выбрать');
row(theirs).click();
const count = $('pickBar').querySelector('.pickCount').textContent;
$('pickBar').querySelector('.pickDel').click();
const ask = $('askBox');
const asked = { head: ask.querySelector('h3').textContent, text: ask.querySelector('p').textContent,
  buttons: [...ask.querySelectorAll('button')].map((b) => b.textContent) };
[...ask.querySelectorAll('button')].pop().click();
const gone = await until(() => !item(theirs) && !row(theirs));
return { count, asked, gone, mine: mine.event, bar: $('pickBar').hidden };
)JS",
                  json::array({theirs}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // One message was picked through the menu of the own text and the other by a click on its row,
    // which in picking mode adds to the choice.
    EXPECT_EQ(got["count"], "2 сообщения");
    EXPECT_EQ(got["asked"]["head"], "Удалить 2 сообщения?");
    // The script presses the last button, so this order is also what shows that "У обоих" was the
    // one pressed.
    EXPECT_EQ(got["asked"]["buttons"], json::array({"Отмена", "У себя", "У обоих"}));
    EXPECT_EQ(got["asked"]["text"], "У обоих — сотрутся те, которые можно убрать у всех. Остальные пропадут только здесь.");
    EXPECT_TRUE(got["gone"].get<bool>()) << "the other's message is hidden here";
    EXPECT_TRUE(got["bar"].get<bool>());
    // Reading this one moves `since` past it, so the query at the end of the test sees later
    // redactions and has to find none.
    const json redaction = next_from_me(since);
    EXPECT_EQ(redaction["type"], "m.room.redaction") << redaction.dump();
    EXPECT_EQ(redacted_id(redaction), got["mine"]) << redaction.dump();
    // Only the own message was redacted; the other's stays on the server.
    EXPECT_TRUE(phone_->must({{"cmd", "events"}, {"room", room_}, {"type", "m.room.redaction"}, {"sender", me_.user_id},
                              {"since", since}})["events"].empty());
}

// The steps share one chat and one send folder: an article with new pictures, the same one again,
// a link leading out of the folder, an article of nearly the greatest size, and one typed by hand
// in the editor.
TEST_F(ComposerLive, AnArticleWithPicturesReachesThePeerAndItsFilesGo) {
    std::int64_t since = mark();
    json got = in_page(R"JS(
const { invoke } = await import('./common/journal.js');
const png = async (colour) => {
  const c = document.createElement('canvas');
  c.width = 30;
  c.height = 20;
  const g = c.getContext('2d');
  g.fillStyle = colour;
  g.fillRect(0, 0, 30, 20);
  return new Uint8Array(await (await new Promise((r) => c.toBlob(r, 'image/png'))).arrayBuffer());
};
const keep = async (colour) => invoke('stash', await png(colour), { headers: { 'x-name': 'p.png' } });
const a = await keep('red');
const b = await keep('blue');
const doc = { v: 1, b: [{ t: 'h1', h: 'Заголовок' }, { t: 'img', w: 30, h: 20, path: a }, { t: 'p', h: 'Текст' },
  { t: 'img', w: 30, h: 20, path: b }] };
const answer = await invoke('send_article', { body: 'Заголовок\n[картинка]\nТекст\n[картинка]', html: null, doc })
  .then(() => null, (e) => String(e));
const gone = await invoke('send_article', { body: 'x', html: null, doc: { v: 1, b: [{ t: 'img', w: 1, h: 1, path: a }] } })
  .then(() => null, (e) => String(e));
const outside = await invoke('send_article', { body: 'x', html: null,
  doc: { v: 1, b: [{ t: 'img', w: 1, h: 1, path: '/etc/hostname' }] } }).then(() => null, (e) => String(e));
return { answer, gone, outside, a, b };
)JS");
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // For the commands here null means success, as the script turns a result into null and an
    // error into its text.
    EXPECT_TRUE(got["answer"].is_null()) << got.dump();
    // The same picture is named again after the first article took it, so its path is in the right
    // folder but the file is gone. The answer differs from the one for a path outside the folder,
    // checked next.
    EXPECT_EQ(got["gone"], "Картинка пропала с диска — вставь её заново");
    EXPECT_EQ(got["outside"], "картинка не из папки отправки");
    EXPECT_FALSE(fs::exists(got["a"].get<std::string>())) << "sent pictures leave the send folder";
    EXPECT_FALSE(fs::exists(got["b"].get<std::string>()));
    // Worked out from the path's text alone, so it does not matter that the picture itself has
    // already been removed.
    const fs::path send_folder = fs::path(got["a"].get<std::string>()).parent_path();
    const json article = next_from_me(since);
    // This reference and `blocks` below point into `article`, which stays unchanged to the end of
    // the test, while `got` is overwritten at each step. The later comparison with the article
    // sent again needs that.
    const json& content = article["content"];
    EXPECT_EQ(content["msgtype"], "m.text");
    EXPECT_EQ(content["ru.dastrin.drelt.article"], true) << article.dump();
    EXPECT_FALSE(content.contains("format"));
    const json& blocks = content["ru.dastrin.drelt.doc"]["b"];
    // Stops the test if blocks are missing, since the loop below goes by position.
    ASSERT_EQ(blocks.size(), 4u) << article.dump();
    // The document was heading, picture, paragraph, picture, so the pictures are at 1 and 3. In
    // each, the local path has to give way to the uploaded file's description; the path must not
    // reach the peer.
    for (int i : {1, 3}) {
        EXPECT_TRUE(blocks[i]["file"].is_object()) << blocks[i].dump();
        EXPECT_TRUE(blocks[i]["file"]["url"].is_string());
        EXPECT_FALSE(blocks[i].contains("path"));
    }
    // Sent again as it arrived: its pictures already up, nothing goes up again.
    got = in_page(R"JS(
const { invoke } = await import('./common/journal.js');
return { answer: await invoke('send_article', { body: 'снова', html: '<p>снова</p>', doc: args[0] })
  .then(() => null, (e) => String(e)) };
)JS",
                  json::array({content["ru.dastrin.drelt.doc"]}));
    EXPECT_TRUE(got["answer"].is_null()) << got.dump();
    const json again = next_from_me(since);
    EXPECT_EQ(again["content"]["formatted_body"], "<p>снова</p>");
    // A new upload would get an address of its own, so an equal description means the first one
    // was used again.
    EXPECT_EQ(again["content"]["ru.dastrin.drelt.doc"]["b"][1]["file"], blocks[1]["file"]);
    const std::string journal = read_all(live_->data() / "journal" / "journal.log");
    EXPECT_NE(journal.find("статья в очереди отправки, картинок 2"), std::string::npos);
    // The second article holds two pictures as well, but neither had to be uploaded; the number
    // counts the files to send, not the pictures shown.
    EXPECT_NE(journal.find("статья в очереди отправки, картинок 0"), std::string::npos);

    // A link in the send folder to a file outside it is outside too.
    const fs::path link = send_folder / "link.png";
    std::error_code ec;
    // The link's own path is inside the send folder and only its target is not, so comparing paths
    // as text would let it through. With `ec` a failure is reported by the check below and not
    // thrown.
    fs::create_symlink("/etc/hostname", link, ec);
    ASSERT_FALSE(ec) << ec.message();
    // A Cyrillic article just under the budget, as the model measures it, arrives whole: escaped as
    // "\u" anywhere on its way it would be three times longer and the server would refuse it.
    got = in_page(R"JS(
const { invoke } = await import('./common/journal.js');
const { Article } = await import('./chat/article.js');
const blocks = [];
const line = (n) => ({ t: 'p', h: 'Съешь же ещё этих мягких французских булок. '.repeat(12).slice(0, n) });
while (!Article.outgoing([...blocks, line(500)]).error) blocks.push(line(500));
let [lo, hi] = [0, 500];
while (lo < hi) {
  const mid = Math.ceil((lo + hi) / 2);
  if (Article.outgoing([...blocks, line(mid)]).error) hi = mid - 1;
  else lo = mid;
}
blocks.push(line(lo));
const out = Article.outgoing(blocks);
const size = new TextEncoder().encode(out.body).length + new TextEncoder().encode(JSON.stringify(out.doc)).length;
const linked = await invoke('send_article', { body: 'x', html: null,
  doc: { v: 1, b: [{ t: 'img', w: 1, h: 1, path: args[1] }] } }).then(() => null, (e) => String(e));
const answer = await invoke('send_article', { body: out.body, html: out.html, doc: out.doc, room: args[0] })
  .then(() => null, (e) => String(e));
return { size, html: out.html, body: out.body, doc: out.doc, answer, linked };
)JS",
                  json::array({room_, link.string()}));
    // The answer carries an article of nearly 40000 bytes, so the failure message is cut to its
    // first 400.
    ASSERT_FALSE(got.contains("err")) << got.dump().substr(0, 400);
    EXPECT_EQ(got["linked"], "картинка не из папки отправки");
    EXPECT_TRUE(got["answer"].is_null()) << got["answer"].dump();
    // The script adds paragraphs of 500 characters until one more would not fit, then halves the
    // range 0 to 500 to find the longest last one. Its middle is rounded up: with 499 and 500 left
    // it tries 500, where rounding down would try 499 for ever. The lower bound proves the article
    // really came close to the limit.
    EXPECT_GT(got["size"].get<int>(), 39000);
    // The size is the UTF-8 bytes of the text plus those of the document as JSON. A Cyrillic
    // letter takes 2 bytes there and 6 as an escape.
    EXPECT_LE(got["size"].get<int>(), 40000);
    EXPECT_TRUE(got["html"].is_null()) << "the HTML does not fit beside the text and the document";
    const json whole = next_from_me(since);
    EXPECT_EQ(whole["content"]["body"], got["body"]);
    // Compared as parsed JSON, so the order of keys may change on the way but no value may.
    EXPECT_EQ(whole["content"]["ru.dastrin.drelt.doc"], got["doc"]);
    EXPECT_FALSE(whole["content"].contains("formatted_body"));

    // Written in the card from the paperclip: a draft in the chat list once closed, sent from the card.
    got = in_page(R"JS(
const { ArtEdit } = await import('./chat/artedit.js');
const $ = (id) => document.getElementById(id);
const tick = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f, ms = 8000) => { for (let t = 0; t < ms && !f(); t += 50) await tick(50); return f(); };
const rowLast = () => [...document.querySelectorAll('#rooms .row')].find((r) => r.querySelector('.rowName')
  .textContent === args[0]).querySelector('.rowLast').textContent;
[...$('clipMenu').querySelectorAll('.clipItem')].find((b) => b.textContent === 'Статья').click();
await until(() => ArtEdit.isOpen());
for (const ch of '# Из карточки') document.execCommand('insertText', false, ch);
$('doc').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
for (const ch of '- раз') document.execCommand('insertText', false, ch);
$('docCancel').click();
const listed = await until(() => rowLast().startsWith('Черновик статьи:')) && rowLast();
[...$('clipMenu').querySelectorAll('.clipItem')].find((b) => b.textContent === 'Статья').click();
await until(() => ArtEdit.isOpen() && $('doc').textContent.includes('раз'));
$('docSend').click();
const closed = await until(() => !ArtEdit.isOpen());
const after = await until(() => !rowLast().startsWith('Черновик')) && rowLast();
return { listed, closed, after, note: $('docnote').textContent };
)JS",
                  json::array({name_}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // "# " typed at the start made the line a heading and is gone from the draft's text. The line
    // shows the heading, not the list item typed after it.
    EXPECT_EQ(got["listed"], "Черновик статьи: Из карточки");
    EXPECT_TRUE(got["closed"].get<bool>()) << got.dump();
    // `after` is false when the draft's line was still there at the end of the wait, and otherwise
    // the row's new text, which is not checked further.
    EXPECT_NE(got["after"], false) << "the draft's line goes once the article is sent";
    const json written = next_from_me(since);
    // The script reopened the card and waited for "раз" before sending, so this text has been
    // through the saved draft. The plain text drops the heading's mark and gives the list item a
    // bullet.
    EXPECT_EQ(written["content"]["body"], "Из карточки\n• раз") << written.dump();
    EXPECT_EQ(written["content"]["ru.dastrin.drelt.doc"]["b"],
              json::parse(R"([{"t":"h1","h":"Из карточки"},{"t":"ul","h":"раз"}])"));
    // The document's "h1" becomes h2 in the HTML, one level down, and the list item gets a ul
    // around it.
    EXPECT_EQ(written["content"]["formatted_body"], "<h2>Из карточки</h2><ul><li>раз</li></ul>");
}

}  // namespace
