// The lists tab, the expenses view and the calculator in the real drelt, driven through WebKitWebDriver:
// signed in to the test homeserver with the phone as a second device of the same account, the helper
// service faked. Screenshots of each view, dark and light, land in the run's screenshots folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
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

// This one string does three jobs: it is the topic of the lists room, the account data type that
// points at that room, and the content key under which newest_snapshot looks for the program's
// lists.
constexpr const char* program_type = "ru.dastrin.drelt.lists";
constexpr const char* phone_type = "ru.dastrin.qavu.lists";

class ListsPage : public PageTest {
protected:
    ListsPage() : PageTest("lists-ui") {}

    // The tab name travels as a script argument, so it needs no escaping in the C++ string. The
    // call returns right after the click, so callers wait for the new tab's buttons before they
    // press anything.
    void pick(const std::string& tab) {
        driver().run("document.querySelector(`[data-tab=\"${arguments[0]}\"]`).click(); return null;", json::array({tab}));
    }
    void escape() { driver().send_keys(driver().element("body"), "\uE00C"); }
    void shots(const std::string& name, const std::string& card) { themed_shots(name, card); }
};

// The user's own account on another device posts and reads the lists room's snapshots.
class ListsWithPhone : public ListsPage {
protected:
    // Everything the account owns is created before the program starts, so the lists room and the
    // account data naming it already exist at sign-in. A fatal assertion in a nested call leaves
    // only that call, hence the HasFatalFailure checks after the base set-up and after the start.
    void SetUp() override {
        ListsPage::SetUp();
        if (HasFatalFailure()) return;
        me_ = ts::register_user("lui");
        phone_ = std::make_unique<ts::Peer>("lists-ui-phone");
        phone_->must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", me_.localpart},
                      {"password", me_.password}, {"device_name", "телефон"}});
        room_ = phone_->must({{"cmd", "create_room"}, {"name", "Списки"}, {"topic", program_type},
                              {"encrypted", true}})["room_id"];
        phone_->must({{"cmd", "set_account_data"}, {"type", program_type}, {"content", {{"room", room_}}}});
        chat_ = ts::unique_name("Чат");
        phone_->must({{"cmd", "create_room"}, {"name", chat_}});
        start_program();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(live().sign_in(me_, chat_)) << "the chat row did not come";
        // Signing in is not enough: until the core reports the lists as live, an edit in the page
        // could run ahead of the room. The tests begin once this holds, with up to a minute
        // allowed.
        ASSERT_TRUE(has("return window.__DRELT__.invoke('lists').then((v) => v.live === true);", 60000))
            << "the lists room was not followed";
    }
    void TearDown() override {
        ListsPage::TearDown();
        phone_.reset();
    }

    // The newest shop snapshot this computer posted, decrypted by the phone; null when none yet.
    json newest_snapshot() {
        const json found = phone_->must({{"cmd", "events"}, {"room", room_}, {"type", "m.room.message"}});
        json out;
        // The loop has no break, so the last match wins; the result is the newest snapshot as long
        // as the events come oldest first. The dev test leaves out anything marked as the phone's
        // own.
        for (const auto& hit : found["events"]) {
            const json& c = hit["event"]["content"];
            if (c.contains(program_type) && c[program_type].value("kind", "") == "shop" &&
                c[program_type].value("dev", "") != "phone001")
                out = c[program_type];
        }
        // With no match this is still a default json, which is null; names turns that into an
        // empty set, so polling can start before the first snapshot exists.
        return out;
    }
    static std::set<std::string> names(const json& snapshot) {
        std::set<std::string> out;
        if (snapshot.is_object())
            for (const auto& i : snapshot["items"]) out.insert(i.value("name", ""));
        return out;
    }
    // The body is taken by value so that the user id can be added to it. The assertion on the
    // status ends this helper alone: the calling test goes on, with the failure recorded.
    void fake_control(const std::string& what, json body) {
        body["user"] = me_.user_id;
        auto r = ts::http(ts::fake_service() + "/_test/account/" + what,
                          {.method = "POST", .body = body.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }

    // The program and the phone both sign in with this account, which is what makes them two
    // devices of one user.
    ts::Account me_;
    std::unique_ptr<ts::Peer> phone_;
    std::string room_, chat_;
};

// The steps build on one another: the snapshot received from the first paste is edited and sent
// back as the phone's, and the card opened on that item is the one that must hold its value.
TEST_F(ListsWithPhone, PastedLinesReachThePhoneAndThePhonesChangeSurvivesAFocusedRow) {
    pick("shop");
    // The buttons are picked by position in both tests of this fixture: the last one opens the
    // paste form, the first one the expenses. Waiting for exactly two makes those positions
    // reliable.
    ASSERT_TRUE(has("return !document.getElementById('lcol').hidden && "
                    "document.getElementById('listActions').children.length === 2;"));
    json got = in_page(R"JS(
const $ = (id) => document.getElementById(id);
$('listActions').lastChild.click();
$('listInput').value = '- хлеб 2 65\n1. сыр 450 р\n[x] <b>молоко</b> 2';
$('listGo').click();
for (let i = 0; i < 200 && $('lcol').querySelectorAll('.lrow').length < 3; i++) await new Promise((r) => setTimeout(r, 50));
return { names: [...$('lcol').querySelectorAll('.lname')].map((e) => e.textContent),
  bold: document.querySelectorAll('#lcol b, #listRows b').length, total: $('listTotal').textContent };
)JS");
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // List markers and trailing numbers are cut off the names, and the first letter is raised. The
    // third name begins with "<", so its letters stay as typed.
    EXPECT_EQ(got["names"], json::array({"Хлеб", "Сыр", "<b>молоко</b>"})) << got.dump();
    EXPECT_EQ(got["bold"], 0) << "a name with markup is text";
    // Bread is 2 × 65 = 130 and cheese 1 × 450, which makes 580; the milk line has a number but no
    // price and adds nothing.
    EXPECT_EQ(got["total"], "итого 580 ₽");

    json posted;
    // The lambda stores its last reading in posted, which serves as the failure text here and as
    // the base of the phone's snapshot below.
    ASSERT_TRUE(eventually([&] {
        posted = newest_snapshot();
        return names(posted) == std::set<std::string>{"Хлеб", "Сыр", "<b>молоко</b>"};
    }, 60s)) << posted.dump();
    shots("lists-shop", "listCard");

    // The card's row of "Сыр" has the focus while the phone changes its price.
    got = in_page(R"JS(
const $ = (id) => document.getElementById(id);
const line = [...$('lcol').querySelectorAll('.lrow')].find((l) => l.textContent.includes('Сыр'));
line.click();
return { focused: document.activeElement.className, value: document.activeElement.value };
)JS");
    // This is an ASSERT because the next steps mean nothing unless the name field of this very row
    // holds the focus.
    ASSERT_EQ(got["value"], "Сыр") << got.dump();
    json items = posted["items"];
    for (auto& i : items)
        if (i["name"] == "Сыр") {
            i["price"] = 399;
            i["u"] = i["u"].get<std::uint64_t>() + 1;
        }
    // The content sits under the phone's key, not the program's, so newest_snapshot would pass
    // over this message.
    const json snapshot = {{"body", "Списки"},
                           {"msgtype", "m.notice"},
                           {phone_type, {{"dev", "phone001"}, {"kind", "shop"}, {"v", 1}, {"items", items},
                                         {"gone", json::array()}}}};
    phone_->must({{"cmd", "send_event"}, {"room", room_}, {"type", "m.room.message"}, {"content", snapshot}});
    // The column has to show 399 before the card is read. Otherwise the old price in the card
    // could simply mean that the message had not arrived yet.
    ASSERT_TRUE(has("return [...document.querySelectorAll('#lcol .lrow')].some((l) => "
                    "l.textContent.includes('Сыр') && l.querySelector('.lprice').textContent === '399');",
                    60000))
        << "the open column did not redraw";
    got = in_page(R"JS(
const $ = (id) => document.getElementById(id);
const row = [...$('listRows').querySelectorAll('.crow')].find((r) => r.querySelector('.cname').value === 'Сыр');
return { focused: document.activeElement === row.querySelector('.cname'), price: row.querySelector('.cprice').value };
)JS");
    EXPECT_EQ(got, json({{"focused", true}, {"price", "450"}})) << "the field being edited waits";
    // The baseline is taken while the field still has the focus, so a command sent by the blur
    // itself would raise the count.
    const std::size_t acts = count(journal(), "команда list_act:");
    got = in_page(R"JS(
const $ = (id) => document.getElementById(id);
document.activeElement.blur();
await new Promise((r) => setTimeout(r, 300));
const row = [...$('listRows').querySelectorAll('.crow')].find((r) => r.querySelector('.cname').value === 'Сыр');
return { price: row.querySelector('.cprice').value, sum: row.querySelector('.csum').textContent };
)JS");
    // Leaving the field lets the waiting price in. The item has no quantity above one, so its sum
    // equals the price.
    EXPECT_EQ(got, json({{"price", "399"}, {"sum", "399"}}));
    // That nothing is sent cannot be polled for, so the test waits a fixed time for a late command
    // and then compares the counts.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count(journal(), "команда list_act:"), acts) << "an untouched row sent something";
    got = in_page("const v = await window.__DRELT__.invoke('lists');"
                  "return v.shop.find((i) => i.name === 'Сыр').price;");
    EXPECT_EQ(got, 399) << "the phone's price was undone";

    // Esc on a list tab closes the card.
    escape();
    EXPECT_TRUE(has("return document.getElementById('listCard').hidden;", 5000));

    // A task list under its heading.
    pick("tasks");
    // The loop first waits for the button bar to change from the shop's two buttons to the single
    // one of the tasks; a click before that could land on the shop's button. Three tasks go in and
    // one is ticked, leaving 2.
    got = in_page(R"JS(
const $ = (id) => document.getElementById(id);
for (let i = 0; i < 100 && $('listActions').children.length !== 1; i++) await new Promise((r) => setTimeout(r, 50));
$('listActions').lastChild.click();
$('listGroup').value = 'Дача';
$('listInput').value = '• полить грядки\n• покосить\n• починить <i>калитку</i>';
$('listGo').click();
for (let i = 0; i < 200 && $('listRows').querySelectorAll('.crow').length < 3; i++) await new Promise((r) => setTimeout(r, 50));
$('listRows').querySelector('.lbox').click();
for (let i = 0; i < 100 && !$('listRows').querySelector('.crow.done'); i++) await new Promise((r) => setTimeout(r, 50));
document.activeElement.blur();
return { rows: $('listRows').querySelectorAll('.crow').length, heading: $('listGroup').value, total: $('listTotal').textContent };
)JS");
    EXPECT_EQ(got, json({{"rows", 3}, {"heading", "Дача"}, {"total", "осталось 2"}}));
    shots("lists-tasks", "listCard");
}

TEST_F(ListsWithPhone, ExpensesFromTheHelperServiceAndItsFailure) {
    // This month's purchases and one of the month before, the way the phone keeps them; no catalogue.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Times are in milliseconds. 40 days is 3,456,000,000 of them, more than a 32-bit int holds,
    // hence the LL; it is also longer than any month, so the tea cannot fall in the current one.
    // The last two kinds of odd record are a null price and a date given as text.
    const json p = json::array({
        {{"at", now - 60'000}, {"name", "Кефир"}, {"qty", 2}, {"price", 85}, {"cat", "Молочное и яйца"}},
        {{"at", now - 60'000}, {"name", "Торт"}, {"qty", 1}, {"price", 640}, {"cat", "Сладкое"}},
        {{"at", now - 60'000}, {"name", "<b>Вино</b>"}, {"qty", 1}, {"price", 1200}, {"cat", "Напитки"}},
        {{"at", now - 60'000}, {"name", "Зефир"}, {"price", nullptr}, {"cat", "Сладкое"}},
        {{"at", now - 40LL * 86'400'000}, {"name", "Чай"}, {"qty", 1}, {"price", 300}, {"cat", "Напитки"}},
        {{"at", "вчера"}, {"name", "Без даты"}, {"qty", 1}, {"price", 10}},
    });
    fake_control("other", {{"section", "archive"}, {"data", {{"p", p}}}, {"now", true}});
    pick("shop");
    ASSERT_TRUE(has("return document.getElementById('listActions').children.length === 2;"));
    driver().run("document.getElementById('listActions').firstChild.click(); return null;");
    ASSERT_TRUE(has("return !!document.querySelector('#spendBox .spendTotal');"));
    json got = in_page(R"JS(
const box = document.getElementById('spendBox');
return { title: document.getElementById('listTitle').textContent,
  cats: [...box.querySelectorAll('.spendCat .spendCatName')].map((e) => e.textContent),
  notes: [...box.querySelectorAll('.spendNote')].map((e) => e.textContent),
  rows: document.getElementById('listRows').hidden };
)JS");
    EXPECT_EQ(got["title"], "Расходы");
    // Categories run from the largest sum down: 1200, then 640, then 2 × 85 = 170.
    EXPECT_EQ(got["cats"], json::array({"Напитки", "Сладкое", "Молочное и яйца"})) << got.dump();
    // The one purchase with a null price is reported here, while its category keeps the sum of the
    // cake alone.
    EXPECT_EQ(got["notes"], json::array({"Без цены: 1 покупка — в суммы не вошли."}));
    EXPECT_TRUE(got["rows"].get<bool>());
    // The two journal lines differ by one: all six records are counted on arrival, five once the
    // view opens, without the record whose date is text.
    EXPECT_TRUE(eventually([&] { return count(journal(), "расходы: покупок в истории 6, категорий 0") == 1; }, 5s));
    EXPECT_TRUE(eventually([&] { return count(journal(), "расходы: открыты, покупок в истории 5") == 1; }, 5s));
    shots("spend-month", "listCard");
    driver().run("document.querySelector('#spendBox .spendCat').click(); return null;");
    ASSERT_TRUE(has("return !!document.querySelector('#spendBox .spendBack');"));
    // The first category is drinks, and its first row is the wine. Reading the tags back as text
    // shows that the name was not parsed as markup.
    EXPECT_EQ(in_page("return document.querySelector('#spendBox .spendRow .spendName').textContent;"), "<b>Вино</b>");
    shots("spend-category", "listCard");

    // The service fails: the command says so in one sentence, the view shows its note, the journal the cause.
    for (int i = 0; i < 2; ++i)
        fake_control("next", {{"method", "GET"}, {"path", "/account"}, {"status", 500}, {"body", R"({"error":"сбой"})"}});
    // Two failures were queued: this direct call uses up one, and reopening the view below meets
    // the other.
    EXPECT_EQ(invoke_in_page(driver(), "spend"), json({{"err", "История покупок не пришла."}}));
    got = in_page(R"JS(
const $ = (id) => document.getElementById(id);
$('listActions').firstChild.click();
$('listActions').firstChild.click();
for (let i = 0; i < 200 && !$('spendBox').textContent.includes('нет связи'); i++) await new Promise((r) => setTimeout(r, 50));
return $('spendBox').textContent;
)JS");
    EXPECT_EQ(got, "История покупок не пришла: нет связи с Дрелтой. Открой расходы ещё раз.");
    // One journal line is expected for the direct call and one for the view.
    EXPECT_GE(count(journal(), "! расходы: сбой"), 2u) << journal();
    // Esc closes the view with the card.
    escape();
    EXPECT_TRUE(has("return document.getElementById('listCard').hidden && document.getElementById('spendBox').hidden;", 5000));
}

// The calculator needs no account: its state lives in the page's own storage on this computer.
TEST_F(ListsPage, TheCalculatorKeepsItsStateAcrossARestartAndCopiesPlainText) {
    // start_program asserts inside its own body, which would not stop this test; the macro does.
    ASSERT_NO_FATAL_FAILURE(start_program());
    // The script serves both before and after the restart. It opens the calculator only when it is
    // hidden, and with an empty key list it merely reads the display and the examples.
    const char* press = R"JS(
const $ = (id) => document.getElementById(id);
if ($('ccol').hidden) {
  document.querySelector('[data-tab="tools"]').click();
  $('toolCalc').click();
}
for (const k of args[0]) document.querySelector(`#calcKeys [data-k="${k}"]`).click();
return { expr: $('calcExpr').textContent, res: $('calcRes').textContent,
  hist: [...$('calcHist').children].map((l) => [...l.children].map((c) => c.textContent)) };
)JS";
    // Three sums are finished with "=", and a digit pressed after it starts a new expression. The
    // fourth, 1234,5 with its sign turned and times 2, stays unfinished so that there is a live
    // expression to copy and to restore.
    const json keys = json::array({"0", ",", "1", "+", "0", ",", "2", "=", "1", "÷", "3", "=", "2", "÷", "3", "=", "1",
                                   "2", "3", "4", ",", "5", "±", "×", "2"});
    json got = in_page(press, json::array({keys}));
    ASSERT_FALSE(got.contains("err")) << got.dump();
    // The sign key opens a bracket that is still unclosed here, yet the answer is worked out:
    // −1234,5 × 2 = −2469. Thousands are parted by a no-break space.
    EXPECT_EQ(got["expr"], "(−1\u00a0234,5 × 2");
    EXPECT_EQ(got["res"], "= −2\u00a0469");
    // The newest example comes first, with the answer before the expression. Answers are rounded
    // for display, so 0,1 + 0,2 gives 0,3 and not the long tail of binary fractions.
    EXPECT_EQ(got["hist"], json::parse(R"([["0,6666666667","2 ÷ 3"],["0,3333333333","1 ÷ 3"],["0,3","0,1 + 0,2"]])"));
    shots("calc", "");
    driver().run("document.getElementById('calcBin').click(); return null;");
    // One line replaces the examples, its undo label and its message running together in
    // textContent. The click on it below brings the three examples back.
    EXPECT_EQ(in_page("return [...document.getElementById('calcHist').children].map((l) => l.textContent);"),
              json::array({"вернутьпримеры очищены"}));
    shots("calc-undo", "");
    driver().run("document.querySelector('#calcHist .calcLine').click(); return null;");

    // The display copies the live answer as plain text.
    driver().run("document.getElementById('calcScreen').click(); return null;");
    ASSERT_TRUE(has("return document.getElementById('calcRes').textContent === 'скопировано';", 5000));
    // The clipboard gets an ASCII minus and no space between thousands, unlike the display.
    // Waiting for the notice above keeps this read from running ahead of the copy.
    EXPECT_EQ(command_output("xclip -selection clipboard -o 2>/dev/null"), "-2469");

    // A restart: the expression and the examples are still there.
    live().stop();
    ASSERT_TRUE(live().start()) << "the page did not come up again";
    got = in_page(press, json::array({json::array()}));
    EXPECT_EQ(got["expr"], "(−1\u00a0234,5 × 2");
    // Three examples after the restart also prove that the undo was stored, not just drawn.
    EXPECT_EQ(got["hist"].size(), 3u) << got.dump();
    driver().run("document.getElementById('pin').click(); return null;");
    live().shot("calc-restarted-dark.png", "");
    // Esc empties the expression; the examples stay.
    escape();
    // An empty expression is displayed as 0.
    EXPECT_TRUE(has("return document.getElementById('calcExpr').textContent === '0';", 5000));
    EXPECT_EQ(in_page("return document.getElementById('calcHist').children.length;"), 3);
    EXPECT_NE(journal().find("калькулятор: ответ скопирован"), std::string::npos);
}

}  // namespace
