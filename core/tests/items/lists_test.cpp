// In-chat lists: parsing with limits, operations applied to earlier lists, who may replace a list, and
// operations whose sender no decryption vouched for.
#include <gtest/gtest.h>

#include "drelt/core/chat/own_content.hpp"
#include "fixture.hpp"

namespace drelt::core::chat::test {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ParseList, TextsAreTrimmedAndCutInCharacters) {
    // The letters take two bytes each in UTF-8, so a cut at 500 bytes would leave 250 of them.
    // Trimming has to come before the cut: cutting "  " plus 600 letters at 500 first would leave
    // 498 after the trim.
    json items = json::array({{{"id", "a"}, {"x", "  " + repeat("я", 600) + " "}}});
    MsgTodo list = parse_list({{"t", " " + repeat("ё", 250)}, {"i", items}, {"n", repeat("ж", 501)}});
    EXPECT_EQ(list.t, repeat("ё", 200));
    ASSERT_EQ(list.i.size(), 1u);
    EXPECT_EQ(list.i[0].x, repeat("я", 500));
    EXPECT_EQ(list.n, repeat("ж", 500));
    EXPECT_FALSE(list.i[0].d);
    // The payload has no say in these two. They stay blank here and are filled in when the list is
    // shown in a chat.
    EXPECT_EQ(list.author, "");
    EXPECT_FALSE(list.can_edit);
}

TEST(ParseList, BadItemsAreDroppedAndDoNotCountTowardsTheLimit) {
    json items = json::array();
    // Four entries are rejected in turn: empty id, blank text, text that is not a string, id that
    // is not a string.
    items.push_back({{"id", ""}, {"x", "no id"}});
    items.push_back({{"id", "blank"}, {"x", " \t "}});
    items.push_back({{"id", "n"}, {"x", 5}});
    items.push_back({{"id", 7}, {"x", "id not text"}});
    items.push_back({{"id", "done"}, {"x", "d is not read"}, {"d", true}});
    // A repeated id loses to the first entry that used it, so "d is not read" stays as the text.
    items.push_back({{"id", "done"}, {"x", "repeat"}});
    // With "done" this makes 202 good entries for a limit of 200. Index 0 is "done" and indexes 1
    // to 199 are k0 to k198, so k199 and k200 are cut. If the rejected entries used up the limit,
    // the last one kept would be k193.
    for (int i = 0; i < 201; ++i) items.push_back({{"id", "k" + std::to_string(i)}, {"x", "v"}});
    // A title of the wrong type and a missing note both come out as empty strings.
    MsgTodo list = parse_list({{"t", 3}, {"i", items}});
    ASSERT_EQ(list.i.size(), 200u);
    EXPECT_EQ(list.i[0].id, "done");
    EXPECT_EQ(list.i[0].x, "d is not read");
    EXPECT_FALSE(list.i[0].d);
    EXPECT_EQ(list.i[199].id, "k198");
    EXPECT_EQ(list.t, "");
    EXPECT_EQ(list.n, "");
}

TEST(ParseList, NonObjectGivesEmptyList) {
    MsgTodo list = parse_list(json::array({1, 2}));
    EXPECT_TRUE(list.i.empty());
    EXPECT_EQ(list.t, "");
}

TEST(Keys, PhoneFormAndMentions) {
    // The known prefix is swapped for the phone one, while a key without that prefix is put whole
    // behind it.
    EXPECT_EQ(phone_key("ru.dastrin.drelt.list.op"), "ru.dastrin.qavu.list.op");
    EXPECT_EQ(phone_key("m.custom"), "ru.dastrin.qavu.m.custom");
    // The search runs over raw JSON text and accepts either spelling of the key. The shared prefix
    // alone, as in the last check, is not a match.
    EXPECT_TRUE(mentions_key(R"({"ru.dastrin.qavu.list":{}})", list_key));
    EXPECT_TRUE(mentions_key(R"({"ru.dastrin.drelt.list":{}})", list_key));
    EXPECT_FALSE(mentions_key(R"({"body":"ru.dastrin.drelt"})", list_key));
}

