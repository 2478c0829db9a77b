// In-chat lists through `todo_new`, `todo_set` and `todo_check` against the homeserver and the peer: the
// messages the peer gets, ids kept across edits, the answers, and whose replace the open chat applies.
#include "drelt/core/compose/chat_lists.hpp"
#include "files_live.hpp"

namespace drelt::app::test {
namespace {

json list_op(const std::string& of, const json& set) {
    return {{"msgtype", "m.notice"}, {"body", "«Чужой»: список изменён"}, {"ru.dastrin.drelt.list.op", {{"of", of}, {"set", set}}}};
}

// The index is appended to the stem, so every text differs: `texts(3, "п")` gives п0, п1, п2.
std::vector<std::string> texts(std::size_t n, const std::string& stem) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// Steps here depend on their order. Each `next_from_me` is expected to yield the message of the
// command just before it, so a new command that sends something needs its own read, or the later
// comparisons shift by one message.
TEST_F(FilesLive, ListsArePostedEditedAndCheckedAsTheirAuthorMeans) {
    // The counts are judged before any chat is needed.
    EXPECT_EQ(invoke("todo_new", {{"title", "x"}, {"items", texts(201, "п")}, {"note", ""}}).value,
              "Пунктов больше 200 — раздели на два списка.");
    EXPECT_EQ(invoke("todo_new", {{"title", "x"}, {"items", json::array()}, {"note", ""}}).value,
              "Нужен хотя бы один пункт.");
    // One item is a valid count, so this call gets as far as the chat check. With the two refusals
    // above it fixes the order: the count is judged first, then the open chat.
    EXPECT_EQ(invoke("todo_new", {{"title", "x"}, {"items", {"a"}}, {"note", ""}}).value, "Чат не открыт.");

    const std::string room = own_group();
    open(room);
    std::int64_t since = mark();
    // The limit is inclusive: 201 items were refused above, and 200 must go out whole in one
    // message.
    ASSERT_TRUE(invoke("todo_new", {{"title", "Двести"}, {"items", texts(200, "п")}, {"note", ""}}).ok);
    const json two_hundred = next_from_me(room, since)["content"];
    EXPECT_EQ(two_hundred["ru.dastrin.drelt.list"]["i"].size(), 200u);

    // No title: "Список" heads the body; the echo is a list before the server has it.
    {
        // Catches the PUT whose body contains "эхоа" and keeps it waiting, so the item exists as a
        // local echo alone. The block ends the hold; the read after it needs the message to have
        // reached the server.
        ts::Hold hold({.method = "PUT", .path = "/send/m.room.message/", .body = "эхоа"});
        ASSERT_TRUE(invoke("todo_new", {{"title", ""}, {"items", {"эхоа", "эхоб"}}, {"note", ""}}).ok);
        // The request must be caught before the chat is looked at. Only then is it certain that
        // what the chat shows does not come from the server.
        ASSERT_TRUE(hold.wait_caught(1));
        // The item sought has no event id yet, hence the explicit `false`. The other lookups by
        // body keep the default and go on to use the event id.
        const json echo = item_with_body(room, "Список\n- эхоа\n- эхоб", false);
        ASSERT_FALSE(echo.is_null());
        EXPECT_TRUE(echo["event"].is_null());
        // The heading is put into the body alone. The list data keeps the empty title, in the echo
        // here and in the sent content below.
        EXPECT_EQ(echo["todo"]["t"], "");
        EXPECT_EQ(echo["todo"]["i"].size(), 2u);
    }
    const json untitled = next_from_me(room, since)["content"];
    EXPECT_EQ(untitled["msgtype"], "m.text");
    EXPECT_EQ(untitled["body"], "Список\n- эхоа\n- эхоб");
    EXPECT_EQ(untitled["ru.dastrin.drelt.list"]["t"], "");
    EXPECT_FALSE(untitled.contains("format"));

    // The body is the title, one "- " line for each item and the note as a last line without a
    // dash, which is the text the lookup below searches for.
    ASSERT_TRUE(invoke("todo_new", {{"title", "Дела"}, {"items", {"a", "b", "c"}}, {"note", "к вечеру"}}).ok);
    // The ids come from the message as it was sent, not from the open chat, so the later edits are
    // compared with what other clients have received.
    const json posted = next_from_me(room, since)["content"]["ru.dastrin.drelt.list"];
    const json list = item_with_body(room, "Дела\n- a\n- b\n- c\nк вечеру");
    ASSERT_FALSE(list.is_null());
    const std::string event = list["event"];
    // Finds an item by its text and gives its id, or an empty string when no item has that text.
    // The three posted texts differ, so taking the first match is enough here.
    auto id_of = [&](const json& items, const std::string& x) {
        for (const auto& i : items)
            if (i["x"] == x) return i["id"].get<std::string>();
        return std::string();
    };
    const std::string id_a = id_of(posted["i"], "a"), id_b = id_of(posted["i"], "b"), id_c = id_of(posted["i"], "c");

    // This check has to come before the edits: the `done` columns of the cases below follow this
    // one mark on "a" through every reordering.
    ASSERT_TRUE(invoke("todo_check", {{"list", event}, {"item", id_a}, {"on", true}}).ok);
    const json check = next_from_me(room, since)["content"];
    EXPECT_EQ(check["msgtype"], "m.notice");
    EXPECT_EQ(check["body"], "«Дела»: отмечено «a»");
    // The whole object is compared, so an extra key would fail too. A check carries the list's
    // event id, the item's id and the new state, never the list itself.
    EXPECT_EQ(check["ru.dastrin.drelt.list.op"], (json{{"of", event}, {"id", id_a}, {"d", true}}));

    // `ids` and `done` run parallel to `items`. The cases share one list, and each edit starts
    // from what the one before it left, so they cannot be reordered on their own.
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::vector<std::string> ids;  // "" for a new one
        std::vector<bool> done;        // as the open chat shows it after
    };
    // Ids follow the text, not the position. From a, b, c the first case moves all three with
    // their ids. "B" matches no old text, so it gets a new id and `id_b` leaves the list. In the
    // last case a single old "a" exists: the first "a" takes `id_a`, the second gets a new id and
    // stays unchecked.
    const Case cases[] = {
        {"reordered", {"c", "a", "b"}, {id_c, id_a, id_b}, {false, true, false}},
        {"one text changed", {"c", "a", "B"}, {id_c, id_a, ""}, {false, true, false}},
        {"two for one", {"a", "a"}, {id_a, ""}, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(invoke("todo_set", {{"list", event}, {"title", "Дела"}, {"items", c.items}, {"note", ""}}).ok);
        const json op = next_from_me(room, since)["content"];
        EXPECT_EQ(op["body"], "«Дела»: список изменён");
        const json set = op["ru.dastrin.drelt.list.op"]["set"];
        EXPECT_EQ(op["ru.dastrin.drelt.list.op"]["of"], event);
        ASSERT_EQ(set["i"].size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(set["i"][i]["x"], c.items[i]);
            if (c.ids[i].empty()) {
                // A new item must not take over any of the three first ids, not even one whose
                // item has left the list, or a check meant for the old item would land on the new
                // one.
                for (const auto& old : {id_a, id_b, id_c}) EXPECT_NE(set["i"][i]["id"], old);
            } else {
                EXPECT_EQ(set["i"][i]["id"], c.ids[i]);
            }
        }
        json want = json::array();
        for (const auto& x : c.items) want.push_back(x);
        // The event id stays the same across edits, so the texts tell the new state from the old
        // one. That works because every case changes them: a, b, c becomes c, a, b, then c, a, B,
        // then a, a.
        const json shown = item(room, [&](const json& m) {
            json xs = json::array();
            for (const auto& i : field(m, "/todo/i")) xs.push_back(i["x"]);
            return m["event"] == event && xs == want;
        });
        ASSERT_FALSE(shown.is_null());
        // The mark belongs to the id: "a" was checked at index 0, shows as done at index 1 in the
        // first two cases and at index 0 again in the last.
        for (std::size_t i = 0; i < c.done.size(); ++i) EXPECT_EQ(shown["todo"]["i"][i]["d"], c.done[i]) << i;
    }

    // An item edited away, a list hidden here.
    const std::size_t journal = core::test::journal_mark();
    // `id_b` went away when "b" became "B" under a new id. A check by the old id is refused and
    // does not fall on whatever item stands in that place now.
    EXPECT_EQ(invoke("todo_check", {{"list", event}, {"item", id_b}, {"on", true}}).value, "Пункта уже нет.");
    EXPECT_EQ(journal_count(journal, "! отметка списка: Пункта уже нет."), 1u);
    ASSERT_TRUE(invoke("delete", {{"id", list["id"]}, {"event", event}, {"all", false}}).ok);
    // `id_a` was still in the list when it was hidden, so this answer is about the list, not the
    // item.
    EXPECT_EQ(invoke("todo_check", {{"list", event}, {"item", id_a}, {"on", false}}).value, "Списка уже нет.");
    EXPECT_EQ(invoke("todo_set", {{"list", event}, {"title", "x"}, {"items", {"a"}}, {"note", ""}}).value,
              "Списка уже нет.");
    // The check refused for the same cause does not add to this count, since its journal line has
    // a prefix of its own.
    EXPECT_EQ(journal_count(journal, "! правка списка: Списка уже нет."), 1u);

    // A send the queue cannot take: "Не отправилось" for a new list, the cause itself for an edit.
    const std::string not_text = "\xff\xfe";
    // Calls the core directly with bytes that are not UTF-8. The JSON library throws type_error
    // 316 when it has to write such a string out, which makes the send fail before any request.
    EXPECT_EQ(run_error(core::chat::todo_new(core_, not_text, {"a"}, "")), "Не отправилось");
    EXPECT_EQ(journal_count(journal, "! новый список: [json.exception.type_error.316]"), 1u);
    // The untitled list is used because the first one is hidden by now: an edit of that one would
    // be answered "Списка уже нет." and never reach the queue.
    const json other = item_with_body(room, "Список\n- эхоа\n- эхоб");
    ASSERT_FALSE(other.is_null());
    auto refused = run_error(core::chat::todo_set(core_, other["event"], not_text, {"эхоа"}, ""));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find("[json.exception.type_error.316]"), 0u) << *refused;
    // No refusal above, and no hiding for oneself alone, may have put a message into the room
    // after the last edit op.
    nothing_since(room, since);
}

TEST_F(FilesLive, APeersReplaceCountsInADirectChatAndFromNoMemberOfAGroup) {
    // Our group: the peer is a member there, neither the list's author nor an admin.
    const std::string group = own_group();
    open(group);
    ASSERT_TRUE(invoke("todo_new", {{"title", "Общий"}, {"items", {"x"}}, {"note", ""}}).ok);
    const json ours = item_with_body(group, "Общий\n- x");
    ASSERT_FALSE(ours.is_null());
    const std::string x_id = ours["todo"]["i"][0]["id"];
    // The op goes out as a raw event and the server accepts it from any member. Refusing it is up
    // to the chat that reads it, and that is what is tested here.
    peer_->must({{"cmd", "send_event"}, {"room", group}, {"type", "m.room.message"},
                 {"content", list_op(ours["event"], {{"t", "Чужой"}, {"i", {{{"id", "z"}, {"x", "z"}}}}, {"n", ""}})}});
    // Anyone may check.
    peer_->must({{"cmd", "send_event"},
                 {"room", group},
                 {"type", "m.room.message"},
                 {"content", {{"msgtype", "m.notice"},
                              {"body", "«Общий»: отмечено «x»"},
                              {"ru.dastrin.drelt.list.op", {{"of", ours["event"]}, {"id", x_id}, {"d", true}}}}}});
    // Serves as a barrier. It is sent after the replace and the check, so once it is shown both
    // have been taken in, and an unchanged title means the replace was refused, not that it is
    // late.
    peer_->must({{"cmd", "send_text"}, {"room", group}, {"body", "после правки"}});
    ASSERT_FALSE(item(group, [](const json& m) { return m.value("body", "") == "после правки"; }).is_null());
    const json kept = item(group, [&](const json& m) { return m["event"] == ours["event"]; });
    EXPECT_EQ(kept["todo"]["t"], "Общий");
    // Comparing the whole array shows both results at once: the item and its id survived the
    // peer's replace, and the peer's check set `d`.
    EXPECT_EQ(kept["todo"]["i"], (json::array({{{"id", x_id}, {"x", "x"}, {"d", true}}})));
    for (const auto& m : items(group)) EXPECT_NE(m.value("body", ""), "«Чужой»: список изменён");

    // The peer's group, where we are a member: its list is not ours to replace.
    const std::string theirs = peer_room(false);
    // Written by hand with the known id "y1", so the check further down can name the item without
    // reading it back.
    peer_->must({{"cmd", "send_event"},
                 {"room", theirs},
                 {"type", "m.room.message"},
                 {"content", {{"msgtype", "m.text"},
                              {"body", "Их\n- y"},
                              {"ru.dastrin.drelt.list", {{"t", "Их"}, {"i", {{{"id", "y1"}, {"x", "y"}}}}, {"n", ""}}}}}});
    open(theirs);
    const json their_list = item_with_body(theirs, "Их\n- y");
    ASSERT_FALSE(their_list.is_null());
    // The flag tells the page whether to offer editing. The command is tried separately below, as
    // it has to refuse on its own.
    EXPECT_EQ(their_list["todo"]["can_edit"], false);
    const std::size_t journal = core::test::journal_mark();
    EXPECT_EQ(invoke("todo_set", {{"list", their_list["event"]}, {"title", "Моё"}, {"items", {"y"}}, {"note", ""}}).value,
              "Править этот список может только его автор или админ.");
    EXPECT_EQ(journal_count(journal, "! правка списка: Править этот список может только его автор или админ."), 1u);
    // The same user on the same list: replacing it takes its author or an admin, checking an item
    // does not.
    EXPECT_TRUE(invoke("todo_check", {{"list", their_list["event"]}, {"item", "y1"}, {"on", true}}).ok);

    // A direct chat: the other member's replace applies.
    const std::string direct = peer_room(false);
    // In Matrix the `m.direct` account data maps a user id to an array of room ids. This write
    // makes the room a direct chat with the peer, which its two members alone would not.
    ASSERT_TRUE(call_ok(account_, "PUT",
                        "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) + "/account_data/m.direct",
                        {{bob_.user_id, {direct}}}));
    // The account data comes back through sync. The test waits until the core marks the room as
    // direct, because until then the peer's replace could be judged by the rule for groups.
    ASSERT_TRUE(eventually([&] {
        // The row points into the snapshot, so the snapshot is kept while it is read.
        const auto state = core_->state();
        const auto* row = row_of(state, direct);
        return row && row->dm;
    }));
    open(direct);
    ASSERT_TRUE(invoke("todo_new", {{"title", "Наш"}, {"items", {"q"}}, {"note", ""}}).ok);
    const json shared = item_with_body(direct, "Наш\n- q");
    ASSERT_FALSE(shared.is_null());
    // The same kind of op that the group refused above; what differs is that the room is a direct
    // chat.
    peer_->must({{"cmd", "send_event"}, {"room", direct}, {"type", "m.room.message"},
                 {"content", list_op(shared["event"], {{"t", "Вместе"}, {"i", {{{"id", "w"}, {"x", "w"}}}}, {"n", ""}})}});
    const json changed = item(direct, [&](const json& m) {
        return m["event"] == shared["event"] && field(m, "/todo/t") == "Вместе";
    });
    ASSERT_FALSE(changed.is_null());
    // A replace swaps the whole list: "q" is gone, the id "w" is taken from the op as it stands,
    // and an item nobody has checked shows `d` as false.
    EXPECT_EQ(changed["todo"]["i"], (json::array({{{"id", "w"}, {"x", "w"}, {"d", false}}})));
}

// In an encrypted group a replace counts only from a sender its decryption binds to the room key: the
// peer's replace of its own list, and ours, which must still hold once the server's copy replaces its echo.
TEST_F(FilesLive, ReplacesInAnEncryptedGroupCountOnceTheirDecryptionVouchesForTheSender) {
    const std::string room = peer_room(true);
    open(room);
    const json body = {{"msgtype", "m.text"},
                       {"body", "Шифр\n- a"},
                       {"ru.dastrin.drelt.list", {{"t", "Шифр"}, {"i", {{{"id", "a1"}, {"x", "a"}}}}, {"n", ""}}}};
    peer_->must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"}, {"content", body}});
    const json list = item_with_body(room, "Шифр\n- a");
    ASSERT_FALSE(list.is_null());
    // The item keeps its id and text, so the new title is the one thing by which the lookup below
    // can tell that the replace was applied.
    peer_->must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                 {"content", list_op(list["event"], {{"t", "Шифр 2"}, {"i", {{{"id", "a1"}, {"x", "a"}}}}, {"n", ""}})}});
    EXPECT_FALSE(item(room, [&](const json& m) {
                     return m["event"] == list["event"] && field(m, "/todo/t") == "Шифр 2";
                 }).is_null());

    std::int64_t since = mark();
    ASSERT_TRUE(invoke("todo_new", {{"title", "Наш шифр"}, {"items", {"b"}}, {"note", ""}}).ok);
    const json ours = item_with_body(room, "Наш шифр\n- b");
    ASSERT_FALSE(ours.is_null());
    // Takes the posted list's own message out of the way, so the next read gives the edit op.
    next_from_me(room, since);
    ASSERT_TRUE(invoke("todo_set", {{"list", ours["event"]}, {"title", "Наш шифр 2"}, {"items", {"b", "c"}}, {"note", ""}}).ok);
    EXPECT_EQ(next_from_me(room, since)["content"]["body"], "«Наш шифр 2»: список изменён");
    // The peer's next message comes after our replace: by then the server's copy has replaced the echo.
    peer_->must({{"cmd", "send_text"}, {"room", room}, {"body", "после шифра"}});
    ASSERT_FALSE(item(room, [](const json& m) { return m.value("body", "") == "после шифра"; }).is_null());
    const json kept = item(room, [&](const json& m) { return m["event"] == ours["event"]; });
    // A replace dropped along with its echo would bring back the title "Наш шифр" and the single
    // item "b".
    EXPECT_EQ(field(kept, "/todo/t"), "Наш шифр 2");
    EXPECT_EQ(field(kept, "/todo/i").size(), 2u);
}

}  // namespace
}  // namespace drelt::app::test
