// The composer of the real drelt signed in to the test homeserver through the holding proxy, typed into as a
// user types: what goes out and in which order, replies and edits from the page, the reaction chips, a
// message hidden here across a restart, and a journal that never holds the words sent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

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

// A missing file gives an empty string, just as an empty one does.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


// Two users share one room. me_ types in the page, whose traffic runs through the holding proxy,
// and phone_ is a peer signed in as the other user straight to the homeserver. What went out is
// judged by next_from_me, which reads what the peer received, and what the page believes is judged
// by item, which reads its feed state.
class ComposePage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        me_ = ts::register_user("cpage");
        phone_ = std::make_unique<ts::Peer>("compose-page");
        const auto bob = ts::register_user("cpagebob");
        phone_->must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
        name_ = ts::unique_name("Комната");
        // The generated name is what the chat row is looked up by, so the tests open this room.
        // The id is kept for the peer's commands.
        room_ = phone_->must({{"cmd", "create_room"}, {"name", name_}, {"invite", {me_.user_id}}})["room_id"];
        // The invitation is accepted through the client API before the page starts, so the page
        // signs in to a room already joined. The room id is escaped because it becomes a path
        // segment and holds characters such as "!" and ":".
        ASSERT_FALSE(ts::client_call(me_, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room_), json::object())
                         .contains("failed"));
        // Sent before sign-in so that each test has a message from the other side: the reaction
        // test reacts to it, and the restart test uses it to know that the feed is drawn.
        phone_->must({{"cmd", "send_text"}, {"room", room_}, {"body", "Привет из телефона"}});
        live_ = std::make_unique<LivePage>("compose", ts::held_homeserver());
        ASSERT_TRUE(live_->start()) << "the page did not come up";
        ASSERT_TRUE(live_->sign_in(me_, name_)) << "the chat row did not come";
        ASSERT_TRUE(live_->open_row(name_));
        // A WebDriver element reference belongs to the loaded document, so after a restart the
        // field has to be looked up again.
        field_ = page().element("#field");
    }
    void TearDown() override {
        // The page goes before the peer. gtest also calls TearDown after a fatal failure in SetUp,
        // and resetting an empty pointer does nothing.
        live_.reset();
        phone_.reset();
    }
    WebDriver& page() { return live_->page(); }

    // Taken before an action, this gives the point in the peer's event stream after which
    // next_from_me starts looking.
    std::int64_t mark() { return phone_->must({{"cmd", "mark"}})["seq"].get<std::int64_t>(); }
    // What the peer gets from us next after `since`; `since` moves past it.
    json next_from_me(std::int64_t& since) {
        // The sender filter leaves out the peer's own events. As since moves past each result,
        // repeated calls walk our events one by one, and this is what turns a row of them into a
        // check of order.
        auto got = phone_->must({{"cmd", "wait_event"}, {"room", room_}, {"sender", me_.user_id}, {"since", since}});
        since = got["seq"].get<std::int64_t>();
        return got["event"];
    }
    // The feed's item with this body (its Msg as the page holds it), once drawn; null when it does not come.
    json item(const std::string& body, const std::string& also = "true") {
        // The extra condition is pasted in as JavaScript source, for example m.state === 'sent'.
        // The body travels as a script argument and so needs no escaping.
        const std::string find = "const m = (window.__feed?.state.open?.items || []).find((m) => m.body === arguments[0] && (" +
                                 also + ")); return m || null;";
        json got;
        // Up to 300 tries with 100 ms between them, so about 30 seconds of waiting plus the time
        // of the scripts.
        for (int i = 0; i < 300 && got.is_null(); ++i) {
            // Importing a module that the page has already loaded yields the same instance, so the
            // script sees the page's live state and not a fresh copy.
            got = page().run_async("const done = arguments[arguments.length - 1]; import('./feed/feed.js').then((F) => {"
                                   "window.__feed = F; done((() => {" + find + "})()); });",
                                   json::array({body}));
            if (got.is_null()) std::this_thread::sleep_for(100ms);
        }
        return got;
    }
    // innerText turns the field's line breaks into newline characters, which textContent would
    // lose.
    std::string field_text() { return page().run("return document.getElementById('field').innerText;"); }
    // The script becomes the body of an async function with C as the composer module and args as
    // the passed values, so it may await and must return its result. An exception comes back as an
    // object with err and does not leave the wait hanging.
    json composer(const std::string& script, const json& args = json::array()) {
        return page().run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                "import('./chat/composer.js').then(async (C) => done(await (async () => {" + script + "})()))"
                                ".catch((e) => done({ err: String(e) }));",
                                args);
    }

    ts::Account me_;
    std::unique_ptr<ts::Peer> phone_;
    std::string name_, room_, field_;
    std::unique_ptr<LivePage> live_;
};

