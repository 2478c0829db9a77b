// The compiled-in front end: the page loads its scripts in the fixed order, and every file it names is
// compiled into the program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scripts of the panel page, in the order it must load them.
const std::vector<std::string> kScriptOrder = {
    "journal.js",  "sky.js",     "folder-icons.js", "folders.js",      "rich.js",   "article.js",
    "panel.js",    "media.js",   "update.js",       "attach.js",       "sketch.js", "photos.js",
    "emoji.js",    "msgmenu.js", "richbar.js",      "artedit.js",      "pins.js",   "todo.js",
    "down.js",     "voice.js",   "ring.js",         "files.js",        "circle.js", "outbox.js",
    "presence.js", "news.js",    "player.js",       "astro-glyphs.js", "krug.js",   "peer.js",
    "newchat.js",  "call.js",    "look.js",         "ai.js",           "apps.js",   "calc.js",
    "lists.js",    "spend.js",   "vault.js",        "qr.js",           "link.js",   "settings.js",
    "keyhint.js",  "size.js"};

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

}  // namespace

TEST(UiFiles, ScriptsLoadInTheFixedOrderJournalFirst) {
    const auto scripts = matches(read(UI_DIR "/index.html"), R"re(<script[^>]*\bsrc="([^"]+)")re");
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.front(), "journal.js");
    EXPECT_EQ(scripts.back(), "size.js") << "the sizes module comes last, once every card it edges is there";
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
    const std::set<std::string> in_bundle(bundled.begin(), bundled.end());
    const std::string page = read(UI_DIR "/index.html");
    for (const auto& pattern : {R"re(<script[^>]*\bsrc="([^"]+)")re", R"re(<link[^>]*\bhref="([^"]+)")re"})
        for (const auto& file : matches(page, pattern)) EXPECT_TRUE(in_bundle.count(file)) << file;
    EXPECT_TRUE(in_bundle.count("index.html"));
}

TEST(UiFiles, PageTitleIsTheProductName) {
    EXPECT_NE(read(UI_DIR "/index.html").find("<title>Дрелт</title>"), std::string::npos);
}
