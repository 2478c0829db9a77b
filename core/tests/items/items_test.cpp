// Fixture timelines to the exact Msg JSON the page receives: which events show, as which kind, with
// which keys left out or written as null.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace drelt::core::chat::test {
namespace {

// The dump sorts keys by name and is compared whole, so a key too many, such as an empty media or
// reacts, fails here. No profile is set, so the name is the local part of the user id.
TEST(ItemJson, PlainTextHasEveryNullKeyAndNoEmptyList) {
    Chat chat;
    chat.add(text("$a1", alice, "привет"));
    EXPECT_EQ(
        chat.items().dump(),
        R"([{"body":"привет","can_edit":false,"can_reply":true,"doc":null,"edited":false,"event":"$a1",)"
        R"("html":null,"id":"i1","kind":"text","listened":false,"name":"alice","own":false,"pinned":false,)"
        R"("read":false,"reply":null,"sender":"@alice:hs","state":"sent","ts":1000}])");
}

TEST(ItemJson, TimelinePayloadListsItemsThenRoom) {
    Chat chat;
    chat.add(text("$a1", alice, "x"));
    json payload = timeline_json(chat.build(), "!r:hs");
    // The JSON object writes its keys in alphabetical order, which puts items before room however
    // they were set.
    EXPECT_EQ(payload.dump().substr(0, 10), R"({"items":[)");
    EXPECT_EQ(payload["room"], "!r:hs");
    EXPECT_EQ(payload.size(), 2u);
}

// Widening 0.1f to a double would write 0.10000000149011612. The helper has to yield the shortest
// decimal that still stands for the same float, as in 0.33333334 for a third.
TEST(ItemJson, FractionsAreWrittenInTheirShortFloatForm) {
    EXPECT_EQ(json(json_fraction(0.1f)).dump(), "0.1");
    EXPECT_EQ(json(json_fraction(0.5f)).dump(), "0.5");
    EXPECT_EQ(json(json_fraction(1.0f / 3.0f)).dump(), "0.33333334");
}

TEST(ItemJson, ReplyObjectHasNameBodyEventOnlyWithoutQuote) {
    Chat chat;
    chat.model.set_profile(alice, {"Алиса", std::nullopt});
    // The body opens with a line break and has spaces around its first words. The reply preview
    // skips the blank line, takes the first line with text and trims it.
    chat.add(text("$a1", alice, "\n  первая строка  \nвторая"));
    chat.add(message(
        "$b1", bob,
        {{"msgtype", "m.text"}, {"body", "да"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a1"}}}}}},
        2000));
    // "$far" is not in the timeline. The reply still carries its event id, with name and body as
    // empty strings and not null.
    chat.add(message(
        "$b2", bob,
        {{"msgtype", "m.text"}, {"body", "?"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$far"}}}}}},
        3000));
    json items = chat.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["name"], "Алиса");
    EXPECT_EQ(items[1]["reply"].dump(), R"({"body":"первая строка","event":"$a1","name":"Алиса"})");
    EXPECT_EQ(items[2]["reply"].dump(), R"({"body":"","event":"$far","name":""})");
}

// The quoted lines go only when the message is a reply, starts with them and has text after a
// blank line.
TEST(ItemJson, ReplyBodyLosesTheQuotedFallbackOfOlderClients) {
    struct Case {
        const char* body;
        bool reply;
        const char* want;
    };
    // In the second row only the leading block goes; the later "> " line is the writer's own quote
    // and stays. The third row is a reply with nothing after its quoted line, so the body is kept
    // whole instead of becoming empty. The last row has the same fallback shape as the first but
    // answers nothing, so it stays as typed.
    const Case cases[] = {
        {"> <@alice:hs> первая\n> вторая\n\nда", true, "да"},
        {"> <@alice:hs> первая\n\nда\n> а это уже цитата в ответе", true, "да\n> а это уже цитата в ответе"},
        {"> одна строка без ответа", true, "> одна строка без ответа"},
        {"да, > не в начале", true, "да, > не в начале"},
        {"> <@alice:hs> первая\n\nда", false, "> <@alice:hs> первая\n\nда"},
    };
    for (const auto& c : cases) {
        Chat chat;
        chat.add(text("$a1", alice, "первая"));
        json content = {{"msgtype", "m.text"}, {"body", c.body}};
        // The relation is added only for rows marked as replies, so the first and last rows show
        // that the relation, not the look of the text, decides.
        if (c.reply) content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$a1"}}}};
        chat.add(message("$b1", bob, content, 2000));
        EXPECT_EQ(chat.items()[1]["body"], c.want) << c.body;
    }
}

// What one message content becomes, sent by the own user (so can_edit means something).
struct KindCase {
    const char* name;
    json content;
    // Keys that an item has beyond these are not reported, so a row lists just what it is about.
    json expect;                      // these keys with exactly these values
    std::vector<const char*> absent;  // and these keys not written at all
};

// A plain source is an object with a url. An encrypted one holds the whole file object under
// "file" instead, so the page can tell the two apart by the key.
json src(const char* url) {
    return {{"url", url}};
}

// Expected back unchanged inside src: key, iv and hashes are all needed to decrypt the download,
// so none may get lost on the way.
const json enc_file = {{"url", "mxc://hs/enc"},
                       {"key", {{"k", "abc"}}},
                       {"iv", "iv"},
                       {"hashes", {{"sha256", "h"}}},
                       {"v", "v2"}};

// Pictures and files share one naming rule: filename is the name if present, otherwise the body
// is. A body that only repeats the name is no caption, so body is "" and html is null even when
// formatted text was sent. With filename "cat.jpg" and body "смотри" the body is a caption, and
// its html is kept. Without a url or file the kind stays but the media or audio key is left out.
std::vector<KindCase> kind_cases() {
    // The length limit for a circle is inclusive: 65000 ms is still one, 65001 ms becomes a file
    // whose w and h are 0 although info gave 384. No duration counts as 0 ms and stays a circle.
    // Wave values are divided by 1024 and capped at 1, so 512 gives 0.5 and 2048 gives 1.0. The
    // duration in info, 3100, wins over the 3000 in the audio details, which serve only when info
    // has none. In a gallery the entry without a source is dropped, and sizes of -4 and 1.5 become
    // 0.
    return {
        {"html text",
         {{"msgtype", "m.text"},
          {"body", "*жирный*"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<b>жирный</b>"}},
         {{"kind", "text"}, {"body", "*жирный*"}, {"html", "<b>жирный</b>"}, {"can_edit", true}},
         {"media", "files", "video", "audio", "reacts", "todo", "upload"}},
        {"html of another format is not html",
         {{"msgtype", "m.text"}, {"body", "x"}, {"format", "text/markdown"}, {"formatted_body", "**x**"}},
         {{"kind", "text"}, {"html", nullptr}},
         {}},
        {"notice", {{"msgtype", "m.notice"}, {"body", "n"}}, {{"kind", "notice"}, {"can_edit", false}}, {}},
        {"emote",
         {{"msgtype", "m.emote"},
          {"body", "машет"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<i>машет</i>"}},
         {{"kind", "emote"}, {"html", "<i>машет</i>"}, {"can_edit", false}},
         {}},
        {"picture without caption",
         {{"msgtype", "m.image"},
          {"body", "cat.jpg"},
          {"url", "mxc://hs/cat"},
          {"info", {{"w", 640}, {"h", 480}, {"size", 12345}, {"mimetype", "image/jpeg"}}}},
         {{"kind", "image"},
          {"body", ""},
          {"html", nullptr},
          {"media", json::array({{{"src", src("mxc://hs/cat")},
                                  {"w", 640},
                                  {"h", 480},
                                  {"name", "cat.jpg"},
                                  {"size", 12345}}})},
          {"can_edit", true}},
         {"files"}},
        {"picture with a caption",
         {{"msgtype", "m.image"},
          {"body", "смотри"},
          {"filename", "cat.jpg"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<b>смотри</b>"},
          {"file", enc_file}},
         {{"kind", "image"},
          {"body", "смотри"},
          {"html", "<b>смотри</b>"},
          {"media",
           json::array(
               {{{"src", {{"file", enc_file}}}, {"w", 0}, {"h", 0}, {"name", "cat.jpg"}, {"size", 0}}})}},
         {}},
        {"picture without a source",
         {{"msgtype", "m.image"}, {"body", "cat.jpg"}},
         {{"kind", "image"}},
         {"media"}},
        {"file named by its body",
         {{"msgtype", "m.file"}, {"body", "отчёт.pdf"}, {"url", "mxc://hs/f"}, {"info", {{"size", 99}}}},
         {{"kind", "file"},
          {"body", ""},
          {"files",
           json::array(
               {{{"src", src("mxc://hs/f")}, {"w", 0}, {"h", 0}, {"name", "отчёт.pdf"}, {"size", 99}}})},
          {"can_edit", true}},
         {"media"}},
        {"file with a caption",
         {{"msgtype", "m.file"},
          {"body", "вот отчёт"},
          {"filename", "a.pdf"},
          {"url", "mxc://hs/f"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "вот <b>отчёт</b>"}},
         {{"kind", "file"}, {"body", "вот отчёт"}, {"html", "вот <b>отчёт</b>"}},
         {}},
        {"file whose body is its file name keeps no html",
         {{"msgtype", "m.file"},
          {"body", "a.pdf"},
          {"filename", "a.pdf"},
          {"url", "mxc://hs/f"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "a.pdf"}},
         {{"kind", "file"}, {"body", ""}, {"html", nullptr}},
         {}},
        {"circle at 65000 ms",
         {{"msgtype", "m.video"},
          {"body", "кружок.mp4"},
          {"url", "mxc://hs/v"},
          {"info", {{"duration", 65000}, {"w", 384}, {"h", 384}, {"thumbnail_url", "mxc://hs/t"}}}},
         {{"kind", "circle"},
          {"video",
           {{"src", src("mxc://hs/v")}, {"thumb", src("mxc://hs/t")}, {"w", 384}, {"h", 384}, {"ms", 65000}}},
          {"html", nullptr},
          {"can_edit", false}},
         {"files"}},
        {"circle at 65001 ms is a file",
         {{"msgtype", "m.video"},
          {"body", "кружок.mp4"},
          {"url", "mxc://hs/v"},
          {"info", {{"duration", 65001}, {"w", 384}, {"h", 384}, {"size", 700}}}},
         {{"kind", "file"},
          {"body", ""},
          {"files",
           json::array(
               {{{"src", src("mxc://hs/v")}, {"w", 0}, {"h", 0}, {"name", "кружок.mp4"}, {"size", 700}}})},
          {"can_edit", false}},
         {"video"}},
        {"circle without a duration",
         {{"msgtype", "m.video"}, {"filename", "кружок.mp4"}, {"body", "кружок.mp4"}, {"file", enc_file}},
         {{"kind", "circle"},
          {"video", {{"src", {{"file", enc_file}}}, {"thumb", nullptr}, {"w", 0}, {"h", 0}, {"ms", 0}}}},
         {}},
        {"voice note",
         {{"msgtype", "m.audio"},
          {"body", "Голосовое сообщение"},
          {"url", "mxc://hs/a"},
          {"info", {{"duration", 3100}, {"mimetype", "audio/ogg"}}},
          {"org.matrix.msc1767.audio", {{"duration", 3000}, {"waveform", {0, 512, 1024, 2048}}}},
          {"org.matrix.msc3245.voice", json::object()}},
         {{"kind", "audio"},
          {"audio",
           {{"src", src("mxc://hs/a")},
            {"ms", 3100},
            {"wave", {0.0, 0.5, 1.0, 1.0}},
            {"voice", true},
            {"mime", "audio/ogg"},
            {"rec", nullptr}}},
          {"can_edit", false}},
         {}},
        {"sound without waveform takes the details' duration",
         {{"msgtype", "m.audio"},
          {"body", "song.mp3"},
          {"url", "mxc://hs/a"},
          {"org.matrix.msc1767.audio", {{"duration", 2500}}}},
         {{"audio",
           {{"src", src("mxc://hs/a")},
            {"ms", 2500},
            {"wave", json::array()},
            {"voice", false},
            {"mime", ""},
            {"rec", nullptr}}}},
         {}},
        {"sound without a source", {{"msgtype", "m.audio"}, {"body", "a"}}, {{"kind", "audio"}}, {"audio"}},
        {"gallery of pictures and files",
         {{"msgtype", "dm.diviridu.gallery"},
          {"body", "альбом"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<i>альбом</i>"},
          {"itemtypes",
           {{{"itemtype", "m.image"},
             {"body", "1.jpg"},
             {"url", "mxc://hs/1"},
             {"info", {{"w", 10}, {"h", 20}, {"size", 5}}}},
            {{"itemtype", "m.file"},
             {"filename", "doc.pdf"},
             {"body", "x"},
             {"file", enc_file},
             {"info", {{"size", 7}}}},
            {{"itemtype", "m.image"}, {"body", "no source"}},
            {{"itemtype", "m.image"}, {"url", "mxc://hs/2"}, {"info", {{"w", -4}, {"h", 1.5}}}}}}},
         {{"kind", "image"},
          {"body", "альбом"},
          {"html", "<i>альбом</i>"},
          {"media",
           json::array({{{"src", src("mxc://hs/1")}, {"w", 10}, {"h", 20}, {"name", "1.jpg"}, {"size", 5}},
                        {{"src", src("mxc://hs/2")}, {"w", 0}, {"h", 0}, {"name", ""}, {"size", 0}}})},
          {"files",
           json::array(
               {{{"src", {{"file", enc_file}}}, {"w", 0}, {"h", 0}, {"name", "doc.pdf"}, {"size", 7}}})},
          {"can_edit", false}},
         {}},
        {"gallery of files only",
         {{"msgtype", "dm.diviridu.gallery"},
          {"body", "файлы"},
          {"itemtypes", json::array({{{"itemtype", "m.file"}, {"body", "a.txt"}, {"url", "mxc://hs/a"}}})}},
         {{"kind", "file"},
          {"body", "файлы"},
          {"files",
           json::array({{{"src", src("mxc://hs/a")}, {"w", 0}, {"h", 0}, {"name", "a.txt"}, {"size", 0}}})}},
         {"media"}},
        {"location",
         {{"msgtype", "m.location"}, {"body", "здесь"}, {"geo_uri", "geo:1,2"}},
         {{"kind", "other"}, {"body", "здесь"}, {"html", nullptr}, {"can_edit", false}},
         {}},
    };
}

// The own user sends every case, since can_edit could not be true otherwise. Among these rows it
// is true for text, pictures and plain files, and false for notices, emotes, circles, sounds,
// galleries and locations.
TEST(ItemKinds, EachContentBecomesItsBubble) {
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        Chat chat;
        chat.add(message("$m1", me, c.content));
        json item = chat.only();
        // Indexing a mutable json adds a missing key as null. A null in expect therefore also
        // accepts a key that was not written, and a key must not stand in both expect and absent,
        // or the lookup here would make the check below fail.
        for (const auto& [key, value] : c.expect.items())
            EXPECT_EQ(item[key], value) << key << " in " << item.dump();
        for (const char* key : c.absent) EXPECT_FALSE(item.contains(key)) << key << " in " << item.dump();
        EXPECT_TRUE(item["own"].get<bool>());
    }
}

// Seven events go in besides the deleted text, but the list has three items: the join, the topic
// and the redaction make none, and the redacted message disappears.
TEST(ItemKinds, NonMessagesShowWithEmptyBodyOrNotAtAll) {
    Chat chat;
    json join = event("$j", alice, "m.room.member", {{"membership", "join"}}, 100);
    // The state_key is what makes this a state event; the same holds for the topic below, where it
    // is the empty string.
    join["state_key"] = alice;
    json topic = event("$t", alice, "m.room.topic", {{"topic", "x"}}, 200);
    topic["state_key"] = "";
    chat.add(join).add(topic);
    chat.add(text("$gone", alice, "удалю"));
    chat.add(event("$red", alice, "m.room.redaction", {{"redacts", "$gone"}}, 1500));
    // No key was ever given to the model, so the event stays undecrypted and shows as "locked".
    chat.add(event("$utd", alice, "m.room.encrypted",
                   {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "x"}}, 2000));
    chat.add(event("$st", alice, "m.sticker", {{"body", "стикер"}, {"url", "mxc://hs/s"}}, 3000));
    chat.add(event("$poll", alice, "org.matrix.msc3381.poll.start", {{"body", "вопрос"}}, 4000));
    json items = chat.items();
    ASSERT_EQ(items.size(), 3u) << items.dump();
    EXPECT_EQ(items[0]["kind"], "locked");
    EXPECT_EQ(items[1]["kind"], "sticker");
    EXPECT_EQ(items[2]["kind"], "poll");
    // The sticker and the poll did send a body, "стикер" and "вопрос", but the item does not pass
    // it on.
    for (const auto& item : items) {
        EXPECT_EQ(item["body"], "");
        EXPECT_TRUE(item["html"].is_null());
        EXPECT_FALSE(item["edited"].get<bool>());
    }
}

TEST(ItemKinds, EditShowsNewTextAndFlagAndOwnTextStaysEditable) {
    Chat chat;
    chat.add(text("$m1", me, "стало"));
    // The outer body, "* было", is a fallback for clients that know nothing of edits. The item
    // must take its text from m.new_content.
    chat.add(message("$e1", me,
                     {{"msgtype", "m.text"},
                      {"body", "* было"},
                      {"m.new_content", {{"msgtype", "m.text"}, {"body", "было исправлено"}}},
                      {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$m1"}}}},
                     2000));
    // A single item is expected: the edit is folded into the message it replaces and does not
    // follow it in the list.
    json item = chat.only();
    EXPECT_EQ(item["body"], "было исправлено");
    EXPECT_TRUE(item["edited"].get<bool>());
    EXPECT_TRUE(item["can_edit"].get<bool>());
}

// A gallery is not a standard message type, so its edit needs the same folding as a text edit: one
// item with the new caption "б", still of kind image.
TEST(ItemKinds, GalleryEditIsNoItemOfItsOwn) {
    Chat chat;
    json gallery = {{"msgtype", "dm.diviridu.gallery"},
                    {"body", "а"},
                    {"itemtypes", {{{"itemtype", "m.image"}, {"url", "mxc://hs/1"}}}}};
    chat.add(message("$g1", alice, gallery));
    // A copy, so that the gallery already sent keeps its caption. The new content is a full
    // gallery too, with its entries, not just the changed caption.
    json edit = gallery;
    edit["body"] = "* б";
    edit["m.new_content"] = gallery;
    edit["m.new_content"]["body"] = "б";
    edit["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$g1"}};
    chat.add(message("$g2", alice, edit, 2000));
    json item = chat.only();
    EXPECT_EQ(item["body"], "б");
    EXPECT_EQ(item["kind"], "image");
}

// The text is of a kind that can be edited; only the sender differs from the cases above.
TEST(ItemKinds, OthersMessagesAreNeverEditable) {
    Chat chat;
    chat.add(text("$a1", alice, "x"));
    EXPECT_FALSE(chat.only()["can_edit"].get<bool>());
}

// --- read position -----------------------------------------------------------------------------------

std::vector<bool> read_flags(const Chat& chat) {
    // One flag for each item built, in list order. Events that make no item have no flag, so
    // positions here are those of the list and not of the events added.
    std::vector<bool> out;
    for (const auto& m : chat.build()) out.push_back(m.read);
    return out;
}

// Alice wrote after "$m1", so she must have seen it, and nobody has written since "$m2". Her own
// message has false as well, since the flag is set on own messages only.
TEST(ReadPosition, OwnMessageBeforeAnotherMembersLaterMessageIsRead) {
    Chat chat;
    chat.add(text("$m1", me, "1", 1000)).add(text("$a1", alice, "2", 2000)).add(text("$m2", me, "3", 3000));
    EXPECT_EQ(read_flags(chat), (std::vector<bool>{true, false, false}));
}

// Only another member's message, or their receipt, moves the read position: their joining or changing
// the topic after an own message says nothing of what they read.
TEST(ReadPosition, OnlyAnotherMembersMessageMovesIt) {
    json join = event("$j", bob, "m.room.member", {{"membership", "join"}}, 2000);
    join["state_key"] = bob;
    json topic = event("$t", alice, "m.room.topic", {{"topic", "новое"}}, 2000);
    topic["state_key"] = "";
    // Each row adds one event after the own message, all at the same time, so only the type of the
    // event can change the result.
    const struct {
        const char* what;
        json after;
        bool read;
    } cases[] = {
        {"someone joins", join, false},
        {"the topic changes", topic, false},
        {"a sticker of theirs", event("$s", alice, "m.sticker", {{"body", "s"}, {"url", "mxc://hs/s"}}, 2000),
         true},
        {"a message of theirs", text("$a", alice, "да", 2000), true},
    };
    for (const auto& c : cases) {
        Chat chat;
        chat.add(text("$m1", me, "1", 1000)).add(c.after);
        // The own message is at the front in every row: a join or a topic adds no item, and a
        // sticker or a message comes after it.
        EXPECT_EQ(chat.build().front().read, c.read) << c.what;
    }
}

TEST(ReadPosition, ReceiptOfAnotherMemberMarksUpToIt) {
    Chat chat;
    chat.add(text("$m1", me, "1", 1000)).add(text("$m2", me, "2", 2000)).add(text("$m3", me, "3", 3000));
    // The receipt names only "$m2", but reading runs in order, so "$m1" before it counts as read
    // too and "$m3" after it does not.
    chat.model.set_receipt(alice, "$m2", 2500);
    chat.model.set_receipt(me, "$m3", 3500);  // the own receipt proves nothing
    EXPECT_EQ(read_flags(chat), (std::vector<bool>{true, true, false}));
}

// Two own messages in a row prove nothing: a later message moves the position only if somebody
// else sent it.
TEST(ReadPosition, NothingIsReadWithoutAnotherMember) {
    Chat chat;
    chat.add(text("$m1", me, "1")).add(text("$m2", me, "2", 2000));
    EXPECT_EQ(read_flags(chat), (std::vector<bool>{false, false}));
}

TEST(ReadPosition, LocalEchoStillSendingIsNotRead) {
    Chat chat;
    chat.add(text("$a1", alice, "1", 1000));
    chat.echo("t1", {{"msgtype", "m.text"}, {"body", "мой"}});
    // Alice's receipt is on her own message, which comes before the echo, so it does not reach the
    // text still being sent.
    chat.model.set_receipt(alice, "$a1", 1100);
    auto flags = read_flags(chat);
    EXPECT_EQ(flags, (std::vector<bool>{false, false}));
}

// --- local echoes ------------------------------------------------------------------------------------

json photo_echo() {
    // A picture is used because upload progress belongs to messages with a file to send.
    return {
        {"msgtype", "m.image"}, {"body", "p.jpg"}, {"url", "mxc://local/p"}, {"info", {{"w", 4}, {"h", 3}}}};
}

TEST(LocalEcho, UploadHalfDoneIsOneHalfThenGoneOnceSent) {
    Chat chat;
    chat.echo("t1", photo_echo());
    // 30 of 60 gives 0.5, which is compared as dumped text so that the written form is fixed too.
    chat.model.set_upload_progress("t1", 30, 60);
    json item = chat.only();
    EXPECT_EQ(item["state"], "sending");
    EXPECT_EQ(item["upload"].dump(), "0.5");
    // The server has not given an event id yet, and without one there is nothing for a reply to
    // point at.
    EXPECT_TRUE(item["event"].is_null());
    EXPECT_TRUE(item["own"].get<bool>());
    EXPECT_FALSE(item["can_reply"].get<bool>());

    // The last field is the event id the server returned. From here on the item has an event, and
    // the upload key is gone rather than left at its last value.
    chat.model.set_send_state("t1", {tl::SendState::Kind::sent, 0, 0, "", false, "$p1"});
    item = chat.only();
    EXPECT_EQ(item["state"], "sent");
    EXPECT_EQ(item["event"], "$p1");
    EXPECT_FALSE(item.contains("upload"));
}

TEST(LocalEcho, NoUploadKeyWithZeroTotalAndFailedState) {
    Chat chat;
    chat.echo("t1", photo_echo());
    // A total of 0 gives no fraction to work out, so the key is left out instead of dividing by
    // zero.
    chat.model.set_upload_progress("t1", 0, 0);
    EXPECT_FALSE(chat.only().contains("upload"));
    // A failed message stays in the list with its state, so the user still sees what was not sent.
    chat.model.set_send_state("t1", {tl::SendState::Kind::failed, 0, 0, "нет сети", false, ""});
    EXPECT_EQ(chat.only()["state"], "failed");
}

TEST(LocalEcho, RemoteEchoKeepsTheItemIdAndEndsSending) {
    Chat chat;
    chat.echo("t1", {{"msgtype", "m.text"}, {"body", "x"}});
    // Taken before the server's copy arrives, to prove below that the same item was updated and
    // not replaced by a new one.
    std::string id = chat.only()["id"];
    json remote = text("$r1", me, "x", 9100);
    // The transaction id ties the server's copy to the echo. Without it the model would have only
    // "$r1", an id it has not met before, and nothing to match the two by.
    remote["unsigned"] = {{"transaction_id", "t1"}};
    chat.add(remote);
    json item = chat.only();
    EXPECT_EQ(item["id"], id);
    EXPECT_EQ(item["state"], "sent");
    EXPECT_EQ(item["event"], "$r1");
    // With a real event id the message can be replied to, which the echo could not.
    EXPECT_TRUE(item["can_reply"].get<bool>());
}

// --- reactions and the played marker ------------------------------------------------------------------

json voice() {
    // The empty object is enough: the presence of this key, not its content, makes a sound a voice
    // note.
    return {{"msgtype", "m.audio"},
            {"body", "Голосовое"},
            {"url", "mxc://hs/v"},
            {"org.matrix.msc3245.voice", json::object()}};
}

// Reactions are grouped by key, with the keys in order of first use and the users in order of
// arrival. The thumb has bob and me, so its count is 2 and mine is true; the heart has bob alone.
TEST(Reactions, OnePerKeyWithCountMineAndWho) {
    Chat chat;
    chat.add(text("$a1", alice, "x"));
    chat.add(reaction("$r1", bob, "$a1", "👍"))
        .add(reaction("$r2", me, "$a1", "👍"))
        .add(reaction("$r3", bob, "$a1", "❤"));
    EXPECT_EQ(chat.only()["reacts"].dump(),
              R"([{"count":2,"key":"👍","mine":true,"who":["@bob:hs","@me:hs"]},)"
              R"({"count":1,"key":"❤","mine":false,"who":["@bob:hs"]}])");
}

struct PlayedCase {
    const char* name;
    // Who sent the voice note decides whose marker counts, so each row gives both the author and
    // the listeners.
    std::string author;
    std::vector<std::string> played_by;
    bool listened;
};

TEST(Reactions, PlayedMarkerSetsListenedAndNeverShows) {
    const std::vector<PlayedCase> cases = {
        {"others' note heard by me", alice, {me}, true},
        {"others' note heard by someone else only", alice, {bob}, false},
        {"own note heard by another", me, {alice}, true},
        {"own note heard by me only", me, {me}, false},
        {"no marker", alice, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chat chat;
        chat.add(message("$v1", c.author, voice()));
        // Numbers the markers so that each reaction has its own event id, "$p1", "$p2" and so on;
        // the model could take a repeated id for the same event.
        int n = 0;
        for (const auto& who : c.played_by)
            chat.add(reaction("$p" + std::to_string(++n), who, "$v1", "dev.drelt.played"));
        json item = chat.only();
        EXPECT_EQ(item["listened"].get<bool>(), c.listened);
        // The marker travels as an ordinary reaction, so it must be taken out of the list. If it
        // was the only one, the whole reacts key goes.
        EXPECT_FALSE(item.contains("reacts")) << item.dump();
    }
}

// The note has a marker and a real reaction. Only the marker is removed, so one entry is left and
// not two.
TEST(Reactions, PlayedMarkerLeavesOtherReactions) {
    Chat chat;
    chat.add(message("$v1", alice, voice()));
    chat.add(reaction("$p1", me, "$v1", "dev.drelt.played")).add(reaction("$p2", bob, "$v1", "🔥"));
    json item = chat.only();
    ASSERT_EQ(item["reacts"].size(), 1u);
    EXPECT_EQ(item["reacts"][0]["key"], "🔥");
}

// --- hidden and pinned --------------------------------------------------------------------------------

TEST(HiddenAndPinned, HiddenEventIsLeftOutAndEchoNeverHidden) {
    Chat chat;
    chat.add(text("$a1", alice, "1")).add(text("$a2", alice, "2", 2000));
    chat.echo("t1", {{"msgtype", "m.text"}, {"body", "3"}});
    // Three kinds of name go in: an event id, a transaction id and one shaped like an item id.
    // Only the event id removes anything, so "$a1" is gone and the echo stays.
    chat.hidden = {"$a1", "t1", "i3"};
    json items = chat.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["event"], "$a2");
    EXPECT_EQ(items[1]["body"], "3");
}

TEST(HiddenAndPinned, PinnedFollowsTheContextSet) {
    Chat chat;
    chat.add(text("$a1", alice, "1")).add(text("$a2", alice, "2", 2000));
    // The result does not mean success: it is false when the set changes and true when the same
    // set is given again, as on the next line.
    EXPECT_FALSE(chat.ctx.replace_pinned({"$a2"}));
    EXPECT_TRUE(chat.ctx.replace_pinned({"$a2"}));
    json items = chat.items();
    EXPECT_FALSE(items[0]["pinned"].get<bool>());
    EXPECT_TRUE(items[1]["pinned"].get<bool>());
}

// --- quotes ---------------------------------------------------------------------------------------------

json quoting_reply(const std::string& quote_key_name, json quote) {
    // The quote sits beside m.relates_to at the top level of the content, under a key the caller
    // picks, so that both prefixes can be tried with the same reply.
    return {{"msgtype", "m.text"},
            {"body", "ответ"},
            {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a1"}}}}},
            {quote_key_name, std::move(quote)}};
}

TEST(Quotes, FragmentAndOffsetComeFromEitherPrefix) {
    struct Case {
        const char* name;
        std::string key;
        json quote;
        json expect_quote;  // null: no key
        json expect_at;
    };
    // Fragment and offset are checked apart, and a bad one does not take the other with it: the
    // blank fragment keeps offset 3, while -1 and 1.5 lose the offset and keep "к". A no-break
    // space counts as blank. A fragment with text keeps its outer spaces, " кусок " as sent. A
    // quote that is no object gives neither key.
    const std::vector<Case> cases = {
        {"program prefix", "ru.dastrin.drelt.quote", {{"t", " кусок "}, {"o", 3}}, " кусок ", 3},
        {"phone prefix", "ru.dastrin.qavu.quote", {{"t", "кусок"}, {"o", 0}}, "кусок", 0},
        {"blank fragment", "ru.dastrin.drelt.quote", {{"t", " \u00a0\t"}, {"o", 3}}, nullptr, 3},
        {"negative offset", "ru.dastrin.drelt.quote", {{"t", "к"}, {"o", -1}}, "к", nullptr},
        {"fractional offset", "ru.dastrin.drelt.quote", {{"t", "к"}, {"o", 1.5}}, "к", nullptr},
        {"not an object", "ru.dastrin.drelt.quote", "кусок", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chat chat;
        chat.add(text("$a1", alice, "вот кусок текста"));
        chat.add(message("$b1", bob, quoting_reply(c.key, c.quote), 2000));
        json reply = chat.items()[1]["reply"];
        // A missing key is turned into null here to match the null in the table, without reading
        // the key from the reply and so adding it.
        EXPECT_EQ(reply.contains("quote") ? reply["quote"] : json(), c.expect_quote) << reply.dump();
        EXPECT_EQ(reply.contains("at") ? reply["at"] : json(), c.expect_at) << reply.dump();
    }
}

TEST(Quotes, OwnReplyStillSendingShowsItsQuoteFromPending) {
    Chat chat;
    chat.add(text("$a1", alice, "вот кусок"));
    // The pending entry is found by the quote's key name, a line break and the body of the reply.
    // The body of the echo below must equal "ответ" exactly for the two to meet.
    chat.ctx.put_pending("ru.dastrin.drelt.quote\nответ", {{"t", "кусок"}, {"o", 4}});
    chat.echo("t1", {{"msgtype", "m.text"},
                     {"body", "ответ"},
                     {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a1"}}}}}});
    // The echo itself carries no quote key, so both values come from the pending entry: "кусок"
    // starts at character 4 of "вот кусок", counted from 0.
    EXPECT_EQ(chat.items()[1]["reply"].dump(),
              R"({"at":4,"body":"вот кусок","event":"$a1","name":"alice","quote":"кусок"})");
}

// Bob's reply has the very body the pending entry is stored under. The body alone would match, so
// what keeps the quote out is that the sender is not the own user.
TEST(Quotes, PendingIsNotReadForOthersMessages) {
    Chat chat;
    chat.add(text("$a1", alice, "вот кусок"));
    chat.ctx.put_pending("ru.dastrin.drelt.quote\nответ", {{"t", "кусок"}, {"o", 4}});
    json reply_content = {{"msgtype", "m.text"},
                          {"body", "ответ"},
                          {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a1"}}}}}};
    // Filled in by hand and passed straight to item_from_event, without the model, so the sender
    // and the content are exactly these.
    tl::EventItem item;
    item.sender = bob;
    item.kind = tl::ContentKind::message;
    item.msgtype = "m.text";
    item.content = reply_content;
    item.reply = tl::ReplyDetails{"$a1", std::nullopt};
    auto m = item_from_event(item, "x", chat.ctx);
    // The reply itself must be there, or the missing quote below would prove nothing.
    ASSERT_TRUE(m && m->reply);
    EXPECT_FALSE(m->reply->quote);
}

// --- articles --------------------------------------------------------------------------------------------

TEST(Articles, DocOnlyWithTheTrueMarkAndABlockList) {
    const json doc = {{"v", 1}, {"b", {{{"t", "p"}, {"x", "абзац"}}}}};
    struct Case {
        const char* name;
        json extra;
        json expect;
    };
    // The mark has to be the boolean true, not the text "true", and the document has to hold a
    // block list. If either fails, doc is null and the message shows as ordinary text.
    const std::vector<Case> cases = {
        {"article", {{"ru.dastrin.drelt.article", true}, {"ru.dastrin.drelt.doc", doc}}, doc},
        {"phone article", {{"ru.dastrin.qavu.article", true}, {"ru.dastrin.qavu.doc", doc}}, doc},
        {"mark as text", {{"ru.dastrin.drelt.article", "true"}, {"ru.dastrin.drelt.doc", doc}}, nullptr},
        {"doc without blocks",
         {{"ru.dastrin.drelt.article", true}, {"ru.dastrin.drelt.doc", {{"v", 1}}}},
         nullptr},
        {"no mark", {{"ru.dastrin.drelt.doc", doc}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json content = {{"msgtype", "m.text"},
                        {"body", "Статья"},
                        {"format", "org.matrix.custom.html"},
                        {"formatted_body", "<h1>Статья</h1>"}};
        // Adds the row's keys to a text message that is complete without them, so the rejected
        // rows still have a body to show.
        content.update(c.extra);
        Chat chat;
        chat.add(message("$m1", me, content));
        json item = chat.only();
        EXPECT_EQ(item["doc"], c.expect);
        // The sender is the own user and the type is text, so the message could be edited if it
        // were no article. Being one takes that away, which makes can_edit the opposite of having
        // a doc.
        EXPECT_EQ(item["can_edit"].get<bool>(), c.expect.is_null());
    }
}

TEST(Articles, LocalEchoShowsAsPlainText) {
    Chat chat;
    chat.echo("t1", {{"msgtype", "m.text"},
                     {"body", "Статья"},
                     {"ru.dastrin.drelt.article", true},
                     {"ru.dastrin.drelt.doc", {{"v", 1}, {"b", json::array()}}}});
    EXPECT_TRUE(chat.only()["doc"].is_null());
}

TEST(CallRecording, RecordPassesOnUnchanged) {
    Chat chat;
    // The record is compared as a whole, nested list included. A sound without this key has rec as
    // null, as the voice note among the kinds shows.
    json rec = {{"call", "c1"}, {"parts", {1, 2}}};
    json content = voice();
    content["ru.dastrin.drelt.callrec"] = rec;
    chat.add(message("$v1", alice, content));
    EXPECT_EQ(chat.only()["audio"]["rec"], rec);
}

}  // namespace
}  // namespace drelt::core::chat::test