TEST_F(ComposePage, TypedTextGoesOutAsTypedInCallOrderAndTheJournalKeepsNoWordOfIt) {
    std::int64_t since = mark();
    page().send_keys(field_, "  тайноеслово один  \uE007");
    // The outer spaces are gone and the content is compared whole, so a stray format field on
    // plain text would fail as well.
    EXPECT_EQ(next_from_me(since)["content"], (json{{"msgtype", "m.text"}, {"body", "тайноеслово один"}}));
    EXPECT_EQ(field_text(), "");

    // Shift+Enter is a line break (the keys are let go at the end of each typing); Enter inside an input
    // method's composition sends nothing.
    page().send_keys(field_, "строкаодин\uE008\uE007");
    page().send_keys(field_, "строкадва");
    page().run("document.getElementById('field').dispatchEvent(new KeyboardEvent('keydown', "
               "{ key: 'Enter', isComposing: true, bubbles: true, cancelable: true })); return null;");
    // The second event carries no isComposing flag, only key code 229, which browsers report for a
    // key an input method is handling. Both signs have to hold the message back.
    page().run("document.getElementById('field').dispatchEvent(new KeyboardEvent('keydown', "
               "{ key: 'Enter', keyCode: 229, bubbles: true, cancelable: true })); return null;");
    EXPECT_EQ(field_text().find("строкаодин"), 0u);
    page().send_keys(field_, "\uE007");
    // Had either composed Enter sent something, that event would come first here and the two-line
    // body would not match.
    EXPECT_EQ(next_from_me(since)["content"]["body"], "строкаодин\nстрокадва");

    // Formatting comes with the send button as HTML beside the plain body.
    page().run("document.getElementById('field').innerHTML = '<b>жирноеслово</b> и &lt;тег&gt;'; return null;");
    page().click(page().element("#sendBtn"));
    // Angle brackets are escaped in the HTML and plain in the body, so both forms show the same
    // text.
    EXPECT_EQ(next_from_me(since)["content"], (json{{"msgtype", "m.text"},
                                                   {"body", "жирноеслово и <тег>"},
                                                   {"format", "org.matrix.custom.html"},
                                                   {"formatted_body", "<b>жирноеслово</b> и &lt;тег&gt;"}}));

    // Twenty sends not awaited arrive in the order they were made.
    json done = page().run_async(R"JS(
const done = arguments[0];
import('./common/journal.js').then((J) => Promise.all(Array.from({ length: 20 }, (_, i) =>
  J.invoke('send', { text: 'порядок ' + i, html: null })))).then(() => done(true), (e) => done(String(e)));
)JS");
    EXPECT_EQ(done, true);
    // Each call takes the next event, so the i-th arrival must carry number i. One swapped pair
    // fails at the first number out of place.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(next_from_me(since)["content"]["body"], "порядок " + std::to_string(i));
    // Waits until the page itself marks the last send as done, so the journal read below covers
    // the whole run.
    ASSERT_FALSE(item("порядок 19", "m.state === 'sent'").is_null());

    const std::string journal = read_all(live_->data() / "journal" / "journal.log");
    const std::string errors = read_all(live_->data() / "journal" / "errors.log");
    // Proves that the log was found and that commands reach it. Without this, the absence of the
    // words below would prove nothing.
    EXPECT_NE(journal.find("команда send:"), std::string::npos) << "the page's commands are journalled";
    for (const char* word : {"тайноеслово", "строкаодин", "строкадва", "жирноеслово", "тег", "порядок"}) {
        EXPECT_EQ(journal.find(word), std::string::npos) << word;
        EXPECT_EQ(errors.find(word), std::string::npos) << word;
    }
}

