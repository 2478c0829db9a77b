// The compiled-in front end: the page loads its scripts in the fixed order, and every file it names is
// compiled into the program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace {

// Gives the whole file as raw bytes. A path that cannot be opened gives an empty string instead of
// an error, so a missing page shows up as a failed expectation in the test that searches the text.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scripts of the panel page, in the order it must load them.
const std::vector<std::string> kScriptOrder = {
    "common/journal.js", "astro/sky.js",     "chats/folder-icons.js", "chats/folders.js", "common/rich.js",
    "chat/article.js",   "shell/panel.js",   "sheet/media.js",        "shell/update.js",  "chat/attach.js",
    "chat/sketch.js",    "chat/photos.js",   "chat/emoji.js",         "chat/msgmenu.js",  "chat/richbar.js",
    "chat/artedit.js",   "feed/pins.js",     "chat/todo.js",          "feed/down.js",     "chat/voice.js",
    "feed/ring.js",      "feed/files.js",    "chat/circle.js",        "feed/outbox.js",   "chats/presence.js",
    "ai/news.js",        "player.js",        "astro-glyphs.js",       "astro/krug.js",    "sheet/peer.js",
    "chats/newchat.js",  "calls/call.js",    "common/look.js",        "ai/ai.js",         "apps.js",
    "lists/calc.js",     "lists/lists.js",   "lists/spend.js",        "vault/vault.js",   "signin/qr.js",
    "signin/link.js",    "settings/settings.js", "shell/keyhint.js",  "shell/size.js"};

// Collects capture group 1 of each match, in the order of the text, so a pattern passed here needs
// at least one group. The load-order test depends on that order being kept.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

}  // namespace

TEST(UiFiles, ScriptsLoadInTheFixedOrderJournalFirst) {
    // The raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    const auto scripts = matches(read(UI_DIR "/index.html"), R"re(<script[^>]*\bsrc="([^"]+)")re");
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.front(), "common/journal.js");
    EXPECT_EQ(scripts.back(), "shell/size.js") << "the sizes module comes last, once every card it edges is there";
    // The highest place reached so far in kScriptOrder. If chat/article.js (place 5) came before
    // common/rich.js (place 4), the check would fail at rich.js, since 4 is below 5. A script
    // outside the list leaves this value as it was.
    std::size_t last = 0;
    for (const auto& s : scripts) {
        auto it = std::find(kScriptOrder.begin(), kScriptOrder.end(), s);
        if (it == kScriptOrder.end()) continue;  // the feed's own module beside the page shell
        const auto at = static_cast<std::size_t>(it - kScriptOrder.begin());
        EXPECT_GE(at, last) << s << " loads out of order";
        last = at;
    }
}

TEST(UiFiles, EveryFileThePageNamesIsCompiledIn) {
    const auto bundled = matches(read(UI_DIR "/ui.gresource.xml"), R"re(<file[^>]*>([^<]+)</file>)re");
    // The paths are compared as written, so the src or href in the page must equal the text of the
    // file element exactly.
    const std::set<std::string> in_bundle(bundled.begin(), bundled.end());
    const std::string page = read(UI_DIR "/index.html");
    for (const auto& pattern : {R"re(<script[^>]*\bsrc="([^"]+)")re", R"re(<link[^>]*\bhref="([^"]+)")re"})
        for (const auto& file : matches(page, pattern)) EXPECT_TRUE(in_bundle.count(file)) << file;
    // The loop covers scripts and links only, so the page itself is checked apart.
    EXPECT_TRUE(in_bundle.count("index.html"));
}

TEST(UiFiles, PageTitleIsTheProductName) {
    EXPECT_NE(read(UI_DIR "/index.html").find("<title>Дрелт</title>"), std::string::npos);
}
