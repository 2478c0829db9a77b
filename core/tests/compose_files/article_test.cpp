// Where an article's pictures may come from, and the message an article is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drelt/core/compose/article_send.hpp"

namespace drelt::core::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks which picture files an article may use, against real files and a symlink on disk, and
// then the JSON an article is sent as. article_picture takes a path and the allowed folders and
// returns the canonical path or an error text. article_content joins body, marker and document,
// and adds the HTML fields only when HTML is given.
TEST(ArticlePictures, OnlyFilesThatAreReallyInsideTheSendOrArticleFolder) {
    const fs::path top = fs::temp_directory_path() / ("article-" + std::to_string(::getpid()));
    // A process id can come round again, and create_symlink throws if the link is still there.
    fs::remove_all(top);
    // "outer" and "out-two" both begin with "out", so comparing paths as plain strings would
    // wrongly let them in.
    for (const char* d : {"out/job", "article/room", "outer", "out-two"}) fs::create_directories(top / d);
    for (const char* f : {"out/job/a.webp", "article/room/b.webp", "outer/c.webp", "out-two/d.webp"})
        std::ofstream(top / f) << "x";
    // The link sits in an allowed folder but its target does not; the target decides.
    fs::create_symlink(top / "outer" / "c.webp", top / "out" / "job" / "link.webp");
    const std::vector<fs::path> folders = {top / "out", top / "article"};
    struct Case {
        const char* path;
        const char* want;  // the error, or "" when allowed
    };
    const Case cases[] = {
        {"out/job/a.webp", ""},
        {"article/room/b.webp", ""},
        {"out/job/../job/a.webp", ""},
        {"outer/c.webp", picture_outside_text},
        {"out/job/link.webp", picture_outside_text},
        {"out/../outer/c.webp", picture_outside_text},
        {"out-two/d.webp", picture_outside_text},
        {"out", picture_outside_text},
        {"out/job/gone.webp", picture_gone_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = article_picture(top / c.path, folders);
        // An empty want has the terminator as its first character, so it takes the allowed branch.
        if (*c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, fs::canonical(top / c.path));
        }
    }
    fs::remove_all(top);
}

TEST(ArticleContent, TheBodyTheDocumentAndTheHtmlOnlyWhenGiven) {
    const json doc = {{"v", 1}, {"b", {{{"t", "p"}, {"h", "Привет"}}}}};
    const json plain = article_content("Привет", std::nullopt, doc);
    // Whole equality also proves that format and formatted_body are absent without HTML.
    EXPECT_EQ(plain, json({{"msgtype", "m.text"}, {"body", "Привет"}, {article_key, true}, {doc_key, doc}}));
    const json rich = article_content("Привет", "<p>Привет</p>", doc);
    EXPECT_EQ(rich["format"], "org.matrix.custom.html");
    EXPECT_EQ(rich["formatted_body"], "<p>Привет</p>");
    // Written as UTF-8, never as escapes.
    EXPECT_EQ(plain.dump().find("\\u"), std::string::npos);
}

}  // namespace
}  // namespace drelt::core::chat