// Covers the draft as well as the messages: starting an edit puts the draft aside, ending it
// brings the draft back, and a reply that fails returns with its text, target and quote.
TEST_F(ComposePage, EditsAndRepliesFromThePageAndAFailedReplyComesBack) {
    std::int64_t since = mark();
    page().send_keys(field_, "правь меня\uE007");
    // Takes the message's own event off the stream, so the next call has to return the edit.
    next_from_me(since);
    const json mine = item("правь меня", "m.state === 'sent'");
    ASSERT_FALSE(mine.is_null());

    // Saving an edit that changes nothing invokes nothing.
    page().send_keys(field_, "черновик");
    EXPECT_EQ(composer("C.startEdit(args[0]); return document.getElementById('field').innerText;", json::array({mine})),
              "правь меня");
    // An unchanged save just restores the draft. That nothing was invoked shows later, when the
    // journal holds one edit command for two saves.
    page().click(page().element("#saveBtn"));
    EXPECT_EQ(field_text(), "черновик");
    composer("C.startEdit(args[0]); return null;", json::array({mine}));
    // The typed text joins the end of the old one, giving "правь меня уже".
    page().send_keys(field_, " уже\uE007");
    const json edited = next_from_me(since);
    EXPECT_EQ(edited["content"]["m.new_content"], (json{{"msgtype", "m.text"}, {"body", "правь меня уже"}}));
    EXPECT_EQ(field_text(), "черновик");
    const std::string journal = read_all(live_->data() / "journal" / "journal.log");
    std::size_t edits = 0;
    // Counts occurrences by searching again from one past the last hit until none is left.
    for (std::size_t at = journal.find("команда edit:"); at != std::string::npos; at = journal.find("команда edit:", at + 1))
        ++edits;
    EXPECT_EQ(edits, 1u);
    // Empties the draft, which would otherwise become the start of the next typed message.
    composer("document.getElementById('field').replaceChildren(); return null;");

    // A reply to a message still waiting behind a held one fails, and the reply comes back whole.
    ts::Hold hold({.method = "PUT", .path = "/send/m.room.message/", .body = "держу"});
    page().send_keys(field_, "держу\uE007");
    // The second message must not be typed before the proxy holds the first. Otherwise it could go
    // out on its own, and there would be nothing still waiting to reply to.
    ASSERT_TRUE(hold.wait_caught(1));
    page().send_keys(field_, "за ним\uE007");
    const json queued = item("за ним");
    ASSERT_FALSE(queued.is_null());
    // A message not yet accepted by the server has no event id, and a reply needs one to point at.
    EXPECT_TRUE(queued["event"].is_null());
    // The quote is a piece of text with its offset in the message: in "за ним" the characters з, а
    // and the space take 0 to 2, so "ним" starts at 3.
    composer("C.startReply(args[0], { t: 'ним', at: 3 }); return null;", json::array({queued}));
    EXPECT_EQ(page().run("return document.getElementById('composeText').textContent;"), "Ответ: " + me_.localpart + ": «ним»");
    page().send_keys(field_, "мой ответ\uE007");
    ASSERT_TRUE(live_->has("return document.getElementById('field').innerText === 'мой ответ';", 10000))
        << field_text();
    const json mode = composer("const m = C.mode(); return m && { kind: m.kind, id: m.m.id, quote: m.quote };");
    // The composer is still in reply mode with the same target and quote, so the user can send
    // again without choosing them anew.
    EXPECT_EQ(mode, (json{{"kind", "reply"}, {"id", queued["id"]}, {"quote", {{"t", "ним"}, {"at", 3}}}}));
    EXPECT_EQ(page().run("return document.getElementById('composeBar').hidden;"), false);
    hold.release();
    EXPECT_EQ(next_from_me(since)["content"]["body"], "держу");
    EXPECT_EQ(next_from_me(since)["content"]["body"], "за ним");

    // Sent now, the reply carries its quote.
    const json target = item("за ним", "m.state === 'sent'");
    ASSERT_FALSE(target.is_null());
    // The reply is started again from the sent item, because the copy taken earlier has a null
    // event. The text is still in the field, so Enter alone sends it.
    composer("C.startReply(args[0], { t: 'ним', at: 3 }); return null;", json::array({target}));
    page().send_keys(field_, "\uE007");
    const json reply = next_from_me(since)["content"];
    EXPECT_EQ(reply["body"], "мой ответ");
    // The offset the page calls at is called o in the event, with the value 3 unchanged.
    EXPECT_EQ(reply["ru.dastrin.drelt.quote"], (json{{"t", "ним"}, {"o", 3}}));
    EXPECT_EQ(reply["m.relates_to"]["m.in_reply_to"]["event_id"], target["event"]);
    EXPECT_EQ(page().run("return document.getElementById('composeBar').hidden;"), true);
}