json list_content(const std::string& title, json items, const std::string& key = "ru.dastrin.drelt.list") {
    return {
        {"msgtype", "m.text"}, {"body", title}, {key, {{"t", title}, {"i", std::move(items)}, {"n", ""}}}};
}

json op_content(json op, const std::string& key = "ru.dastrin.drelt.list.op") {
    return {{"msgtype", "m.notice"}, {"body", "список изменён"}, {key, std::move(op)}};
}

// The builders take their items by value, so no test can change this shared constant.
const json milk_bread = json::array({{{"id", "1"}, {"x", "молоко"}}, {{"id", "2"}, {"x", "хлеб"}}});

TEST(ListOps, ToggleMarksDoneAndTheOperationIsNotShown) {
    Chat chat;
    chat.add(message("$l1", alice, list_content("Покупки", milk_bread), 1000));
    chat.add(message("$o1", bob, op_content({{"of", "$l1"}, {"id", "2"}, {"d", true}}), 2000));
    // This operation uses the other key spelling and an id the list lacks. It changes nothing, yet
    // it still must not appear as a row.
    chat.add(message("$o2", bob,
                     op_content({{"of", "$l1"}, {"id", "nope"}, {"d", true}}, "ru.dastrin.qavu.list.op"),
                     3000));
    json items = chat.items();
    ASSERT_EQ(items.size(), 1u);
    // Keys are dumped in alphabetical order, which makes an exact string comparison possible.
    // can_edit is false because the viewer is neither the author nor an admin here.
    EXPECT_EQ(items[0]["todo"].dump(),
              R"({"author":"@alice:hs","can_edit":false,"i":[{"d":false,"id":"1","x":"молоко"},)"
              R"({"d":true,"id":"2","x":"хлеб"}],"n":"","t":"Покупки"})");
}

TEST(ListOps, ToggleWithoutBooleanMarksNotDone) {
    // The null stands for a missing "d"; the text "true" and the number 1 are values that look
    // true without being a boolean.
    for (json d : {json(), json("true"), json(1)}) {
        Chat chat;
        chat.add(message("$l1", alice, list_content("L", milk_bread), 1000));
        // The item is marked done first, so the final false can come only from the second
        // operation.
        chat.add(message("$o1", bob, op_content({{"of", "$l1"}, {"id", "1"}, {"d", true}}), 2000));
        json off = {{"of", "$l1"}, {"id", "1"}};
        if (!d.is_null()) off["d"] = d;
        chat.add(message("$o2", bob, op_content(off), 3000));
        EXPECT_FALSE(chat.only()["todo"]["i"][0]["d"].get<bool>()) << d.dump();
    }
}

TEST(ListOps, OperationOnALaterListOrNoListIsDropped) {
    Chat chat;
    chat.add(text("$t1", bob, "просто текст", 100));  // a plain message: no list to change
    // This operation names $l1 before that list arrives. It is dropped and not kept for later, so
    // item 1 is still not done at the end.
    chat.add(message("$o0", bob, op_content({{"of", "$l1"}, {"id", "1"}, {"d", true}}), 500));
    chat.add(message("$l1", alice, list_content("L", milk_bread), 1000));
    chat.add(message("$o1", bob, op_content({{"of", "$nowhere"}, {"id", "1"}, {"d", true}}), 2000));
    chat.add(message("$o2", bob, op_content({{"of", "$t1"}, {"id", "1"}, {"d", true}}), 2500));
    json items = chat.items();
    // The text and the list remain; none of the three operations leaves a row.
    ASSERT_EQ(items.size(), 2u) << items.dump();
    EXPECT_EQ(items[0]["body"], "просто текст");
    EXPECT_FALSE(items[1]["todo"]["i"][0]["d"].get<bool>());
}

// The target is fixed, so a test using this must give its list the id $l1.
json replace_op(json set) {
    return {{"of", "$l1"}, {"set", std::move(set)}};
}

