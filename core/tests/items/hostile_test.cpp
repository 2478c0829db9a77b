// The item list against what a hostile member sends: every row of the hostile table, between a message
// it points at and a plain one after it, builds a list the page can draw, and the plain message is there.
#include <gtest/gtest.h>

#include "contents.hpp"
#include "fixture.hpp"

namespace drelt::core::chat::test {
namespace {

// The shapes the page relies on, for one item.
void expect_drawable(const json& m, const std::string& row) {
    ASSERT_TRUE(m.is_object()) << row;
    for (const char* key : {"id", "kind", "sender", "name", "body"})
        EXPECT_TRUE(m[key].is_string()) << row << ": " << key << " " << m.dump().substr(0, 300);
    const json& doc = m["doc"];
    EXPECT_TRUE(doc.is_null() || (doc.is_object() && doc["b"].is_array())) << row;
    if (doc.is_object()) {
        for (const json& b : doc["b"]) {
            EXPECT_TRUE(b.is_object() && b["t"].is_string()) << row << ": " << b.dump();
            if (b.is_object() && b.value("t", "") == "tb") {
                for (const json& r : b["rows"]) EXPECT_TRUE(r.is_array()) << row;
            }
        }
    }
    const json& reply = m["reply"];
    EXPECT_TRUE(reply.is_null() || (reply.is_object() && reply["event"].is_string())) << row;
    if (m.contains("reacts")) {
        for (const json& r : m["reacts"]) EXPECT_TRUE(r["key"].is_string()) << row;
    }
    if (m.contains("todo")) {
        EXPECT_TRUE(m["todo"]["i"].is_array()) << row;
    }
}

TEST(HostileItems, EveryRowBuildsADrawableListAndThePlainMessageAfterItShows) {
    for (const auto& row : hostile::rows("$target")) {
        Chat chat;
        chat.add(text("$target", alice, "цель"));
        chat.add(event("$hostile", bob, row.type, row.content, 2000));
        chat.add(text("$plain", alice, "после: " + row.name, 3000));
        json items;
        ASSERT_NO_THROW(items = chat.items()) << row.name;
        ASSERT_TRUE(items.is_array() && !items.empty()) << row.name;
        for (const json& m : items) expect_drawable(m, row.name);
        EXPECT_EQ(items.back()["body"], "после: " + row.name) << row.name;
    }
}

// The readers of own content drop what does not fit, so the page never meets it.
TEST(HostileItems, ArticleBlocksOfAnotherShapeAreDropped) {
    struct Case {
        const char* name;
        json doc;
        json blocks;  // null: no article, the message shows as text
    };
    const json p = {{"t", "p"}, {"h", "абзац"}};
    const json file = {{"url", "mxc://hs/pic"}, {"v", "v2"}};
    const std::vector<Case> cases = {
        {"a string", "документ", nullptr},
        {"a null block", {{"v", 1}, {"b", {nullptr, p}}}, json::array({p})},
        {"rows that are no lists", {{"v", 1}, {"b", {{{"t", "tb"}, {"rows", {1}}}}}}, nullptr},
        {"a cell that is no text", {{"v", 1}, {"b", {{{"t", "tb"}, {"rows", {{"a", 2}}}}, p}}}, json::array({p})},
        {"a heading of a number", {{"v", 1}, {"b", {{{"t", "h1"}, {"h", 5}}, p}}}, json::array({p})},
        {"a kind that is no text", {{"v", 1}, {"b", {{{"t", 5}}, p}}}, json::array({p})},
        {"a picture with a local path",
         {{"v", 1}, {"b", {{{"t", "img"}, {"w", 4}, {"h", 3}, {"path", "/etc/passwd"}, {"file", file}}}}},
         json::array({{{"t", "img"}, {"w", 4}, {"h", 3}, {"file", file}}})},
        {"a picture without its file", {{"v", 1}, {"b", {{{"t", "img"}, {"w", 4}, {"h", 3}}, p}}}, json::array({p})},
    };
    for (const auto& c : cases) {
        Chat chat;
        chat.add(text("$a", alice, "статья"));
        chat.model.push_back_events(std::vector<json>{message(
            "$b", alice,
            {{"msgtype", "m.text"}, {"body", "статья"}, {"ru.dastrin.drelt.article", true}, {"ru.dastrin.drelt.doc", c.doc}})});
        const json m = chat.items().back();
        if (c.blocks.is_null()) {
            EXPECT_TRUE(m["doc"].is_null()) << c.name << ": " << m["doc"].dump();
        } else {
            EXPECT_EQ(m["doc"]["b"], c.blocks) << c.name;
        }
    }
}

}  // namespace
}  // namespace drelt::core::chat::test
