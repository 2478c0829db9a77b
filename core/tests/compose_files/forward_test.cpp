// The copy a forward makes of a message, and where a content carries the keys of encrypted files.
#include <gtest/gtest.h>

#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/compose/compose.hpp"
#include "drelt/core/compose/forward.hpp"

namespace drelt::core::chat {
namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

// Checks the content a forward sends and the search for media references and encrypted files in a
// content. item_with stores the event and its latest edit as JSON text, leaving out what is not
// given, and forward_content works from those texts plus a callback that supplies the list as it
// is now. forward_file picks the reference out of one object, forward_spots points at the objects
// that have one, and sealed_files points at the encrypted file objects themselves.
matrix::timeline::EventItem item_with(std::optional<json> event, std::optional<json> edit = std::nullopt) {
    matrix::timeline::EventItem item;
    item.event_id = "$e";
    if (event) item.json_text = event->dump();
    if (edit) item.latest_edit_json = edit->dump();
    return item;
}

const json sealed = {{"url", "mxc://hs/enc"},
                     {"key", {{"k", "secret-key"}, {"alg", "A256CTR"}, {"kty", "oct"}}},
                     {"iv", "AAAAAAAAAAAAAAAAAAAAAA"},
                     {"hashes", {{"sha256", "x"}}},
                     {"v", "v2"}};

TEST(ForwardContent, TheLatestTextWithoutRelationOrMentionsAndAListAsItsTextNow) {
    const json quote = {{"t", "фраза"}, {"o", 3}};
    // Sits under phone_key(list_key), not list_key, and is expected back untouched.
    const json phone_list = {{"t", "P"}, {"i", {{{"id", "1"}, {"x", "x"}}}}, {"n", ""}};
    struct Case {
        const char* name;
        std::optional<json> event, edit;
        std::optional<MsgTodo> list;
        json want;  // a string: the error
    };
    // The edited case must take m.new_content, not the outer body with its "* " prefix. For an own
    // list the callback's state replaces the body: the empty title becomes "Список", the checked
    // item b is written as "- b", and the note comes last. The old format, formatted_body and list
    // key go, since they describe the earlier state. When the list is not found, the body stays
    // but the key still goes. The phone's list ignores the callback, so "never asked" must not
    // show up in the result.
    const Case cases[] = {
        {"edited",
         json{{"content", {{"msgtype", "m.text"}, {"body", "первый"}}}},
         json{{"content",
               {{"msgtype", "m.text"},
                {"body", "* второй"},
                {"m.new_content", {{"msgtype", "m.text"}, {"body", "второй"}, {"m.mentions", json::object()}}},
                {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$e"}}}}}},
         std::nullopt,
         {{"msgtype", "m.text"}, {"body", "второй"}}},
        {"quoted reply",
         json{{"content",
               {{"msgtype", "m.text"},
                {"body", "ответ"},
                {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$x"}}}}},
                {"m.mentions", {{"user_ids", {"@p:x"}}}},
                {std::string(quote_key), quote}}}},
         std::nullopt,
         std::nullopt,
         {{"msgtype", "m.text"}, {"body", "ответ"}, {std::string(quote_key), quote}}},
        {"own list, now edited and checked",
         json{{"content",
               {{"msgtype", "m.text"},
                {"body", "T\n- a"},
                {"format", "org.matrix.custom.html"},
                {"formatted_body", "<p>T</p>"},
                {std::string(list_key), {{"t", "T"}}}}}},
         std::nullopt,
         MsgTodo{.t = "", .i = {{"1", "b", true}}, .n = "note"},
         {{"msgtype", "m.text"}, {"body", "Список\n- b\nnote"}}},
        {"own list no longer found",
         json{{"content", {{"msgtype", "m.text"}, {"body", "T\n- a"}, {std::string(list_key), {{"t", "T"}}}}}},
         std::nullopt,
         std::nullopt,
         {{"msgtype", "m.text"}, {"body", "T\n- a"}}},
        {"the phone's list",
         json{{"content",
               {{"msgtype", "m.text"}, {"body", "P\n- x"}, {"format", "f"}, {phone_key(list_key), phone_list}}}},
         std::nullopt,
         MsgTodo{.t = "never asked"},
         {{"msgtype", "m.text"}, {"body", "P\n- x"}, {"format", "f"}, {phone_key(list_key), phone_list}}},
        {"local echo", std::nullopt, std::nullopt, std::nullopt, still_sending_text},
        {"no content", json{{"type", "m.room.message"}}, std::nullopt, std::nullopt, not_forwardable_text},
        {"content not an object", json{{"content", "x"}}, std::nullopt, std::nullopt, not_forwardable_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = forward_content(item_with(c.event, c.edit), [&] { return c.list; });
        // A forwarded content is an object, so a JSON string in want can stand for the error text
        // without being mistaken for a result.
        if (c.want.is_string()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want.get<std::string>());
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.want);
    }

    matrix::timeline::EventItem broken;
    // The text stops in the middle of an object. The failure must come back as an error value, and
    // the callback can be empty because parsing fails before a list is needed.
    broken.json_text = "{\"content\":";
    auto parsed = forward_content(broken, {});
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("parse"), std::string::npos) << "the parser's own text: " << parsed.error();
}

TEST(ForwardContent, ReferencesAreTheFileObjectElseTheUrlTextOfTheContentAndEachItem) {
    // The file object wins over url, and the result holds the reference alone.
    EXPECT_EQ(lib::forward_file({{"file", sealed}, {"url", "mxc://hs/p"}}), (json{{"file", sealed}}));
    // A file that is a string is no file object, so the url is used instead.
    EXPECT_EQ(lib::forward_file({{"file", "mxc://hs/x"}, {"url", "mxc://hs/p"}}), (json{{"url", "mxc://hs/p"}}));
    EXPECT_EQ(lib::forward_file({{"url", 5}}), std::nullopt);
    EXPECT_EQ(lib::forward_file(json::array()), std::nullopt);

    const json gallery = {{"msgtype", "dm.diviridu.gallery"},
                          {"itemtypes", {{{"url", "mxc://hs/a"}}, {{"body", "no media"}}, {{"file", sealed}}}}};
    // The middle item has neither file nor url and is skipped, but the others keep their own
    // indexes, 0 and 2.
    EXPECT_EQ(forward_spots(gallery), (std::vector<Pointer>{Pointer("/itemtypes/0"), Pointer("/itemtypes/2")}));
    // The empty pointer means the content itself holds the reference.
    EXPECT_EQ(forward_spots({{"msgtype", "m.file"}, {"url", "mxc://hs/a"}}), std::vector<Pointer>{Pointer()});
    EXPECT_TRUE(forward_spots({{"msgtype", "m.text"}, {"body", "hi"}}).empty());
}

TEST(ForwardContent, EveryFileKeyIsFoundWhereverItSits) {
    // Among the four sealed objects sit near misses: thumbnail_info, an item with a plain url, and
    // a top-level "key" that is only a string.
    const json content = {
        {"msgtype", "m.text"},
        {"file", sealed},
        {"info", {{"thumbnail_file", sealed}, {"thumbnail_info", {{"w", 1}}}}},
        {"itemtypes", {{{"url", "mxc://hs/plain"}}, {{"file", sealed}}}},
        {std::string(doc_key), {{"v", 1}, {"b", {{{"t", "p"}, {"h", "x"}}, {{"t", "img"}, {"w", 2}, {"h", 2}, {"file", sealed}}}}}},
        {"key", "not a file"},
    };
    // The vector is compared in order. nlohmann::json keeps object keys sorted, so file, info,
    // itemtypes and the document key come out this way however the literal above is arranged.
    EXPECT_EQ(sealed_files(content), (std::vector<Pointer>{Pointer("/file"), Pointer("/info/thumbnail_file"),
                                                           Pointer("/itemtypes/1/file"),
                                                           Pointer("/ru.dastrin.drelt.doc/b/1/file")}));
    EXPECT_TRUE(sealed_files({{"msgtype", "m.image"}, {"url", "mxc://hs/p"}}).empty());
    // A key object with kty alone is not enough to count as an encrypted file's key.
    EXPECT_FALSE(carries_file_key({{"key", {{"kty", "oct"}}}}));
}

}  // namespace
}  // namespace drelt::core::chat
