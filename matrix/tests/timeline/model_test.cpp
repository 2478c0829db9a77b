// Event sequences in, items out. The table checks what a reader sees; the tests below it check ids,
// echoes, receipts and the change batches a subscriber applies.
#include "drelt/matrix/timeline/model.hpp"

#include <gtest/gtest.h>

#include "events.hpp"

namespace drelt::matrix::timeline {
namespace {

using namespace test;

// These must stay above sequence_cases: the table copies them during static initialisation, which
// runs in order of definition within one file.
const std::string me = "@me:hs";
const std::string alice = "@alice:hs";
const std::string bob = "@bob:hs";

// Gives the body for a message and a fixed marker for the other kinds, so that a change of kind
// shows up as a change of text in the expected lines.
std::string kind_text(const EventItem& e) {
    switch (e.kind) {
        case ContentKind::message:
            return e.content.value("body", "");
        case ContentKind::redacted:
            return "<redacted>";
        case ContentKind::unable_to_decrypt:
            return "<utd>";
        case ContentKind::membership:
            return "<membership>";
        case ContentKind::state:
            return "<state>";
        default:
            return "<other>";
    }
}

// One line per event item: "sender: body*" with reactions "{key: users}" and a reply "^id(sender: body)".
std::string describe(const EventItem& e) {
    std::string out = e.sender + ": " + kind_text(e) + (e.edited ? "*" : "");
    for (const auto& group : e.reactions) {
        out += " {" + group.key + ":";
        for (const auto& s : group.senders) out += " " + s.user_id;
        out += "}";
    }
    if (e.reply) {
        out += " ^" + e.reply->event_id;
        // A reply whose target isn't loaded prints only the id, "^$0"; once the target is known,
        // its sender and body follow in brackets.
        if (e.reply->event)
            out += "(" + e.reply->event->sender + ": " + e.reply->event->content.value("body", "") + ")";
    }
    return out;
}

// Day dividers, the read marker and other items without an event are skipped, so expected lists
// name events alone.
std::vector<std::string> describe(const std::vector<TimelineItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        if (const EventItem* e = item.event()) out.push_back(describe(*e));
    return out;
}

// Applies every batch the model answers, as a subscriber would, and checks it keeps up.
class Feed {
public:
    explicit Feed(TimelineOptions options = {me}) : model(std::move(options)) {}
    // Every batch that changes the model has to pass through here, in order. A batch left out
    // leaves the copy behind, and the next comparison fails or the indices no longer fit. Whole
    // items are compared, ids and all, not just their described text.
    void check(const ChangeBatch& batch) {
        apply_changes(copy, batch);
        ASSERT_EQ(copy, model.items());
    }
    void push(std::vector<json> events) { check(model.push_back_events(events)); }