// Against milk_bread this drops id 1, keeps id 2 with new text and adds id 3, so one replacement
// covers all three outcomes.
const json new_list = {{"t", "Новое"},
                       {"i", {{{"id", "2"}, {"x", "хлеб белый"}}, {{"id", "3"}, {"x", "сыр"}}}},
                       {"n", "к ужину"}};

// One row of the replacement table. proof applies to the replacement event alone, and applied says
// whether the new list should take effect.
struct RightsCase {
    const char* name;
    bool dm;
    bool encrypted;
    std::string op_sender;
    SenderProof proof;
    bool applied;
};

// A plain group accepts a plain sender who is the author or an admin. An encrypted room wants a
// decrypted sender, so even an admin's name on a plain event is refused. In a direct chat the
// replacement goes through with no proof at all.
TEST(ListOps, ReplacementRightsRestOnAVouchedSender) {
    const std::vector<RightsCase> cases = {
        {"author in a plain group", false, false, alice, SenderProof::plain, true},
        {"admin in a plain group", false, false, bob, SenderProof::plain, true},
        {"member in a plain group", false, false, "@eve:hs", SenderProof::plain, false},
        {"member in a direct chat", true, true, "@eve:hs", SenderProof::none, true},
        {"author, decrypted", false, true, alice, SenderProof::decrypted, true},
        {"author named but undecided", false, true, alice, SenderProof::none, false},
        {"admin named by a plain event in an encrypted room", false, true, bob, SenderProof::plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chat chat(c.dm);
        chat.ctx.encrypted = c.encrypted;
        chat.ctx.admins = {bob};
        SenderProof op_proof = c.proof;
        // The list and the earlier toggle always count as decrypted, so the rows differ in how the
        // replacement is judged and not in the state before it. The event id is dereferenced
        // unchecked, so events added here need one.
        chat.ctx.proof_of = [op_proof](const tl::EventItem& e) {
            return *e.event_id == "$o1" ? op_proof : SenderProof::decrypted;
        };
        chat.add(message("$l1", alice, list_content("Старое", milk_bread), 1000));
        // Item 2 is done before the replacement arrives, which gives the kept id a state to carry
        // over.
        chat.add(message("$o0", alice, op_content({{"of", "$l1"}, {"id", "2"}, {"d", true}}), 1500));
        chat.add(message("$o1", c.op_sender, op_content(replace_op(new_list)), 2000));
        json todo = chat.only()["todo"];
        if (c.applied) {
            EXPECT_EQ(todo["t"], "Новое");
            EXPECT_EQ(todo["n"], "к ужину");
            EXPECT_EQ(todo["author"], alice);  // the author stays
            // A failed ASSERT leaves the whole test, so the remaining rows are not run after it.
            ASSERT_EQ(todo["i"].size(), 2u);
            EXPECT_TRUE(todo["i"][0]["d"].get<bool>());   // kept id keeps its done state
            EXPECT_FALSE(todo["i"][1]["d"].get<bool>());  // a new id starts not done
            EXPECT_EQ(todo["i"][0]["x"], "хлеб белый");
        } else {
            // Both lists have two items, so it is the title that shows the old list is still
            // there.
            EXPECT_EQ(todo["t"], "Старое");
            EXPECT_EQ(todo["i"].size(), 2u);
        }
    }
}

TEST(ListOps, WithoutAProofSourceNoRemoteSenderIsVouchedFor) {
    Chat chat;
    // Even the author's own replacement is ignored, because a missing source counts as no proof
    // and not as consent.
    chat.ctx.proof_of = nullptr;
    chat.add(message("$l1", alice, list_content("Старое", milk_bread), 1000));
    chat.add(message("$o1", alice, op_content(replace_op(new_list)), 2000));
    EXPECT_EQ(chat.only()["todo"]["t"], "Старое");
}

TEST(ListOps, NonObjectSetFallsBackToToggle) {
    Chat chat;
    chat.add(message("$l1", alice, list_content("L", milk_bread), 1000));
    // A "set" that is not an object does not void the operation: its "id" and "d" are still read,
    // and item 1 becomes done.
    chat.add(
        message("$o1", alice, op_content({{"of", "$l1"}, {"set", "x"}, {"id", "1"}, {"d", true}}), 2000));
    EXPECT_TRUE(chat.only()["todo"]["i"][0]["d"].get<bool>());
}

TEST(ListOps, CanEditForAuthorAdminOrDirectChat) {
    struct Case {
        const char* name;
        std::string author;
        bool admin;
        bool dm;
        bool can_edit;
    };
    const std::vector<Case> cases = {
        {"own list", me, false, false, true},
        {"admin", alice, true, false, true},
        {"direct chat", alice, false, true, true},
        {"someone else's list", alice, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chat chat(c.dm);
        // The admin here is the viewer, since can_edit tells what the person looking at the list
        // may do, not what its author may.
        if (c.admin) chat.ctx.admins = {me};
        chat.add(message("$l1", c.author, list_content("L", milk_bread), 1000));
        EXPECT_EQ(chat.only()["todo"]["can_edit"].get<bool>(), c.can_edit);
        EXPECT_FALSE(chat.only()["can_edit"].get<bool>());  // a list is never edited as text
    }
}

TEST(ListOps, LocalEchoesReadListAndOperationFromPending) {
    Chat chat;
    chat.add(message("$l1", alice, list_content("Покупки", milk_bread), 1000));
    json op = {{"of", "$l1"}, {"id", "1"}, {"d", true}};
    // The echo below carries just a type and a body, so its body text is the key under which the
    // operation is found. The list in the second echo is found the same way by "Мой".
    chat.ctx.put_pending("отметка", op);
    chat.echo("t1", {{"msgtype", "m.notice"}, {"body", "отметка"}});
    json own_list = {{"t", "Мой"}, {"i", {{{"id", "a"}, {"x", "чай"}}}}};
    chat.ctx.put_pending("Мой", own_list);
    chat.echo("t2", {{"msgtype", "m.text"}, {"body", "Мой"}});
    json items = chat.items();
    // The operation's echo takes effect on the list above it without a row of its own, leaving the
    // remote list and the own one.
    ASSERT_EQ(items.size(), 2u) << items.dump();
    EXPECT_TRUE(items[0]["todo"]["i"][0]["d"].get<bool>());
    EXPECT_EQ(items[1]["todo"]["t"], "Мой");
    EXPECT_EQ(items[1]["todo"]["author"], me);
    EXPECT_TRUE(items[1]["todo"]["can_edit"].get<bool>());
}

TEST(ListOps, ListInAnArticleIsNotAList) {
    Chat chat;
    json content = list_content("L", milk_bread);
    content["ru.dastrin.drelt.article"] = true;
    content["ru.dastrin.drelt.doc"] = {{"v", 1}, {"b", json::array()}};
    chat.add(message("$l1", alice, content));
    json item = chat.only();
    EXPECT_FALSE(item.contains("todo"));
    EXPECT_TRUE(item["doc"].is_object());
}

TEST(ListOps, ReplacedListTakesTheLatestEdit) {
    // An edited list message is read from the edit event's content.
    Chat chat;
    json edit_content = list_content("Правка", json::array({{{"id", "9"}, {"x", "новый"}}}));
    // The replacement content has no list in it, so item "9" can be found only beside it, at the
    // top level of the edit event.
    edit_content["m.new_content"] = {{"msgtype", "m.text"}, {"body", "Правка"}};
    edit_content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$l1"}};
    chat.add(message("$l1", alice, list_content("L", milk_bread), 1000));
    chat.add(message("$e1", alice, edit_content, 2000));
    json todo = chat.only()["todo"];
    EXPECT_EQ(todo["t"], "Правка");
    EXPECT_EQ(todo["i"][0]["id"], "9");
}

}  // namespace
}  // namespace drelt::core::chat::test