TEST_F(ComposePage, ReactionChipsToggleThroughTheRealCommand) {
    // The condition waits for an event id, which the peer's react command needs.
    const json theirs = item("Привет из телефона", "!!m.event");
    ASSERT_FALSE(theirs.is_null());
    phone_->must({{"cmd", "react"}, {"room", room_}, {"event_id", theirs["event"]}, {"key", "👍"}});
    ASSERT_TRUE(live_->has("return document.querySelectorAll('#feed .chip').length === 1;", 30000));
    std::int64_t since = mark();
    // The chip is looked up again on each use, so a redraw between the clicks does no harm.
    const char* chip = "document.querySelector('#feed .chip').click(); return null;";
    page().run(chip);
    const json mine = next_from_me(since);
    EXPECT_EQ(mine["type"], "m.reaction");
    EXPECT_EQ(mine["content"]["m.relates_to"]["key"], "👍");
    // Waiting for the chip to show our reaction matters for the second click, which toggles from
    // the state on the page. With the phone's reaction and ours on one key the chip is both mine
    // and many.
    ASSERT_TRUE(live_->has("const c = document.querySelector('#feed .chip'); return !!c && c.classList.contains('mine') && "
                           "c.classList.contains('many');",
                           30000));
    page().run(chip);
    EXPECT_EQ(next_from_me(since)["type"], "m.room.redaction");
    // The chip stays, as the phone's reaction is still there, and loses just the mark of ours.
    ASSERT_TRUE(live_->has("const c = document.querySelector('#feed .chip'); return !!c && !c.classList.contains('mine');",
                           30000));
    // The toast may not exist. An empty string stands in for it, so the conversion below still
    // gets a string.
    const json toast = page().run("const t = document.getElementById('toast'); return t ? t.textContent : '';");
    EXPECT_EQ(toast.get<std::string>().find("не подключена"), std::string::npos) << toast;
}

TEST_F(ComposePage, AMessageHiddenHereStaysHiddenAfterARestart) {
    phone_->must({{"cmd", "send_text"}, {"room", room_}, {"body", "спрячь это"}});
    const json hidden = item("спрячь это", "!!m.event");
    ASSERT_FALSE(hidden.is_null());
    json answer = page().run_async(R"JS(
const [m, done] = arguments;
import('./common/journal.js').then((J) => J.invoke('delete', { id: m.id, event: m.event, all: false }))
  .then((v) => done(v), (e) => done({ err: String(e) }));
)JS",
                                   json::array({hidden}));
    // The command answers null on success; a refusal arrives as an object with err.
    EXPECT_TRUE(answer.is_null()) << answer;
    EXPECT_TRUE(live_->has("return ![...document.querySelectorAll('#feed .msgRow')].some((r) => r.textContent.includes('спрячь это'));",
                           10000));
    // Compared byte for byte with a compact JSON array, so the file must hold this one event id
    // and nothing else.
    EXPECT_EQ(read_all(live_->data() / "hide.json"), json::array({hidden["event"]}).dump());

    live_->stop();
    ASSERT_TRUE(live_->start()) << "the page did not come up again";
    // There is no second sign_in: the row can appear only if the session was restored from the
    // data kept by the same LivePage.
    ASSERT_TRUE(live_->shows_row(name_, 60000)) << "the session was not restored";
    ASSERT_TRUE(live_->open_row(name_));
    // Waits for a message known to be in the room first. Without it the check below could pass
    // simply because the feed was still empty.
    ASSERT_FALSE(item("Привет из телефона").is_null());
    EXPECT_FALSE(page().run("return [...document.querySelectorAll('#feed .msgRow')].some((r) => r.textContent.includes('спрячь это'));")
                     .get<bool>());
}

}  // namespace
