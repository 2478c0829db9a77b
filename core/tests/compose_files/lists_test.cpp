// In-chat lists as they are written: item ids, the list text, ids kept across an edit, and who the reader
// lets replace a list.
#include <gtest/gtest.h>

#include <set>

#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/compose/chat_lists.hpp"

namespace drelt::core::chat {
namespace {

using nlohmann::json;

// Follows in-chat lists from writing to reading. siphash and new_item_id are checked for the ids,
// list_text for the readable body, and merge_list_items for carrying ids over an edit. The last
// test feeds a list and a replace operation through build_items and looks at the title to see
// whether the operation counted.
TEST(ListIds, SipHashMatchesTheReferenceAndIdsAreShortBase36AndNeverRepeat) {
    // The reference vector of SipHash-2-4: key 00..0f, message 00..0e.
    std::string message;
    // Fifteen bytes cover one full 8-byte word and a 7-byte tail. The first byte is zero, so the
    // string is built by push_back, not from a literal that would end there.
    for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
    // The two key words are bytes 00..07 and 08..0f read little-endian, which is why their digits
    // look reversed; 2 and 4 are the round counts.
    EXPECT_EQ(siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message, 2, 4), 0xa129ca6149be45e5ULL);

    std::set<std::string> seen;
    // Eight base-36 digits allow about 2.8 trillion values, so evenly spread ids would hardly ever
    // repeat within 10000.
    for (int i = 0; i < 10000; ++i) {
        const std::string id = new_item_id();
        ASSERT_FALSE(id.empty());
        ASSERT_LE(id.size(), 8u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

TEST(ListText, TitleOrListItemsAndNoteWhenThere) {
    struct Case {
        std::string title;
        std::vector<std::string> items;
        std::string note;
        std::string want;
    };
    // An empty title becomes "Список", and an empty note adds no line break at the end. Items are
    // not trimmed: " x " gives two spaces after the dash.
    const Case cases[] = {
        {"", {"a", "b"}, "", "Список\n- a\n- b"},
        {"Покупки", {"хлеб", "сыр"}, "до 9", "Покупки\n- хлеб\n- сыр\nдо 9"},
        {"T", {" x "}, "", "T\n-  x "},
    };
    for (const auto& c : cases) EXPECT_EQ(list_text(c.title, c.items, c.note), c.want);
    MsgTodo list{.t = "", .i = {{"1", "a", true}, {"2", "b", false}}, .n = "n"};
    EXPECT_EQ(list_text(list), "Список\n- a\n- b\nn") << "check marks are not part of the text";
}

TEST(ListEdit, UnchangedTextsKeepTheirIdsAndRepeatsTakeOldOnesInOrder) {
    const std::vector<MsgTodoItem> now = {{"ia", "a", true}, {"ib", "b", false}, {"ic", "c", true}};
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> kept;  // "" where a new id is wanted
    };
    // An old id is handed out once: of two "a" texts the first gets "ia" and the second a new id.
    // "a " and "A" match nothing, as neither case nor spaces are evened out.
    const Case cases[] = {
        {"reordered", {"c", "a", "b"}, {"ic", "ia", "ib"}},
        {"one changed", {"a", "B", "c"}, {"ia", "", "ic"}},
        {"two of one", {"a", "a"}, {"ia", ""}},
        {"byte for byte", {"a ", "A"}, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json merged = merge_list_items(c.texts, now);
        ASSERT_EQ(merged.size(), c.texts.size());
        std::set<std::string> ids;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            const std::string id = merged[i]["id"];
            ids.insert(id);
            EXPECT_EQ(merged[i]["x"], c.texts[i]);
            EXPECT_EQ(merged[i].size(), 2u) << "only id and x are written";
            if (!c.kept[i].empty()) {
                EXPECT_EQ(id, c.kept[i]);
                continue;
            }
            // A new id must differ from the old ids of dropped items too: when "b" becomes "B",
            // "ib" may not come back.
            for (const auto& old : now) EXPECT_NE(id, old.id);
        }
        EXPECT_EQ(ids.size(), merged.size());
    }
}

// Puts the same content into the parsed field and the raw JSON, so code reading either sees one
// event. The event id also serves as the timeline item's own id.
matrix::timeline::TimelineItem message(const std::string& id, const std::string& sender, const std::string& msgtype,
                                       const json& content) {
    matrix::timeline::EventItem e;
    e.event_id = id;
    e.sender = sender;
    e.kind = matrix::timeline::ContentKind::message;
    e.event_type = "m.room.message";
    e.msgtype = msgtype;
    e.content = content;
    e.json_text = json{{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"content", content}}.dump();
    return {id, e};
}

TEST(ListReader, AReplaceCountsOnlyFromAVouchedAuthorOrAdminOrInADirectChat) {
    const json list = {{"t", "T"}, {"i", {{{"id", "1"}, {"x", "a"}}}}, {"n", ""}};
    // Names its target through "of" and changes only the title, so T or T2 afterwards tells
    // whether it was applied.
    const json set = {{"of", "$list"}, {"set", {{"t", "T2"}, {"i", {{{"id", "1"}, {"x", "a"}}}}, {"n", ""}}}};
    struct Case {
        const char* name;
        std::string by;
        bool dm, encrypted;
        SenderProof proof;
        std::string title;  // the list's title after the pass
    };
    // In an unencrypted room the sender's name is enough for the author or an admin. In an
    // encrypted one the same admin counts only with a decrypted proof; plain and none leave the
    // title at T.
    const Case cases[] = {
        {"member of a group", "@m:x", false, false, SenderProof::plain, "T"},
        {"admin of a group", "@adm:x", false, false, SenderProof::plain, "T2"},
        {"author", "@a:x", false, false, SenderProof::plain, "T2"},
        {"the other one of a direct chat", "@m:x", true, false, SenderProof::plain, "T2"},
        {"admin, plain event in an encrypted room", "@adm:x", false, true, SenderProof::plain, "T"},
        {"admin, decryption vouches for nobody", "@adm:x", false, true, SenderProof::none, "T"},
        {"admin, decryption bound to the admin's device", "@adm:x", false, true, SenderProof::decrypted, "T2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<matrix::timeline::TimelineItem> items = {
            message("$list", "@a:x", "m.text", {{"msgtype", "m.text"}, {"body", "T\n- a"}, {std::string(list_key), list}}),
            message("$op", c.by, "m.notice",
                    {{"msgtype", "m.notice"}, {"body", "«T2»: список изменён"}, {std::string(list_op_key), set}}),
        };
        OpenContext ctx;
        // Neither the list's author nor an admin, so can_edit can only come from the direct chat.
        ctx.own_user = "@me:x";
        ctx.admins = {"@adm:x"};
        ctx.dm = c.dm;
        ctx.encrypted = c.encrypted;
        ctx.proof_of = [proof = c.proof](const matrix::timeline::EventItem&) { return proof; };
        auto shown = build_items(std::span<const matrix::timeline::TimelineItem>(items), ctx, {});
        // Stops here on a wrong count, because the checks below index the first item.
        ASSERT_EQ(shown.size(), 1u) << "the operation is never shown itself";
        ASSERT_TRUE(shown[0].todo);
        EXPECT_EQ(shown[0].todo->t, c.title);
        EXPECT_EQ(shown[0].todo->can_edit, c.dm) << "nobody made @me an author or admin";
    }
}

}  // namespace
}  // namespace drelt::core::chat
