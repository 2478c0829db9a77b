// The composing commands against the test homeserver and the peer, through the holding proxy: the exact
// contents the peer gets, the answers and journal lines, and what waits in the send queue behind a message
// the proxy holds back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/compose/compose.hpp"
#include "drelt/core/media/media_library.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "drelt/testsupport/hold.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../live_core.hpp"

namespace drelt::core::chat {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Answer = std::optional<std::string>;  // the error text, or none for null

// Fixture for tests that drive the compose commands on the open chat of core_ and check three
// things: the answer, what the core put into its event feed, and what the peer received. Tests
// call sign_in() or chat_with() first, and the helpers for items and peer events then work on
// whichever room open() last set.
class ComposeLive : public test::LiveCoreTest {
protected:
    ComposeLive() : held_("DRELT_HOMESERVER", ts::held_homeserver()) {}
    // A test that never reached sign_in() has no core and nothing to end. Otherwise the session
    // has to end here, in the body: events_ and events_m_ are declared after core_, so they are
    // destroyed before it, while the core's callback writes to both.
    ~ComposeLive() override {
        if (!core_) return;
        account_.reset();
        end_session(core_);
    }


    void sign_in() {
        me_ = ts::register_user("cmp");
        // The callback and the test body share events_, so both sides take events_m_. Dumping and
        // parsing again turns the ordered payload into plain json, in which two objects compare
        // equal whatever the order of their keys.
        core_ = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            events_.emplace_back(name, json::parse(payload.dump()));
        });
        account_ = sign_in_as(core_, me_);
        ASSERT_TRUE(account_);
    }

    // A group the peer makes with us in it; with `rights` we are as powerful as the peer there.
    std::string group(ts::Peer& peer, bool rights = true) {
        // With rights false the invited user stays at the room's default power, which is too low
        // to change the pinned events. The pin test relies on that for its refused case.
        const std::string room = peer.must({{"cmd", "create_room"},
                                            {"name", ts::unique_name("compose")},
                                            {"invite", {me_.user_id}},
                                            {"preset", rights ? "trusted_private_chat" : "private_chat"}})["room_id"];
        // The join goes straight to the homeserver and not through a core command, so the loop
        // below waits for the core's own room list to catch up. The checks are EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(call_ok(account_, "POST", "/_matrix/client/v3/join/" + matrix::api::encode_segment(room)));
        EXPECT_TRUE(eventually([&] {
            for (const auto& row : core_->state().rooms)
                if (row.id == room) return true;
            return false;
        }));
        return room;
    }

    // Signed in, with the peer signed in as another user and a group of the two open.
    void chat_with(ts::Peer& peer, const std::string& prefix, bool rights = true) {
        sign_in();
        peer_ = peer_login(peer, prefix);
        open(group(peer, rights));
    }

    void open(const std::string& room) {
        // room_ is what items(), pinned_shows() and the peer helpers filter by, so it is set
        // before the chat opens and its first events arrive.
        room_ = room;
        ASSERT_FALSE(run_error(lib::open_chat(core_, room)));
    }

    Answer answer(asio::awaitable<Status> task) { return run_error(std::move(task)); }
    // Starts a command without waiting for it, for tests that must act while it is still running;
    // answer() gives its result only once the command has finished.
    std::future<Answer> start(asio::awaitable<Status> task) {
        // The lambda captures nothing and takes the task as a parameter. Parameters are kept in
        // the coroutine's own frame, while captures would live in the lambda object, which is gone
        // as soon as start() returns.
        auto wrapped = [](asio::awaitable<Status> t) -> asio::awaitable<Answer> {
            auto s = co_await std::move(t);
            co_return s ? std::nullopt : Answer(s.error());
        };
        return asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future);
    }

    // The items of the open chat's newest "timeline" event.
    json items() {
        std::lock_guard lk(events_m_);
        // Searched from the back because a later event replaces the list of an earlier one. The
        // result is a copy, so callers can walk it without the lock; before the first matching
        // event it is an empty array.
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->first == "timeline" && it->second.value("room", "") == room_) return it->second["items"];
        return json::array();
    }
    // The newest item with this body, waiting for it to come; null when it does not.
    json item(const std::string& body, const std::function<bool(const json&)>& also = {}) {
        // Stays null unless a match is found, so callers test is_null() to see that the wait ran
        // out. The extra condition lets a caller wait for a later state of the same message, such
        // as "sent".
        json found;
        eventually([&] {
            for (const auto& m : items())
                if (m.value("body", "") == body && (!also || also(m))) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    // No item with this body, once the feed has caught up.
    bool gone(const std::string& body) {
        // This is also true while the feed has no list for the room yet, so it means something
        // only for a message the test has already seen through item().
        return eventually([&] {
            for (const auto& m : items())
                if (m.value("body", "") == body) return false;
            return true;
        });
    }
    bool pinned_shows(const std::string& event) {
        std::lock_guard lk(events_m_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (it->first != "pins" || it->second.value("room", "") != room_) continue;
            for (const auto& p : it->second["pins"])
                if (p.value("event", "") == event) return true;
            // The newest "pins" event for the room decides alone. If an older one lists the event
            // and the newest does not, the answer is false, as it should be after unpinning.
            return false;
        }
        return false;
    }

    fs::path data() const { return dir_.path() / "drelt"; }
    static std::string journal_file(const char* name) { return test::read_file(test::process_journal_dir() / name); }

    // What the peer gets from us next after `since`: the event, and `since` moved past it.
    json next_from_me(ts::Peer& peer, std::int64_t& since) {
        // Because since moves to the event just returned, a run of calls walks our events in order
        // without skipping. An event that should not have been sent turns up in place of the
        // expected one and fails that comparison, which is how the tests show that something was
        // not sent.
        auto got = peer.must({{"cmd", "wait_event"}, {"room", room_}, {"sender", me_.user_id}, {"since", since}});
        since = got["seq"].get<std::int64_t>();
        return got["event"];
    }
    // The peer's current position. Taken before the commands under test, it keeps earlier events
    // of ours, such as the join, out of next_from_me().
    static std::int64_t mark(ts::Peer& peer) { return peer.must({{"cmd", "mark"}})["seq"].get<std::int64_t>(); }

    // The peer's message as our open chat shows it.
    json from_peer(ts::Peer& peer, const std::string& body) {
        peer.must({{"cmd", "send_text"}, {"room", room_}, {"body", body}});
        return item(body, [](const json& m) { return !m["event"].is_null(); });
    }
    // An own message once it is on the server.
    json sent(const std::string& body) {
        // A null answer from send means that the message was accepted into the queue, not that it
        // was delivered. The wait for "sent" is what makes the event id available for redactions.
        EXPECT_FALSE(answer(send(core_, body, std::nullopt)));
        return item(body, [](const json& m) { return m["state"] == "sent"; });
    }

    // Declared first, so the variable is set before any core exists and stays set until the other
    // members have been destroyed.
    test::ScopedEnv held_;
    ts::Account me_, peer_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<MatrixAccount> account_;
    std::string room_;
    std::mutex events_m_;
    std::vector<std::pair<std::string, json>> events_;
};

TEST_F(ComposeLive, WithoutAnOpenChatEveryCommandSaysSoAndNothingIsJournalled) {
    sign_in();
    // send words this error differently from the other commands: lower case and no full stop. The
    // exact text is checked, so the two spellings must not be merged without changing this test.
    EXPECT_EQ(answer(send(core_, "hi", std::nullopt)), "чат не открыт");
    EXPECT_EQ(answer(reply(core_, "i", "hi", std::nullopt, "q", 0)), "Чат не открыт.");
    EXPECT_EQ(answer(edit(core_, "i", "hi", std::nullopt)), "Чат не открыт.");
    EXPECT_EQ(answer(react(core_, "i", "👍")), "Чат не открыт.");
    EXPECT_EQ(answer(remove(core_, "i", "$e", false)), "Чат не открыт.");
    EXPECT_EQ(answer(remove(core_, "i", std::nullopt, true)), "Чат не открыт.");
    EXPECT_EQ(answer(pin(core_, "$e", true)), "Чат не открыт.");
    // Removing with false as the last argument is the case that writes the hide file. Its absence
    // shows that the check for an open chat comes before any write.
    EXPECT_FALSE(fs::exists(data() / "hide.json"));
    for (const char* word : {"отправка не удалась", "ответ:", "правка:", "реакция:", "удаление", "закрепление:"})
        EXPECT_EQ(journal_file("journal.log").find(word), std::string::npos) << word;
}

TEST_F(ComposeLive, SendPutsExactBodiesIntoTheRoomAndNothingForBlanks) {
    ts::Peer phone("compose-send");
    chat_with(phone, "cmpsend");
    std::int64_t since = mark(phone);
    struct Case {
        std::string text;
        std::optional<std::string> html;
        json content;  // what the peer gets; null: nothing
    };
    // Without HTML the text is trimmed, so "  hi\n" goes out as "hi"; with HTML the body keeps its
    // spaces, so " hi " stays " hi ". Text made only of a no-break space and an em space counts as
    // blank, even when HTML comes with it.
    const std::vector<Case> cases = {
        {"  hi\n", std::nullopt, {{"msgtype", "m.text"}, {"body", "hi"}}},
        {"\u00a0\u2003", "<b></b>", nullptr},
        {" hi ", "<b>hi</b>",
         {{"msgtype", "m.text"}, {"body", " hi "}, {"format", "org.matrix.custom.html"}, {"formatted_body", "<b>hi</b>"}}},
        {" \n\t", std::nullopt, nullptr},
        {"после", std::nullopt, {{"msgtype", "m.text"}, {"body", "после"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A blank text is not an error: it answers null like a sent one. Had it been sent after
        // all, the next non-blank case would receive it and fail.
        EXPECT_EQ(answer(send(core_, c.text, c.html)), std::nullopt);
        if (c.content.is_null()) continue;
        EXPECT_EQ(next_from_me(phone, since)["content"], c.content);
    }
    // Blank texts added no item: counted once the last text's item has reached the feed, as a blank's
    // would have before it.
    ASSERT_FALSE(item("после").is_null());
    std::size_t own = 0;
    for (const auto& m : items()) own += m["own"].get<bool>();
    // Three of the five cases have content: "hi", " hi " and "после".
    EXPECT_EQ(own, 3u);
}

TEST_F(ComposeLive, WhatWaitsBehindAHeldMessageIsRepliedToEditedReactedToAndCancelledInTheQueue) {
    ts::Peer phone("compose-held");
    chat_with(phone, "cmpheld");
    std::int64_t since = mark(phone);
    // The filter matches the text of the first message, so that one request is caught. B and C are
    // then stuck behind it, since the queue sends in order.
    ts::Hold hold({.method = "PUT", .path = "/send/m.room.message/", .body = "A-held"});
    ASSERT_FALSE(answer(send(core_, "A-held", std::nullopt)));
    // Without this wait B could be queued before A's request is under way, and the test would not
    // be sure which message is blocking the queue.
    ASSERT_TRUE(hold.wait_caught(1));
    ASSERT_FALSE(answer(send(core_, "B-queued", std::nullopt)));
    ASSERT_FALSE(answer(send(core_, "C-queued", std::nullopt)));
    const json b = item("B-queued");
    const json c = item("C-queued");
    ASSERT_FALSE(b.is_null());
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(b["state"], "sending");
    EXPECT_TRUE(b["event"].is_null());

    // A reply has to name the event it answers, and B has no event id yet. The user gets the short
    // text, while the reason goes to errors.log.
    EXPECT_EQ(answer(reply(core_, b["id"], "re", std::nullopt, std::nullopt, std::nullopt)), "Не отправилось");
    EXPECT_NE(journal_file("errors.log").find("ответ: Сообщение ещё отправляется."), std::string::npos);
    // B keeps its item id through the edit, which is why b["id"], read before it, still works for
    // the reactions below.
    EXPECT_FALSE(answer(edit(core_, b["id"], "B-edited", std::nullopt)));
    EXPECT_FALSE(item("B-edited").is_null());
    EXPECT_FALSE(answer(react(core_, b["id"], "👍")));
    EXPECT_FALSE(item("B-edited", [](const json& m) { return m.contains("reacts"); }).is_null());
    // The same key a second time takes the reaction back. The item then has no "reacts" field at
    // all, rather than an empty list.
    EXPECT_FALSE(answer(react(core_, b["id"], "👍")));
    EXPECT_FALSE(item("B-edited", [](const json& m) { return !m.contains("reacts"); }).is_null());
    // With no event id there is nothing to hide or redact, so removing C cancels it in the queue,
    // even though the last argument is false.
    EXPECT_FALSE(answer(remove(core_, c["id"], std::nullopt, false)));
    EXPECT_TRUE(gone("C-queued"));
    // D is sent last as a marker: if C, an edit or a reaction had gone out, the peer would get it
    // before D.
    ASSERT_FALSE(answer(send(core_, "D-after", std::nullopt)));
    hold.release();

    // A, then B alone with its new text, then D: no edit event, no reaction, no C.
    EXPECT_EQ(next_from_me(phone, since)["content"]["body"], "A-held");
    const json got_b = next_from_me(phone, since);
    EXPECT_EQ(got_b["type"], "m.room.message");
    // The whole content is compared, so B must arrive as an ordinary message with the new text,
    // without m.new_content or a relation.
    EXPECT_EQ(got_b["content"], (json{{"msgtype", "m.text"}, {"body", "B-edited"}}));
    EXPECT_EQ(next_from_me(phone, since)["content"]["body"], "D-after");
}

TEST_F(ComposeLive, RepliesWithAndWithoutAQuoteAndTheirEdits) {
    ts::Peer phone("compose-reply");
    chat_with(phone, "cmprep");
    const json source = from_peer(phone, "исходное сообщение, в нём фраза");
    ASSERT_FALSE(source.is_null());
    std::int64_t since = mark(phone);

    // A quote of nothing but spaces counts as no quote, and its offset of 5 is dropped with it.
    // The content therefore has no quote field and the journal no line about one.
    EXPECT_FALSE(answer(reply(core_, source["id"], "plain-reply", std::nullopt, "  ", 5)));
    const json plain = next_from_me(phone, since)["content"];
    EXPECT_EQ(plain["body"], "plain-reply");
    EXPECT_EQ(plain["m.relates_to"], (json{{"m.in_reply_to", {{"event_id", source["event"]}}}}));
    EXPECT_EQ(plain["m.mentions"], (json{{"user_ids", {peer_.user_id}}}));
    EXPECT_FALSE(plain.contains("ru.dastrin.drelt.quote"));
    EXPECT_EQ(journal_file("journal.log").find("ответ с цитатой"), std::string::npos);

    {
        // Held at the proxy, the reply is a local echo that already shows its quote.
        ts::Hold hold({.method = "PUT", .body = "quoted-reply"});
        EXPECT_FALSE(answer(reply(core_, source["id"], "quoted-reply", "<i>quoted-reply</i>", "фраза", std::nullopt)));
        ASSERT_TRUE(hold.wait_caught(1));
        const json echo = item("quoted-reply");
        ASSERT_FALSE(echo.is_null());
        EXPECT_TRUE(echo["event"].is_null());
        EXPECT_EQ(echo["reply"]["quote"], "фраза");
        // A quote given without an offset is stored with offset 0, in the local echo as well as in
        // the event sent.
        EXPECT_EQ(echo["reply"]["at"], 0);
    }
    const json quoted = next_from_me(phone, since)["content"];
    EXPECT_EQ(quoted["ru.dastrin.drelt.quote"], (json{{"t", "фраза"}, {"o", 0}}));
    EXPECT_EQ(quoted["formatted_body"], "<i>quoted-reply</i>");
    EXPECT_EQ(quoted["m.relates_to"]["m.in_reply_to"]["event_id"], source["event"]);
    EXPECT_NE(journal_file("journal.log").find("ответ с цитатой ушёл, цитата 5 знаков"), std::string::npos);

    // Code points, not UTF-16 units or bytes.
    EXPECT_FALSE(answer(reply(core_, source["id"], "seven", std::nullopt, "ёж 😀 ок", 3)));
    EXPECT_EQ(next_from_me(phone, since)["content"]["ru.dastrin.drelt.quote"], (json{{"t", "ёж 😀 ок"}, {"o", 3}}));
    EXPECT_NE(journal_file("journal.log").find("ответ с цитатой ушёл, цитата 7 знаков"), std::string::npos);

    // The edit of a sent reply replaces its text only.
    const json mine = item("quoted-reply", [](const json& m) { return m["state"] == "sent"; });
    ASSERT_FALSE(mine.is_null());
    EXPECT_FALSE(answer(edit(core_, mine["id"], "edited-reply", "<b>edited-reply</b>")));
    const json edit_event = next_from_me(phone, since);
    EXPECT_EQ(edit_event["type"], "m.room.message");
    const json raw = edit_event["content"];
    EXPECT_EQ(raw["m.relates_to"], (json{{"rel_type", "m.replace"}, {"event_id", mine["event"]}}));
    // Exact equality shows that neither the reply relation nor the quote is repeated in the new
    // content.
    EXPECT_EQ(raw["m.new_content"], (json{{"msgtype", "m.text"},
                                          {"body", "edited-reply"},
                                          {"format", "org.matrix.custom.html"},
                                          {"formatted_body", "<b>edited-reply</b>"}}));
    EXPECT_FALSE(item("edited-reply", [](const json& m) { return m["edited"] == true; }).is_null());

    EXPECT_EQ(answer(reply(core_, "no-such-item", "x", std::nullopt, std::nullopt, std::nullopt)), "Не отправилось");
    EXPECT_NE(journal_file("errors.log").find("ответ: Сообщения уже нет."), std::string::npos);
    EXPECT_EQ(answer(edit(core_, "no-such-item", "x", std::nullopt)), "Правка не ушла");
    EXPECT_NE(journal_file("errors.log").find("правка: Сообщения уже нет."), std::string::npos);
    // Blank replies send nothing, with or without a quote.
    EXPECT_EQ(answer(reply(core_, source["id"], " \n", std::nullopt, "фраза", 0)), std::nullopt);
}

TEST_F(ComposeLive, ACaptionEditKeepsThePictureAndABlankOneTakesTheCaptionAway) {
    ts::Peer phone("compose-caption");
    chat_with(phone, "cmpcap");
    std::int64_t since = mark(phone);
    // The smallest PNG: one transparent pixel.
    const unsigned char dot[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0x7a, 0x5e,
        0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // A picture and a file: an edited caption keeps the media, its type and its name.
    const struct {
        const char* msgtype;
        std::string name, mime, bytes, caption;
        std::uint32_t side;
    } cases[] = {
        {"m.image", "dot.png", "image/png", std::string(reinterpret_cast<const char*>(dot), sizeof dot),
         "подпись", 1},
        {"m.file", "doc.pdf", "application/pdf", "%PDF-1.4 caption\n", "к файлу", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msgtype);
        const fs::path file = dir_.path() / c.name;
        test::write_file(file, c.bytes);
        // The attachment is queued on the timeline directly, since the test is about editing its
        // caption. As in start(), the coroutine lambda has no captures and takes its arguments by
        // value, so they outlive the call.
        auto queue = [](std::shared_ptr<Core> core, fs::path f, std::string mime, std::uint32_t side,
                        std::string name, std::string caption) -> asio::awaitable<Status> {
            auto open = co_await core->open_room();
            if (!open) co_return fail(open.error());
            matrix::send_queue::Attachment a{f, mime, side, side, name};
            auto q = (*open)->timeline->send_attachments({a}, {caption, std::nullopt});
            if (!q) co_return fail(q.error().message);
            co_return Status{};
        };
        ASSERT_FALSE(answer(queue(core_, file, c.mime, c.side, c.name, c.caption)));
        const json media = next_from_me(phone, since)["content"];
        ASSERT_EQ(media["msgtype"], c.msgtype);
        // With a caption, body holds the caption and the file's name moves to filename. The two
        // edits below depend on this split.
        EXPECT_EQ(media["body"], c.caption);
        const json shown = item(c.caption, [](const json& m) { return m["state"] == "sent"; });
        ASSERT_FALSE(shown.is_null());

        EXPECT_FALSE(answer(edit(core_, shown["id"], "новая", "<b>новая</b>")));
        const json recaptioned = next_from_me(phone, since)["content"]["m.new_content"];
        EXPECT_EQ(recaptioned["msgtype"], c.msgtype);
        EXPECT_EQ(recaptioned["body"], "новая");
        EXPECT_EQ(recaptioned["formatted_body"], "<b>новая</b>");
        EXPECT_EQ(recaptioned["filename"], c.name);
        // A key missing on both sides reads as null twice and compares equal, so one loop serves
        // media described by "url" or by "file".
        for (const char* key : {"url", "file", "info"})
            EXPECT_EQ(recaptioned.value(key, json()), media.value(key, json())) << key;

        EXPECT_FALSE(answer(edit(core_, shown["id"], " ", "<b> </b>")));
        const json replaced = next_from_me(phone, since);
        // The expected content is built from the first upload, not from the first edit, so the
        // "<b>новая</b>" formatting must be gone too. For the picture, body goes from "подпись" to
        // "dot.png" and filename disappears.
        json want = media;
        want["body"] = c.name;
        want.erase("filename");
        EXPECT_EQ(replaced["content"]["m.new_content"], want);
        EXPECT_EQ(replaced["content"]["m.relates_to"]["rel_type"], "m.replace");
    }
}

TEST_F(ComposeLive, ReactionsToggleAndAGoneIdIsAnsweredItself) {
    ts::Peer phone("compose-react");
    chat_with(phone, "cmpreact");
    const json m = from_peer(phone, "реагируй");
    ASSERT_FALSE(m.is_null());
    std::int64_t since = mark(phone);
    EXPECT_FALSE(answer(react(core_, m["id"], "🔥")));
    const json reaction = next_from_me(phone, since);
    EXPECT_EQ(reaction["type"], "m.reaction");
    EXPECT_EQ(reaction["content"]["m.relates_to"],
              (json{{"rel_type", "m.annotation"}, {"event_id", m["event"]}, {"key", "🔥"}}));
    // Once the reaction is on the server, taking it back is its redaction.
    auto on_server = [](std::shared_ptr<Core> c, std::string id) -> asio::awaitable<bool> {
        auto open = co_await c->open_room();
        if (!open) co_return false;
        auto item = (*open)->timeline->item(id);
        if (!item) co_return false;
        for (const auto& g : item->reactions)
            for (const auto& s : g.senders)
                if (s.event_id) co_return true;
        co_return false;
    };
    // The local item shows the reaction before the server has it. Toggled back that early, it
    // could simply be dropped from the queue and no redaction would reach the peer, so the test
    // waits for the sender's event id.
    ASSERT_TRUE(eventually([&] { return run(on_server(core_, m["id"])); }));
    EXPECT_FALSE(answer(react(core_, m["id"], "🔥")));
    const json redaction = next_from_me(phone, since);
    EXPECT_EQ(redaction["type"], "m.room.redaction");
    EXPECT_FALSE(item("реагируй", [](const json& x) { return !x.contains("reacts"); }).is_null());

    // react answers with the reason itself, where reply, edit and remove answer with a general
    // text and leave the reason to errors.log.
    EXPECT_EQ(answer(react(core_, "no-such-item", "🔥")), "Сообщения уже нет.");
    EXPECT_NE(journal_file("errors.log").find("реакция: Сообщения уже нет."), std::string::npos);
}

TEST_F(ComposeLive, DeletingHidesHereKeepingTheNewest5000OrRedactsForEveryone) {
    json old = json::array();
    // The hide file starts exactly full, with "$old-0" as the oldest entry, so that one more
    // hidden message must push something out.
    for (int i = 0; i < 5000; ++i) old.push_back("$old-" + std::to_string(i));
    fs::create_directories(data());
    test::write_file(data() / "hide.json", old.dump());
    sign_in();
    ts::Peer phone("compose-delete");
    peer_login(phone, "cmpdel");
    const std::string room = group(phone);
    open(room);
    const json theirs = from_peer(phone, "скрыть у себя");
    ASSERT_FALSE(theirs.is_null());
    EXPECT_FALSE(answer(remove(core_, theirs["id"], theirs["event"].get<std::string>(), false)));
    EXPECT_TRUE(gone("скрыть у себя"));
    const json file = json::parse(test::read_file(data() / "hide.json"));
    // The new id is added at the end and the oldest is dropped from the front: 5000 + 1 - 1 =
    // 5000, the first entry is now "$old-1" and the last is the message just hidden.
    ASSERT_EQ(file.size(), 5000u);
    EXPECT_EQ(file.front(), "$old-1");
    EXPECT_EQ(file.back(), theirs["event"]);

    const json mine = sent("удалить у всех");
    ASSERT_FALSE(mine.is_null());
    std::int64_t since = mark(phone);
    EXPECT_FALSE(answer(remove(core_, mine["id"], mine["event"].get<std::string>(), true)));
    const json redaction = next_from_me(phone, since);
    EXPECT_EQ(redaction["type"], "m.room.redaction");
    EXPECT_EQ(answer(remove(core_, "no-such-item", std::nullopt, true)), "Не удалилось");
    EXPECT_NE(journal_file("errors.log").find("удаление: Сообщения уже нет."), std::string::npos);

    // Opened again, the chat still leaves it out.
    ASSERT_FALSE(from_peer(phone, "видно").is_null());
    run(lib::close_chat(core_));
    {
        std::lock_guard lk(events_m_);
        events_.clear();
    }
    open(room);
    ASSERT_FALSE(item("видно").is_null());
    for (const auto& m : items()) EXPECT_NE(m["event"], theirs["event"]);
}

TEST_F(ComposeLive, AHideFileHoldingAnObjectReadsAsEmptyAndIsReplaced) {
    fs::create_directories(data());
    test::write_file(data() / "hide.json", R"({"$x":true})");
    ts::Peer phone("compose-hidefile");
    chat_with(phone, "cmphide");
    const json theirs = from_peer(phone, "скрыть");
    ASSERT_FALSE(theirs.is_null());
    EXPECT_FALSE(answer(remove(core_, theirs["id"], theirs["event"].get<std::string>(), false)));
    // The text is compared as a whole: the file must now be a plain array with this one id, and
    // nothing of the old object may remain.
    EXPECT_EQ(test::read_file(data() / "hide.json"), json::array({theirs["event"]}).dump());
    EXPECT_FALSE(fs::exists(data() / "hide.json.tmp"));
}

TEST_F(ComposeLive, PinningTwiceChangesOnceAndWithoutTheRightNothing) {
    ts::Peer phone("compose-pin");
    chat_with(phone, "cmppin");
    const json m = from_peer(phone, "закрепи меня");
    ASSERT_FALSE(m.is_null());
    const std::string event = m["event"];
    EXPECT_FALSE(answer(pin(core_, event, true)));
    EXPECT_NE(journal_file("journal.log").find("закрепление: закрепить — сделано"), std::string::npos);
    phone.must({{"cmd", "wait_event"}, {"room", room_}, {"type", "m.room.pinned_events"}, {"content", {{"pinned", {event}}}}});
    // The second pin is reported as "без перемен" only if the core already knows of the first, so
    // the test waits for its own feed as well as for the peer.
    ASSERT_TRUE(eventually([&] { return pinned_shows(event); }));
    EXPECT_FALSE(answer(pin(core_, event, true)));
    EXPECT_NE(journal_file("journal.log").find("закрепление: закрепить — без перемен"), std::string::npos);
    EXPECT_FALSE(answer(pin(core_, event, false)));
    EXPECT_NE(journal_file("journal.log").find("закрепление: открепить — сделано"), std::string::npos);
    // A malformed id and a missing right get the same answer; the difference is not visible to the
    // user.
    EXPECT_EQ(answer(pin(core_, "not an event id", true)), "Не получилось — нет прав или нет соединения");

    // A second group, made without rights, replaces the first as the open chat. The peer's message
    // there is a valid target, so the refusal comes from the power level and not from the id.
    run(lib::close_chat(core_));
    open(group(phone, false));
    const json other = from_peer(phone, "не закрепишь");
    ASSERT_FALSE(other.is_null());
    EXPECT_EQ(answer(pin(core_, other["event"], true)), "Не получилось — нет прав или нет соединения");
    EXPECT_NE(journal_file("errors.log").find("закрепление: "), std::string::npos);
}

TEST_F(ComposeLive, ClosingTheChatWaitsForAPinTheProxyHolds) {
    ts::Peer phone("compose-close");
    chat_with(phone, "cmpclose");
    const json m = from_peer(phone, "держи");
    ASSERT_FALSE(m.is_null());
    ts::Hold hold({.method = "PUT", .path = "/state/m.room.pinned_events"});
    // start() and not answer(): the pin cannot finish while the proxy holds its request, and the
    // test still has to begin closing the chat and release the hold.
    auto pinning = start(pin(core_, m["event"], true));
    ASSERT_TRUE(hold.wait_caught(1));
    auto closing = asio::co_spawn(io_, lib::close_chat(core_), asio::use_future);
    // The timeout is the expected result: half a second later the close is still waiting for the
    // pin.
    EXPECT_EQ(closing.wait_for(500ms), std::future_status::timeout) << "the chat was closed under the pin";
    hold.release();
    // Waiting with a limit before get() turns a pin that never finishes into a failed test instead
    // of a hang.
    ASSERT_EQ(pinning.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pinning.get(), std::nullopt);
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
    // The close really took effect once the pin was done: the next command finds no open chat.
    EXPECT_EQ(answer(send(core_, "after", std::nullopt)), "чат не открыт");
}

}  // namespace
}  // namespace drelt::core::chat
