// Previews never show a spoiler's words.
#include "drelt/core/chats/spoiler.hpp"

#include <gtest/gtest.h>

namespace drelt::core::chat {
namespace {

// Checks that html_to_text blanks spoiler words in a message preview. The formatted HTML is used
// to learn which words are hidden, and the plain body is the text that comes back with those words
// replaced. One test goes through a table of body and HTML pairs, and the other uses the overload
// that reads both from message content.
struct Case {
    const char* name;
    std::string body;
    std::optional<FormattedBody> html;
    std::string expect;
};

// The format name matters: the same kind of span under "text/html" is not read and the body comes
// back unchanged.
FormattedBody matrix_html(std::string html) {
    return {"org.matrix.custom.html", std::move(html)};
}

TEST(Spoiler, BodyWithSpoilersBlanked) {
    // When the hidden words cannot be found in the body, the whole preview becomes "[скрыто]"
    // instead of passing through. Repeated words are blanked at each place. An inner closing span
    // must not end the outer spoiler, and tags inside it are dropped before the search. Decoding
    // "&amp;" last turns "a &amp;lt; b" into "a &lt; b"; decoding it first would give "a < b",
    // which is not in the body.
    const std::vector<Case> cases = {
        {"no formatting", "секрет рядом", std::nullopt, "секрет рядом"},
        {"other format", "секрет", FormattedBody{"text/html", "<span data-mx-spoiler>секрет</span>"},
         "секрет"},
        {"html without spoiler", "жирный", matrix_html("<b>жирный</b>"), "жирный"},
        {"words in clear beside others", "убийца — дворецкий, правда",
         matrix_html("убийца — <span data-mx-spoiler=\"сюжет\">дворецкий</span>, правда"),
         "убийца — [скрыто], правда"},
        {"words not in the body", "убийца — [скрыто]",
         matrix_html("убийца — <span data-mx-spoiler>дворецкий</span>"), "[скрыто]"},
        {"same text twice", "да и да",
         matrix_html("<span data-mx-spoiler>да</span> и <span data-mx-spoiler>да</span>"),
         "[скрыто] и [скрыто]"},
        {"amp decoded last", "a &lt; b", matrix_html("<span data-mx-spoiler>a &amp;lt; b</span>"),
         "[скрыто]"},
        {"entities decoded", "Tom & \"Jerry\" <3",
         matrix_html("<span data-mx-spoiler>Tom &amp; &quot;Jerry&quot; &lt;3</span>"), "[скрыто]"},
        {"nested span and formatting", "тайна в саду осталась",
         matrix_html("<span data-mx-spoiler><b>тайна</b> <span style=\"x\">в саду</span></span> осталась"),
         "[скрыто] осталась"},
        {"unclosed spoiler runs to the end", "начало конец тайны",
         matrix_html("начало <span data-mx-spoiler>конец <i>тайны</i>"), "начало [скрыто]"},
        {"white space only is ignored", "текст", matrix_html("<span data-mx-spoiler> &nbsp; </span>текст"),
         "текст"},
        {"spoiler span after a plain span", "a b",
         matrix_html("<span>a</span> <span data-mx-spoiler>b</span>"), "a [скрыто]"},
        {"upper-case tag is not a span", "тайна", matrix_html("<SPAN data-mx-spoiler>тайна</SPAN>"), "тайна"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.body, c.html), c.expect);
    }
}

TEST(Spoiler, ReadsMessageContent) {
    nlohmann::json content = {{"body", "ключ 1234"},
                              {"format", "org.matrix.custom.html"},
                              {"formatted_body", "ключ <span data-mx-spoiler>1234</span>"}};
    EXPECT_EQ(html_to_text(content), "ключ [скрыто]");
    // A body that is not a string gives an empty preview instead of an error.
    EXPECT_EQ(html_to_text(nlohmann::json{{"body", 5}}), "");
}

}  // namespace
}  // namespace drelt::core::chat
