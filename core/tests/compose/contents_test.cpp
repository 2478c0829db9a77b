// What the composing commands put into the room: text and caption contents and the pinned list.
#include <gtest/gtest.h>

#include "drelt/core/compose/compose.hpp"

namespace drelt::core::chat {
namespace {

using nlohmann::json;

// Builds message contents and pinned lists in memory and compares them whole, so an extra key
// fails a case just as a missing one does. text_content makes a plain or formatted text,
// caption_content rewrites the caption of a media content, pinned_after works out the next pinned
// list, and pinned_of reads the current one out of JSON. The tests share no state.
TEST(ComposeContents, TextIsPlainOrFormattedAndNeverMore) {
    EXPECT_EQ(text_content(" hi ", std::nullopt), (json{{"msgtype", "m.text"}, {"body", " hi "}}));
    EXPECT_EQ(text_content(" hi ", "<b>hi</b>"), (json{{"msgtype", "m.text"},
                                                        {"body", " hi "},
                                                        {"format", "org.matrix.custom.html"},
                                                        {"formatted_body", "<b>hi</b>"}}));
}

TEST(ComposeContents, CaptionsChangeAroundTheMediaWhichStays) {
    const json file = {{"mimetype", "image/webp"}, {"size", 10}};
    const json plain = {{"msgtype", "m.image"}, {"body", "a.webp"}, {"info", file}, {"url", "mxc://hs/a"}};
    json captioned = plain;
    // With a caption, body holds the caption and the file name moves to filename; without one,
    // body is the name itself.
    captioned["body"] = "old";
    captioned["filename"] = "a.webp";
    captioned["format"] = "org.matrix.custom.html";
    captioned["formatted_body"] = "<i>old</i>";
    captioned["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$x"}}}};
    json encrypted = plain;
    encrypted.erase("url");
    encrypted["file"] = {{"url", "mxc://hs/e"}, {"v", "v2"}};

    struct Case {
        const char* name;
        json media;
        std::string text;
        std::optional<std::string> html;
        json want;
    };
    // Built from plain rather than captioned, so the replaced case also demands that format,
    // formatted_body and the relation are gone.
    json with_caption = plain;
    with_caption["body"] = "new";
    with_caption["filename"] = "a.webp";
    json formatted = with_caption;
    formatted["format"] = "org.matrix.custom.html";
    formatted["formatted_body"] = "<b>new</b>";
    json encrypted_caption = encrypted;
    encrypted_caption["body"] = "new";
    encrypted_caption["filename"] = "a.webp";
    // In the removal case the text is a space, a newline and U+2003. That counts as blank, so the
    // HTML is dropped too and "a.webp" returns from filename to body.
    const std::vector<Case> cases = {
        {"caption added", plain, "new", std::nullopt, with_caption},
        {"formatted caption", plain, "new", "<b>new</b>", formatted},
        {"caption replaced, old format and relation gone", captioned, "new", std::nullopt, with_caption},
        {"caption removed: the name is the body again", captioned, " \n\u2003", "<b> </b>", plain},
        {"encrypted file kept", encrypted, "new", std::nullopt, encrypted_caption},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(caption_content(c.media, c.text, c.html), c.want);
    }
}

TEST(ComposeContents, PinningAppendsUnpinningTakesTheFirstAndNothingChangesTwice) {
    using List = std::vector<std::string>;
    struct Case {
        List pinned;
        std::string id;
        bool on;
        // nullopt means there is nothing to write, which differs from an empty list.
        std::optional<List> want;
    };
    const std::vector<Case> cases = {
        {{}, "$a", true, List{"$a"}},
        {{"$a", "$b"}, "$c", true, List{"$a", "$b", "$c"}},
        {{"$a", "$b"}, "$a", true, std::nullopt},
        {{"$a", "$b", "$c"}, "$b", false, List{"$a", "$c"}},
        {{"$a", "$b", "$a"}, "$a", false, List{"$b", "$a"}},
        {{"$a"}, "$z", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pinned_after(c.pinned, c.id, c.on), c.want) << c.id << c.on;
    // Entries that are not strings are skipped one by one, and the rest keep their order.
    EXPECT_EQ(pinned_of(json{{"pinned", {"$a", 5, nullptr, "$b"}}}), (List{"$a", "$b"}));
    EXPECT_EQ(pinned_of(json{{"pinned", "$a"}}), List{});
    EXPECT_EQ(pinned_of(json::array()), List{});
}

}  // namespace
}  // namespace drelt::core::chat
