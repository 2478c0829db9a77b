// The chat list's texts and rows from room facts: previews, alert texts, mentions, order, saved room, ticks.
#include <gtest/gtest.h>

#include "drelt/core/chats/rows.hpp"

namespace drelt::core::lib {
namespace {

using nlohmann::json;
namespace room = matrix::room;

// Sets just the kind and the content, leaving the rest of the item at its defaults, so the texts
// and mentions checked through it come from the JSON alone.
ItemContent msg(json content) {
    ItemContent c;
    c.kind = ItemKind::message;
    c.content = std::move(content);
    return c;
}

// The content stays at its default, so the texts expected of such items follow from the kind by
// itself.
ItemContent of_kind(ItemKind kind) {
    ItemContent c;
    c.kind = kind;
    return c;
}

// One item with both of its texts: the chat list's line and the alert text. A label of nullopt
// means there is no alert text at all, which differs from a blank one such as the three spaces of
// the "blank text" case.
struct PreviewCase {
    const char* what;
    ItemContent item;
    std::string summary;
    std::optional<std::string> label;
};

// Both functions get the same item because their answers part ways. A captioned photo is "Фото" in
// the list but "look" in the alert, and an undecryptable message names its state in the list while
// the alert just announces a new message.
TEST(Previews, SummaryAndAlertTextByKind) {
    // Longer than the list line's limit of 120 characters and shorter than the alert's 1500, so
    // one item shows the summary cut, with no ellipsis added, and the label left whole.
    const std::string long_line(200, 'x');
    // Some rows work in pairs. In "text lines" the summary is the first line that isn't blank,
    // trimmed, while the label keeps the body with its line breaks. A duration of 60000 still
    // gives the summary of a video note and 90000 gives that of a plain video, yet the label is
    // the same for both. A blank album body falls back to "Альбом", and " trip " is trimmed to
    // "trip". For the spoiler the label puts [скрыто] in place of the marked span.
    const std::vector<PreviewCase> cases = {
        {"membership", of_kind(ItemKind::not_message), "", std::nullopt},
        {"sticker", of_kind(ItemKind::sticker), "Стикер", "Стикер"},
        {"poll", of_kind(ItemKind::poll), "Опрос", "Опрос"},
        {"redacted", of_kind(ItemKind::redacted), "Сообщение удалено", std::nullopt},
        {"undecryptable", of_kind(ItemKind::undecryptable), "Не расшифровано", "Новое сообщение"},
        {"text lines", msg({{"msgtype", "m.text"}, {"body", "\n   \n  hello world \nnext"}}), "hello world",
         "\n   \n  hello world \nnext"},
        {"blank text", msg({{"msgtype", "m.text"}, {"body", "   "}}), "", "   "},
        {"long line", msg({{"msgtype", "m.text"}, {"body", long_line}}), std::string(120, 'x'), long_line},
        {"photo no filename", msg({{"msgtype", "m.image"}, {"body", "caption"}}), "Фото", "Фото"},
        {"photo body=filename", msg({{"msgtype", "m.image"}, {"body", "a.jpg"}, {"filename", "a.jpg"}}), "Фото",
         "Фото"},
        {"photo with caption", msg({{"msgtype", "m.image"}, {"body", "look"}, {"filename", "a.jpg"}}), "Фото",
         "look"},
        {"file no filename", msg({{"msgtype", "m.file"}, {"body", "doc.pdf"}}), "Файл", "Файл: doc.pdf"},
        {"file named", msg({{"msgtype", "m.file"}, {"body", "doc.pdf"}, {"filename", "doc.pdf"}}), "Файл",
         "Файл: doc.pdf"},
        {"audio", msg({{"msgtype", "m.audio"}, {"body", "a.ogg"}}), "Голосовое", "Аудио"},
        {"voice", msg({{"msgtype", "m.audio"}, {"body", "a.ogg"}, {"org.matrix.msc3245.voice", json::object()}}),
         "Голосовое", "Голосовое сообщение"},
        {"video note 60 s",
         msg({{"msgtype", "m.video"}, {"body", "кружок.mp4"}, {"info", {{"duration", 60000}}}}), "Видеосообщение",
         "Видеосообщение"},
        {"video note too long",
         msg({{"msgtype", "m.video"}, {"body", "кружок.mp4"}, {"info", {{"duration", 90000}}}}), "Видео",
         "Видеосообщение"},
        {"album blank", msg({{"msgtype", "dm.diviridu.gallery"}, {"body", "  "}}), "Фото", "Альбом"},
        {"album word", msg({{"msgtype", "dm.diviridu.gallery"}, {"body", " trip "}}), "Фото", "trip"},
        {"location", msg({{"msgtype", "m.location"}, {"body", "geo"}}), "geo", "Место на карте"},
        {"server notice", msg({{"msgtype", "m.server_notice"}, {"body", "hi"}}), "hi", "Сообщение"},
        {"spoiler",
         msg({{"msgtype", "m.text"},
              {"body", "the end: he dies"},
              {"format", "org.matrix.custom.html"},
              {"formatted_body", "the end: <span data-mx-spoiler>he <b>dies</b></span>"}}),
         "the end: he dies", "the end: [скрыто]"},
    };
    // EXPECT lets the loop go on after a mismatch, and the case's name in the message tells which
    // row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(content_summary(c.item), c.summary) << c.what;
        EXPECT_EQ(preview_label(c.item), c.label) << c.what;
    }
}

TEST(Previews, AlertTextIsCutAt1500CharactersCountedAsScalarValues) {
    // The letter takes two bytes in UTF-8, so the body is 2000 characters in 4000 bytes. A cut at
    // 1500 bytes would leave 750 letters, and the count below would show it.
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "я";
    auto label = preview_label(msg({{"msgtype", "m.text"}, {"body", body}}));
    // The label is dereferenced right after, so a missing one has to end the test here.
    ASSERT_TRUE(label);
    // 1500 characters of the body plus the ellipsis that marks the cut.
    EXPECT_EQ(char_count(*label), 1501u);
    EXPECT_TRUE(label->ends_with("…"));
}

// A user list in m.mentions decides by itself when it is there, even when empty. Without one, a
// matrix.to link to the user in the formatted body counts as a mention.
TEST(Previews, Mentions) {
    const std::string me = "@me:example.org";
    // The plain body never holds the user's ID, so a mention found in such a message must come
    // from the link.
    auto html = [](std::string href) {
        return msg({{"msgtype", "m.text"},
                    {"body", "hi"},
                    {"format", "org.matrix.custom.html"},
                    {"formatted_body", "<a href=\"" + href + "\">x</a>"}});
    };
    // In the encoded link %40 stands for @ and %3A for the colon, so it has to be decoded before
    // it is compared. A link that goes on to /$ev points at an event and not at the user, and
    // "@:example.org" has no name before the colon, so neither counts.
    struct {
        const char* what;
        ItemContent item;
        bool want;
    } cases[] = {
        {"listed", msg({{"msgtype", "m.text"}, {"m.mentions", {{"user_ids", {me}}}}}), true},
        {"empty list beats html",
         [&] {
             // The same link gives true in the "plain permalink" case, so the false expected here
             // can come only from the empty list added on the next line.
             auto m = html("https://matrix.to/#/@me:example.org");
             m.content["m.mentions"] = {{"user_ids", json::array()}};
             return m;
         }(),
         false},
        {"plain permalink", html("https://matrix.to/#/@me:example.org"), true},
        {"encoded permalink", html("https://matrix.to/#/%40me%3Aexample.org"), true},
        {"event permalink", html("https://matrix.to/#/@me:example.org/$ev"), false},
        {"room permalink", html("https://matrix.to/#/#room:example.org"), false},
        {"no localpart", html("https://matrix.to/#/@:example.org"), false},
        {"someone else", html("https://matrix.to/#/@you:example.org"), false},
        {"not a message", of_kind(ItemKind::sticker), false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions_me(c.item, me), c.want) << c.what;
}

// An empty name is treated like a missing one: both fall back to the part of the ID between @ and
// the colon, "bob" for "@bob:x.org".
TEST(Previews, NameOrLocalpart) {
    EXPECT_EQ(name_or_localpart(std::nullopt, "@bob:x.org"), "bob");
    EXPECT_EQ(name_or_localpart(std::string(), "@bob:x.org"), "bob");
    EXPECT_EQ(name_or_localpart(std::string("Боб"), "@bob:x.org"), "Боб");
}

// --- rows --------------------------------------------------------------------------------------------

const std::string me = "@me:example.org";

// Two joined members keep the room from passing for the user's own room alone, and the name equals
// the ID so that a replaced name is easy to tell. Without a stamp the room sorts after those that
// have one.
room::RoomInfo joined(std::string id, std::optional<std::int64_t> stamp = std::nullopt) {
    room::RoomInfo r;
    r.room_id = std::move(id);
    r.display_name = r.room_id;
    r.recency_stamp = stamp;
    r.joined_count = 2;
    return r;
}

// A plain message with neither a state key nor a redaction, so by default it yields a preview.
// Tests that need another kind of event change the result afterwards.
room::LatestEvent text_event(std::string id, std::string sender, std::int64_t ts, std::string body = "hi") {
    room::LatestEvent e;
    e.event_id = std::move(id);
    e.sender = std::move(sender);
    e.ts = ts;
    e.type = "m.room.message";
    e.content = {{"msgtype", "m.text"}, {"body", body}};
    return e;
}

// Reduces the rows to their IDs in order, so one comparison checks which rooms are listed and how
// they are sorted.
std::vector<std::string> ids(const std::vector<RoomRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// !C has the highest stamp, 9. !A and !D tie at 5 and keep their input order, and !B has no stamp
// and goes last.
TEST(Rows, OrderedByRecencyRoomsWithoutStampLast) {
    RowsInput in;
    in.own_user_id = me;
    in.rooms = {joined("!A", 5), joined("!B"), joined("!C", 9), joined("!D", 5)};
    EXPECT_EQ(ids(build_room_rows(in)), (std::vector<std::string>{"!C", "!A", "!D", "!B"}));
    EXPECT_TRUE(build_room_rows(RowsInput{}).empty());
}

// The stamp of 1 is below the 9 of the ordinary room in the cases, so when a tagged room comes out
// on top it got there by being the saved room and not by recency.
room::RoomInfo tagged(std::string id, std::vector<std::string> creators, std::int64_t joined_count) {
    auto r = joined(std::move(id), 1);
    r.topic = "ru.dastrin.drelt.saved";
    r.creation.creators = std::move(creators);
    r.joined_count = joined_count;
    return r;
}

// A room is taken for the saved one when account data names it, whoever created it, or when it
// carries the tag, was created by the user and has a single member. The tag by itself proves
// nothing, since the creator of any group can set its topic.
TEST(Rows, SavedRoomNeedsAccountDataOrOwnRoomAloneNotJustATopic) {
    struct {
        const char* what;
        std::vector<room::RoomInfo> rooms;
        // The room ID from account data, handed over as saved_room; nullopt leaves the choice to
        // the topic, the creators and the member count.
        std::optional<std::string> named;
        std::vector<std::string> want;  // first row saved when want_saved
        bool want_saved;
    } cases[] = {
        {"someone's group with the tag", {joined("!g", 9), tagged("!t", {"@eve:example.org"}, 5)}, std::nullopt,
         {"!g", "!t"}, false},
        {"own room alone goes first", {joined("!g", 9), tagged("!s", {me}, 1)}, std::nullopt, {"!s", "!g"}, true},
        {"own room with a guest", {joined("!g", 9), tagged("!s", {me}, 2)}, std::nullopt, {"!g", "!s"}, false},
        {"named in account data", {joined("!g", 9), tagged("!t", {"@eve:example.org"}, 5)}, "!t", {"!t", "!g"}, true},
        {"phone form of the tag", {joined("!g", 9), [] {
                                       // A second topic string is accepted as the tag under the
                                       // same conditions: the user's own room with one member.
                                       auto r = tagged("!p", {me}, 1);
                                       r.topic = "ru.dastrin.qavu.saved";
                                       return r;
                                   }()},
         std::nullopt, {"!p", "!g"}, true},
        {"two own rooms, account data names the second", {tagged("!s1", {me}, 1), tagged("!s2", {me}, 1)}, "!s2",
         {"!s2"}, true},
        {"two own rooms, the later one stays", {tagged("!s1", {me}, 1), tagged("!s2", {me}, 1)}, std::nullopt,
         {"!s2"}, true},
    };
    // With two own tagged rooms a single row is expected: the other room isn't listed as an
    // ordinary chat, it drops out. Both have stamp 1, so recency can't choose between them.
    for (auto& c : cases) {
        RowsInput in;
        in.own_user_id = me;
        in.rooms = c.rooms;
        in.saved_room = c.named;
        auto rows = build_room_rows(in);
        EXPECT_EQ(ids(rows), c.want) << c.what;
        // front() on an empty vector is undefined, so the test must stop here if no row came back.
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().saved, c.want_saved) << c.what;
        // The saved row gets fixed texts in place of the room's own. The helper set the name to
        // the room ID, so finding "Избранное" shows that it was replaced.
        if (c.want_saved) {
            EXPECT_EQ(rows.front().name, "Избранное") << c.what;
            EXPECT_EQ(rows.front().last, "Заметки") << c.what;
            EXPECT_FALSE(rows.front().avatar) << c.what;
        }
    }
}

// Tick values: 0 for no tick, 1 for an own message nobody else has read, 2 for one that someone
// else has read.
TEST(Rows, TicksFromReceiptsStayAtTwoWhenThePartnerReadsOn) {
    // Positions in the timeline, where a higher number is later. With $mine at 10, a receipt on
    // $later at 20 covers it and gives 2, while one on $earlier at 5 does not and leaves 1.
    const std::map<std::string, std::int64_t> order{{"$mine", 10}, {"$later", 20}, {"$earlier", 5}};
    // Builds receipt content nested as event, then receipt type, then user, the shape in which
    // Matrix delivers receipts.
    auto receipts_with = [](std::string user, std::string event, std::string type = "m.read",
                            std::string thread = "") {
        room::Receipts r;
        json content;
        json rec{{"ts", 1}};
        // The key is left out unless a thread is given, as an unthreaded receipt has no thread_id
        // at all. "main" stands for the main timeline, so such a receipt counts for the room's
        // messages too.
        if (!thread.empty()) rec["thread_id"] = thread;
        content[event][type][user] = rec;
        r.apply(content);
        return r;
    };
    struct {
        const char* what;
        room::LatestEvent latest;
        room::Receipts receipts;
        std::uint8_t want;
    } cases[] = {
        {"partner's message", text_event("$mine", "@bob:example.org", 1), receipts_with("@bob:example.org", "$mine"),
         0},
        {"own, nobody read", text_event("$mine", me, 1), {}, 1},
        {"own, only own receipt", text_event("$mine", me, 1), receipts_with(me, "$mine"), 1},
        {"own, read", text_event("$mine", me, 1), receipts_with("@bob:example.org", "$mine"), 2},
        {"own, read privately in main thread", text_event("$mine", me, 1),
         receipts_with("@bob:example.org", "$mine", "m.read.private", "main"), 2},
        {"own, partner read on past it", text_event("$mine", me, 1), receipts_with("@bob:example.org", "$later"), 2},
        {"own, partner's receipt is older", text_event("$mine", me, 1),
         receipts_with("@bob:example.org", "$earlier"), 1},
        {"own, empty preview", [] {
             // An event type without a preview text leaves the row without a tick, even though the
             // message is the user's own and the partner has read it.
             auto e = text_event("$mine", me, 1);
             e.type = "m.custom";
             return e;
         }(),
         receipts_with("@bob:example.org", "$mine"), 0},
    };
    for (auto& c : cases) {
        RowsInput in;
        in.own_user_id = me;
        auto r = joined("!r", 1);
        r.latest = c.latest;
        in.rooms = {r};
        // The builder asks for receipts and event positions through callbacks. They capture by
        // reference, which holds because the case and the order map outlive the input.
        in.receipts = [&](const std::string&) { return c.receipts; };
        in.event_order = [&](const std::string&, const std::string& ev) -> std::optional<std::int64_t> {
            auto it = order.find(ev);
            // An event whose place isn't known is answered with nullopt, not with a made-up number
            // that would compare as earlier or later.
            if (it == order.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(build_room_rows(in).at(0).tick, c.want) << c.what;
    }
}

// Six rooms go in at once. Their stamps fall from 3 to 1 and the last three have none, so the rows
// come out in input order and the indexes below match the list of rooms.
TEST(Rows, FieldsOfOneRow) {
    RowsInput in;
    in.own_user_id = me;
    in.now_ms = 1'000'000;

    auto dm = joined("!dm", 3);
    // The first target is not a user ID and must be skipped, so the peer is the second one.
    dm.direct_targets = {"not-a-user", "@bob:example.org"};
    // The room has no avatar of its own here, so the row's picture comes from the partner's hero
    // entry.
    dm.heroes = {{"@bob:example.org", "Боб", "mxc://x/bob"}};
    dm.unread = 4;
    auto e = text_event("$1", "@bob:example.org", 777, "привет");
    e.sender_name = "Боб";
    dm.latest = e;

    auto redacted = joined("!red", 2);
    redacted.latest = text_event("$2", "@bob:example.org", 500);
    // A redacted latest event gives neither a text nor a time, so the row's ts stays 0 although
    // the event has 500.
    redacted.latest->redacted = true;

    auto state = joined("!state", 1);
    auto st = text_event("$3", "@bob:example.org", 400);
    st.type = "m.room.member";
    // The state key makes this a state event. It has no preview text, yet its time is kept: the
    // row shows an empty last and ts 400, unlike the redacted one.
    st.state_key = "@bob:example.org";
    state.latest = st;
    // With no display name the row falls back to "Без названия".
    state.display_name.clear();

    auto admin = joined("!adm");
    // The alias counts on the user's own server, example.org; the same alias on other.org below
    // must not make an admin room.
    admin.canonical_alias = "#admins:example.org";
    auto foreign_admin = joined("!fadm");
    foreign_admin.canonical_alias = "#admins:other.org";
    auto conduit = joined("!cond");
    // The second way to an admin room: its creator is the conduit user of the user's own server,
    // with no alias needed.
    conduit.creation.creators = {"@conduit:example.org"};

    in.rooms = {dm, redacted, state, admin, foreign_admin, conduit};
    auto rows = build_room_rows(in);
    // The indexes below reach up to 5, so a wrong count has to end the test before they are used.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].id, "!dm");
    EXPECT_TRUE(rows[0].dm);
    EXPECT_EQ(rows[0].peer, "@bob:example.org");
    EXPECT_EQ(rows[0].avatar, "mxc://x/bob");
    EXPECT_EQ(rows[0].unread, 4u);
    EXPECT_EQ(rows[0].last, "привет");
    EXPECT_EQ(rows[0].ts, 777u);
    EXPECT_EQ(rows[0].sender_name, "Боб");
    EXPECT_EQ(rows[0].alert_text, "привет");
    EXPECT_FALSE(rows[0].own_last);
    EXPECT_FALSE(rows[0].real);

    EXPECT_EQ(rows[1].last, "");
    EXPECT_EQ(rows[1].ts, 0u);
    EXPECT_EQ(rows[2].last, "");
    EXPECT_EQ(rows[2].ts, 400u);
    EXPECT_EQ(rows[2].name, "Без названия");
    EXPECT_TRUE(rows[3].admin);
    EXPECT_FALSE(rows[4].admin);
    EXPECT_TRUE(rows[5].admin);
}

// An own message on its way stands for its row: queued or failed it shows without a tick, sent it ticks
// like any own message, and once sync has brought it the room's own latest event speaks again.
TEST(Rows, OwnEchoStandsForTheRowUntilSyncBringsIt) {
    // The time of 50 lies between the 10 and the 90 given to the room's latest events in this
    // test, so the same echo can be the newer or the older one. An unsent echo has no event ID.
    auto echo_of = [](const char* body, bool sent, std::string event_id = "") {
        LocalLatest l;
        l.event.sender = me;
        l.event.ts = 50;
        l.event.type = "m.room.message";
        l.event.content = {{"msgtype", "m.text"}, {"body", body}};
        l.event.event_id = std::move(event_id);
        l.sent = sent;
        return l;
    };
    // A receipt on the echo's own event. In the "sent and read" case that event has no known
    // position yet, so the second tick has to come from the matching ID and not from comparing
    // places.
    room::Receipts read_by_bob;
    read_by_bob.apply(json{{"$sent", {{"m.read", {{"@bob:example.org", {{"ts", 1}}}}}}}});
    struct {
        const char* what;
        std::optional<LocalLatest> echo;
        bool synced;  // the echo's event is in the room's timeline already
        room::Receipts receipts;
        std::string last;
        std::uint64_t ts;
        std::uint8_t tick;
        bool own;
    } cases[] = {
        {"no echo", std::nullopt, false, {}, "от Боба", 10, 0, false},
        {"queued", echo_of("в пути", false), false, {}, "в пути", 50, 0, true},
        {"sent, not yet back from sync", echo_of("ушло", true, "$sent"), false, {}, "ушло", 50, 1, true},
        {"sent and read", echo_of("ушло", true, "$sent"), false, read_by_bob, "ушло", 50, 2, true},
        {"sent and back from sync", echo_of("ушло", true, "$sent"), true, {}, "от Боба", 10, 0, false},
    };
    // A sent echo older than the room's latest event (its own copy long out of the local timeline) is
    // never taken for the latest again.
    {
        // No event_order is given, so the times have to settle it: the echo's 50 is older than the
        // room's 90.
        RowsInput in;
        in.own_user_id = me;
        auto r = joined("!old", 1);
        r.latest = text_event("$bob", "@bob:example.org", 90, "новее");
        in.rooms = {r};
        in.local_echo = [&](const std::string&) { return std::optional<LocalLatest>(echo_of("давно", true, "$sent")); };
        EXPECT_EQ(build_room_rows(in).at(0).last, "новее");
    }
    for (const auto& c : cases) {
        RowsInput in;
        in.own_user_id = me;
        auto r = joined("!r", 1);
        r.latest = text_event("$bob", "@bob:example.org", 10, "от Боба");
        in.rooms = {r};
        in.local_echo = [&](const std::string&) { return c.echo; };
        in.receipts = [&](const std::string&) { return c.receipts; };
        in.event_order = [&](const std::string&, const std::string& ev) -> std::optional<std::int64_t> {
            if (ev == "$bob") return 1;
            // The only effect of the synced flag. Once $sent has a position in the timeline, the
            // echo gives way to the room's latest event even though its time of 50 is newer than
            // 10.
            if (ev == "$sent" && c.synced) return 2;
            return std::nullopt;
        };
        const RoomRow row = build_room_rows(in).at(0);
        EXPECT_EQ(row.last, c.last) << c.what;
        EXPECT_EQ(row.ts, c.ts) << c.what;
        EXPECT_EQ(row.tick, c.tick) << c.what;
        EXPECT_EQ(row.own_last, c.own) << c.what;
        // Checks that an alert text is absent, and just for own rows; for the partner's message
        // the expression is false either way.
        EXPECT_FALSE(row.alert_text && c.own) << c.what << ": an own message raises no alert";
    }
    // A queued or failed echo gives way to a newer event, someone else's or the user's own from another
    // device: its text, time, alert text and tick show, and only an own one keeps the alerts quiet.
    for (const bool own_newer : {false, true}) {
        RowsInput in;
        in.own_user_id = me;
        auto r = joined("!after", 1);
        r.latest = text_event("$later", own_newer ? me : "@bob:example.org", 90, "потом");
        in.rooms = {r};
        in.local_echo = [&](const std::string&) {
            return std::optional<LocalLatest>(echo_of("застряло", false));
        };
        const RoomRow row = build_room_rows(in).at(0);
        EXPECT_EQ(row.last, "потом") << own_newer;
        EXPECT_EQ(row.ts, 90u) << own_newer;
        EXPECT_EQ(row.own_last, own_newer);
        // Unlike an echo, an own event from sync still carries an alert text, so whoever raises
        // alerts has to look at own_last as well.
        EXPECT_TRUE(row.alert_text.has_value()) << own_newer;
        // There are no receipts here, so the own message stays at one tick.
        EXPECT_EQ(row.tick, own_newer ? 1 : 0);
    }
    // A room whose only message is on its way.
    RowsInput in;
    in.own_user_id = me;
    // This room has no latest event at all, so the row's text can come only from the echo.
    in.rooms = {joined("!empty", 1)};
    in.local_echo = [&](const std::string&) { return std::optional<LocalLatest>(echo_of("первое", false)); };
    EXPECT_EQ(build_room_rows(in).at(0).last, "первое");
}

}  // namespace
}  // namespace drelt::core::lib