    TimelineModel model;
    // Starts empty and is changed by batches alone, never copied from the model, so a change the
    // model forgets to report shows up as a difference.
    std::vector<TimelineItem> copy;
};

// The expected lines use the format of describe(); an empty list means the events produce no event
// item at all.
struct SequenceCase {
    const char* name;
    std::vector<json> events;
    std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw contents of the struct.
void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class EventSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(EventSequences, GiveTheseItems) {
    Feed feed;
    // One batch per event makes the model pass through each intermediate state, with check()
    // comparing the copy after every step. The single-batch run below has to reach the same end
    // without those steps.
    for (const json& e : GetParam().events) feed.push({e});
    EXPECT_EQ(describe(feed.model.items()), GetParam().expected);

    // The same events in one batch give the same items.
    TimelineModel once({me});
    once.push_back_events(GetParam().events);
    EXPECT_EQ(describe(once.items()), GetParam().expected);
}

// Events are listed in order of arrival, which need not be the order of their timestamps. In
// two_edits_latest_by_time the edit from 3000 arrives before the one from 2000 and still wins;
// with both at 2000, "$b" beats "$a" by its id. In redacted_latest_edit_reverts the edit from 2100
// is gone, so the one from 2000 shows, and the item still counts as edited.
const SequenceCase sequence_cases[] = {
    {"plain", {text("$1", alice, "hi")}, {"@alice:hs: hi"}},
    {"edit", {text("$1", alice, "hi"), edit("$2", alice, "$1", "hello")}, {"@alice:hs: hello*"}},
    {"edit_before_original", {edit("$2", alice, "$1", "hello")}, {}},
    {"two_edits_latest_by_time",
     {text("$1", alice, "a"), edit("$3", alice, "$1", "new", 3000), edit("$2", alice, "$1", "old", 2000)},
     {"@alice:hs: new*"}},
    {"same_time_edits_larger_id_wins",
     {text("$1", alice, "a"), edit("$b", alice, "$1", "b", 2000), edit("$a", alice, "$1", "a2", 2000)},
     {"@alice:hs: b*"}},
    {"edit_of_an_edit_is_ignored",
     {text("$1", alice, "a"), edit("$2", alice, "$1", "b"), edit("$3", alice, "$2", "c", 2500)},
     {"@alice:hs: b*"}},
    {"edit_by_someone_else_is_ignored",
     {text("$1", alice, "a"), edit("$2", bob, "$1", "b")},
     {"@alice:hs: a"}},
    {"edit_without_new_content_is_ignored",
     {text("$1", alice, "a"), event("$2", alice, "m.room.message",
                                    {{"msgtype", "m.text"},
                                     {"body", "* b"},
                                     {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$1"}}}},
                                    2000)},
     {"@alice:hs: a"}},
    {"redacted_latest_edit_reverts",
     {text("$1", alice, "a"), edit("$2", alice, "$1", "b", 2000), edit("$3", alice, "$1", "c", 2100),
      redaction("$4", alice, "$3")},
     {"@alice:hs: b*"}},
    {"reactions_by_key_senders_in_order",
     {text("$1", alice, "a"), reaction("$2", bob, "$1", "+1"), reaction("$3", me, "$1", "+1"),
      reaction("$4", alice, "$1", "ok")},
     {"@alice:hs: a {+1: @bob:hs @me:hs} {ok: @alice:hs}"}},
    {"reaction_added_then_removed",
     {text("$1", alice, "a"), reaction("$2", bob, "$1", "+1"), redaction("$3", bob, "$2")},
     {"@alice:hs: a"}},
    {"same_reaction_twice_counts_once",
     {text("$1", alice, "a"), reaction("$2", bob, "$1", "+1"), reaction("$3", bob, "$1", "+1")},
     {"@alice:hs: a {+1: @bob:hs}"}},
    {"reaction_before_its_target",
     {reaction("$2", bob, "$1", "+1"), text("$1", alice, "a")},
     {"@alice:hs: a {+1: @bob:hs}"}},
    {"redaction_clears_content_edits_and_reactions",
     {text("$1", alice, "a"), edit("$2", alice, "$1", "b"), reaction("$3", bob, "$1", "+1"),
      redaction("$4", alice, "$1")},
     {"@alice:hs: <redacted>"}},
    {"arrived_redacted",
     {[] {
         // The content is empty from the start and no redaction event follows:
         // unsigned.redacted_because alone tells the model what happened.
         json e = event("$1", alice, "m.room.message", json::object(), 1000);
         e["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
         return e;
     }()},
     {"@alice:hs: <redacted>"}},
    {"reply_to_loaded_event_shows_its_edit",
     {text("$1", alice, "question"), edit("$2", alice, "$1", "question!"), reply("$3", bob, "$1", "answer")},
     {"@alice:hs: question!*", "@bob:hs: answer ^$1(@alice:hs: question!)"}},
    {"reply_to_unloaded_event", {reply("$3", bob, "$0", "answer")}, {"@bob:hs: answer ^$0"}},
    {"undecryptable", {encrypted("$1", alice)}, {"@alice:hs: <utd>"}},
    {"undecryptable_edit_is_no_item",
     {text("$1", alice, "a"), encrypted("$2", alice, 2000, {{"rel_type", "m.replace"}, {"event_id", "$1"}})},
     {"@alice:hs: a"}},
    {"membership_and_state",
     {member("$0", alice, "join"), event("$s", alice, "m.room.topic", {{"topic", "t"}}, 600)},
     {"@alice:hs: <membership>", "@alice:hs: <other>"}},
    {"unknown_msgtype_dropped_by_default",
     {event("$1", alice, "m.room.message", {{"msgtype", "dm.diviridu.gallery"}, {"body", ""}}, 1000)},
     {}},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EventSequences, ::testing::ValuesIn(sequence_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimelineModel, StateEventWithStateKeyIsState) {
    json topic = event("$s", alice, "m.room.topic", {{"topic", "t"}}, 600);
    // This key is the only difference from the topic event in the table, which is described as
    // "<other>" without it.
    topic["state_key"] = "";
    TimelineModel model({me});
    model.push_back_events(std::vector{topic});
    EXPECT_EQ(describe(model.items()), std::vector<std::string>{"@alice:hs: <state>"});
}

TEST(TimelineModel, CustomFilterLetsAGalleryThrough) {
    TimelineOptions options{me};
    // A custom filter takes the place of the default one, so it calls default_event_filter itself
    // to keep the ordinary events. The default alone drops the gallery, as the last case of the
    // table shows.
    options.filter = [](const json& e) {
        return (e["content"].value("msgtype", "") == "dm.diviridu.gallery") || default_event_filter(e);
    };
    Feed feed(options);
    feed.push(
        {event("$1", alice, "m.room.message", {{"msgtype", "dm.diviridu.gallery"}, {"body", "g"}}, 1000),
         edit("$2", alice, "$1", "g2")});
    ASSERT_EQ(describe(feed.model.items()), std::vector<std::string>{"@alice:hs: g2*"});
    EXPECT_EQ(feed.model.items().back().event()->msgtype, "m.text");  // the edit's new content
}

TEST(TimelineModel, DecryptedEventKeepsItsItemId) {
    Feed feed;
    feed.push({encrypted("$1", alice)});
    // Copied before the replacement, since the item in the model is about to change and the point
    // is that its id does not.
    const std::string id = feed.model.items().back().id;
    ASSERT_EQ(feed.model.undecryptable_event_ids(), std::vector<std::string>{"$1"});

    feed.check(feed.model.replace_event("$1", text("$1", alice, "secret")));
    EXPECT_EQ(feed.model.items().back().id, id);
    EXPECT_EQ(describe(feed.model.items()), std::vector<std::string>{"@alice:hs: secret"});
    EXPECT_TRUE(feed.model.undecryptable_event_ids().empty());
    // The stored source JSON has to follow the decryption too; the encrypted event did not contain
    // this word.
    EXPECT_NE(feed.model.items().back().event()->json_text->find("secret"), std::string::npos);
}

TEST(TimelineModel, DecryptedEditKeepsTheClearTextRelation) {
    Feed feed;
    feed.push({text("$1", alice, "a"),
               encrypted("$2", alice, 2000, {{"rel_type", "m.replace"}, {"event_id", "$1"}})});
    json decrypted = edit("$2", alice, "$1", "b");
    // Encrypted events carry their relation beside the ciphertext. The model has to keep it from
    // the event it already holds, or the decrypted edit would look like a new message.
    decrypted["content"].erase("m.relates_to");  // the payload carries no relation
    feed.check(feed.model.replace_event("$2", decrypted));
    EXPECT_EQ(describe(feed.model.items()), std::vector<std::string>{"@alice:hs: b*"});
    // The quotes matter: the fallback body is "* b", so a quoted "b" can only come from the new
    // content.
    EXPECT_NE(feed.model.items().back().event()->latest_edit_json->find("\"b\""), std::string::npos);
}

TEST(TimelineModel, LocalEchoBecomesItsRemoteEchoUnderOneId) {
    Feed feed;
    feed.push({text("$0", alice, "before")});
    feed.check(
        feed.model.add_local_echo({"t1", "m.room.message", {{"msgtype", "m.text"}, {"body", "mine"}}, 9000}));
    // A copy, because the calls below change the item in the model while its first id is still
    // needed for comparison.
    const TimelineItem echo = feed.model.items().back();
    ASSERT_TRUE(echo.event()->is_local_echo());
    EXPECT_EQ(echo.event()->send_state->kind, SendState::Kind::not_sent);
    EXPECT_TRUE(echo.event()->is_own);
    EXPECT_FALSE(echo.event()->can_reply);

    // The send answer brings the event id, and with it the item can be replied to. The event
    // itself has not come back through sync yet.
    feed.check(feed.model.set_send_state("t1", {.kind = SendState::Kind::sent, .event_id = "$9"}));
    EXPECT_EQ(feed.model.items().back().id, echo.id);
    EXPECT_EQ(feed.model.items().back().event()->event_id, "$9");
    EXPECT_TRUE(feed.model.items().back().event()->can_reply);

    json remote = text("$9", me, "mine", 9100);
    // The transaction id ties this event to the echo.
    remote["unsigned"] = {{"transaction_id", "t1"}};
    auto batch = feed.model.push_back_events(std::vector{remote});
    feed.check(batch);
    // A merge has to be a single set. A remove and an insert would give the same text, but the
    // subscriber would lose the row and its id.
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].op, ItemChange::Op::set);
    const EventItem& item = *feed.model.items().back().event();
    EXPECT_EQ(feed.model.items().back().id, echo.id);
    EXPECT_FALSE(item.is_local_echo());
    EXPECT_EQ(item.txn_id, "t1");
    EXPECT_TRUE(item.json_text.has_value());
}

TEST(TimelineModel, RemoteEchoBeforeTheSendAnswerStillMerges) {
    Feed feed;
    feed.check(
        feed.model.add_local_echo({"t1", "m.room.message", {{"msgtype", "m.text"}, {"body", "x"}}, 10}));
    const std::string id = feed.model.items().back().id;
    // Sent from this device but the sync copy lacks the transaction id (another server's echo).
    feed.push({text("$9", me, "x", 11)});
    // Nothing links the two yet, so the message is listed twice for the moment.
    EXPECT_EQ(describe(feed.model.items()).size(), 2u);
    // The answer names $9, which is already loaded, so both become one item. The echo's id
    // survives although the remote event arrived with an item of its own.
    feed.check(feed.model.set_send_state("t1", {.kind = SendState::Kind::sent, .event_id = "$9"}));
    ASSERT_EQ(describe(feed.model.items()), std::vector<std::string>{"@me:hs: x"});
    EXPECT_EQ(feed.model.items().back().id, id);
}

TEST(TimelineModel, UploadProgressAndFailureShowOnTheEcho) {
    Feed feed;
    feed.check(
        feed.model.add_local_echo({"t1", "m.room.message", {{"msgtype", "m.image"}, {"body", "p"}}, 10}));
    feed.check(feed.model.set_upload_progress("t1", 30, 60));
    auto state = *feed.model.items().back().event()->send_state;
    EXPECT_EQ(state.upload_done, 30u);
    EXPECT_EQ(state.upload_total, 60u);
    feed.check(feed.model.set_send_state(
        "t1", {.kind = SendState::Kind::failed, .error = "down", .recoverable = true}));
    EXPECT_EQ(feed.model.items().back().event()->send_state->kind, SendState::Kind::failed);
    // Progress after a failure is stale and ignored.
    EXPECT_TRUE(feed.model.set_upload_progress("t1", 60, 60).empty());
}

TEST(TimelineModel, QueuedEditAndReactionApplyToTheEcho) {
    Feed feed;
    feed.check(
        feed.model.add_local_echo({"t1", "m.room.message", {{"msgtype", "m.text"}, {"body", "a"}}, 10}));
    // The message has no event id yet, so the queued reaction names its target by the transaction
    // id "t1".
    feed.check(feed.model.add_local_echo(
        {"t2",
         "m.reaction",
         {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "t1"}, {"key", "+1"}}}},
         11}));
    feed.check(feed.model.replace_local_content("t1", {{"msgtype", "m.text"}, {"body", "b"}}));
    // The body is "b" without a "*": changing a message that is still queued replaces its content
    // and doesn't count as an edit.
    ASSERT_EQ(describe(feed.model.items()), std::vector<std::string>{"@me:hs: b {+1: @me:hs}"});
    // This is the reaction's own transaction id, not that of the message; it is also what
    // remove_local_echo takes below to withdraw the reaction alone.
    EXPECT_EQ(feed.model.items().back().event()->reactions[0].senders[0].txn_id, "t2");

    feed.check(feed.model.remove_local_echo("t2"));
    EXPECT_EQ(describe(feed.model.items()), std::vector<std::string>{"@me:hs: b"});
    feed.check(feed.model.remove_local_echo("t1"));
    EXPECT_TRUE(describe(feed.model.items()).empty());
}

TEST(TimelineModel, QueuedRedactionHidesItsTargetAtOnce) {
    Feed feed;
    feed.push({text("$1", me, "a")});
    // The target is hidden while the redaction is still a local echo, without waiting for the
    // server.
    feed.check(feed.model.add_local_echo({"t1", "m.room.redaction", {{"redacts", "$1"}}, 10}));
    EXPECT_EQ(describe(feed.model.items()), std::vector<std::string>{"@me:hs: <redacted>"});
}

TEST(TimelineModel, UnloadedReplyFilledFromARelatedEvent) {
    Feed feed;
    feed.push({reply("$3", bob, "$0", "answer")});
    ASSERT_EQ(feed.model.missing_reply_targets(), std::vector<std::string>{"$0"});
    // The related event fills the quote but adds no item: the list still has one line, the reply
    // itself.
    feed.check(feed.model.add_related_event(text("$0", alice, "old")));
    EXPECT_EQ(describe(feed.model.items()), std::vector<std::string>{"@bob:hs: answer ^$0(@alice:hs: old)"});
    EXPECT_TRUE(feed.model.missing_reply_targets().empty());
}

TEST(TimelineModel, ReceiptsMoveOnlyForward) {
    Feed feed;
    // All three are sent by the own user, so Alice has no implied receipt that could disturb the
    // count.
    feed.push({text("$1", me, "a", 10), text("$2", me, "b", 20), text("$3", me, "c", 30)});
    feed.check(feed.model.set_receipt(alice, "$2", 25));
    // Looks the item up afresh on each call, because the receipts move between items as the test
    // goes on. The event must be loaded, as the result is dereferenced unchecked.
    auto receipts_on = [&](const std::string& event_id) {
        std::vector<std::string> users;
        for (const auto& r : feed.model.find_by_event_id(event_id)->event()->receipts)
            users.push_back(r.user_id);
        return users;
    };
    EXPECT_EQ(receipts_on("$2"), std::vector<std::string>{alice});
    // The receipt on $1 has the later time, 26 against 25, but $1 stands before $2. Position
    // decides, so nothing changes and the batch is empty.
    EXPECT_TRUE(feed.model.set_receipt(alice, "$1", 26).empty());
    EXPECT_EQ(receipts_on("$2"), std::vector<std::string>{alice});
    feed.check(feed.model.set_receipt(alice, "$3", 31));
    // A user has one receipt in the timeline: moving it to $3 also has to take it off $2.
    EXPECT_TRUE(receipts_on("$2").empty());
    EXPECT_EQ(receipts_on("$3"), std::vector<std::string>{alice});
}

TEST(TimelineModel, SendingCountsAsReadingAndReceiptOnAHiddenEventLandsBefore) {
    Feed feed;
    // Gives two implied receipts: Alice has read her own message, and Bob has read up to his
    // reaction.
    feed.push({text("$1", alice, "a", 10), reaction("$2", bob, "$1", "+1", 20)});
    // Bob's reaction is no item: his implied receipt sits on the message before it.
    ASSERT_EQ(feed.model.find_by_event_id("$1")->event()->receipts.size(), 2u);
    EXPECT_EQ(feed.model.find_by_event_id("$1")->event()->receipts[1].user_id, bob);
    // Joining implies no reading; a receipt on the join still counts.
    const std::string carol = "@carol:hs";
    feed.push({member("$3", carol, "join", 30)});
    for (const char* id : {"$1", "$3"})
        for (const auto& r : feed.model.find_by_event_id(id)->event()->receipts)
            EXPECT_NE(r.user_id, carol) << id;
    // The same event now takes a receipt that was set explicitly, so the missing one above came
    // from the join and not from an item unable to hold receipts.
    feed.check(feed.model.set_receipt(carol, "$3", 40));
    ASSERT_EQ(feed.model.find_by_event_id("$3")->event()->receipts.size(), 1u);
    EXPECT_EQ(feed.model.find_by_event_id("$3")->event()->receipts[0].user_id, carol);
}

TEST(TimelineModel, OwnReceiptMovesForwardOnlyToNewerEvents) {
    TimelineModel model({me});
    model.push_back_events(std::vector{text("$1", alice, "a"), text("$2", alice, "b")});
    EXPECT_TRUE(model.receipt_moves_forward("$2"));
    model.set_receipt(me, "$2", 1);
    // Setting the receipt again on the same event is no move forward, just as an older or an
    // unknown event is none.
    EXPECT_FALSE(model.receipt_moves_forward("$2"));
    EXPECT_FALSE(model.receipt_moves_forward("$1"));
    EXPECT_FALSE(model.receipt_moves_forward("$unknown"));
    // $3 is the user's own message and moves the read position by itself, without a call to
    // set_receipt.
    model.push_back_events(std::vector{text("$3", me, "mine"), text("$4", alice, "c")});
    EXPECT_FALSE(model.receipt_moves_forward("$3"));  // sent by me: read already
    EXPECT_TRUE(model.receipt_moves_forward("$4"));
}

TEST(TimelineModel, VirtualItemsDayDividersReadMarkerAndStart) {
    Feed feed;
    // One day in milliseconds. The first two events fall on day 1, at 86,400,001 and 86,400,002,
    // and the third on day 2, at 172,800,005, so a divider belongs between $2 and $3.
    const std::int64_t day = 86'400'000;
    feed.push({text("$1", alice, "a", day + 1), text("$2", alice, "b", day + 2),
               text("$3", alice, "c", 2 * day + 5)});
    feed.check(feed.model.set_fully_read("$2"));
    feed.check(feed.model.set_start_reached(true));
    std::vector<std::string> ids;
    // Event items are all written as "event", so the comparison rests on the ids of the virtual
    // items and on their places.
    for (const auto& item : feed.model.items()) ids.push_back(item.event() ? "event" : item.id);
    // The start comes before the first divider, and the read marker directly after $2, ahead of
    // the divider for the next day.
    EXPECT_EQ(
        ids, (std::vector<std::string>{"start", "day-1", "event", "event", "read-marker", "day-2", "event"}));
}

TEST(TimelineModel, PagingBackPrependsAndKeepsIds) {
    Feed feed;
    feed.push({text("$3", alice, "c", 30)});
    const std::string id = feed.model.items().back().id;
    // The older events are passed oldest first, in the order in which they should appear, and not
    // newest first.
    std::vector<json> older = {text("$1", alice, "a", 10), text("$2", bob, "b", 20)};
    feed.check(feed.model.push_front_events(older));
    EXPECT_EQ(describe(feed.model.items()),
              (std::vector<std::string>{"@alice:hs: a", "@bob:hs: b", "@alice:hs: c"}));
    // The row already on screen keeps its id although two items now stand before it.
    EXPECT_EQ(feed.model.items().back().id, id);
    // Events already loaded are not doubled.
    feed.check(feed.model.push_front_events(older));
    EXPECT_EQ(describe(feed.model.items()).size(), 3u);
}

TEST(TimelineModel, ProfilesAndOwnFlag) {
    Feed feed;
    feed.push({text("$1", alice, "a"), text("$2", me, "b")});
    // The profile arrives after the message, so it has to reach items that already exist and be
    // reported in a batch.
    feed.check(feed.model.set_profile(alice, {"Alice", std::nullopt}));
    EXPECT_EQ(feed.model.find_by_event_id("$1")->event()->sender_profile.display_name, "Alice");
    EXPECT_FALSE(feed.model.find_by_event_id("$1")->event()->is_own);
    EXPECT_TRUE(feed.model.find_by_event_id("$2")->event()->is_own);
}

TEST(TimelineModel, MalformedEventsDoNotStopTheTimeline) {
    Feed feed;
    // Three kinds of damage: a type that is a number, a content that is a string, and an event
    // that is an array and no object.
    feed.push({json{{"event_id", "$1"}, {"type", 5}},
               json{{"event_id", "$2"}, {"type", "m.room.message"}, {"content", "x"}}, json::array(),
               text("$3", alice, "fine")});
    auto lines = describe(feed.model.items());
    // Only the last line is checked. Whether the damaged events leave items of their own is left
    // open; the good event after them must come through.
    EXPECT_EQ(lines.back(), "@alice:hs: fine");
}

}  // namespace
}  // namespace drelt::matrix::timeline
