/*
 * Checks how page URLs become files, types and responses, and how room ids are read from them. The
 * plain tests run tables of input and expected output through single functions. The PageFolder
 * tests build a real folder on disk and send whole requests through serve_call_asset(), looking at
 * status, body, headers and journal. Their state object lives for one test, so what one request
 * keeps is seen by the next one in that test.
 */
#include "assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using win::AssetKind;

// Both spellings of the base lead to the same file. The query and fragment are cut off before ".."
// is looked for, so "?x=1&y=/../z" does no harm to the page. Host and file names are compared with
// case. A script counts as the bundle when it lies directly in assets as index-*.js; a .map or a
// deeper folder makes it a plain file. The last case gives its length, 46, because a plain literal
// would end at the zero byte after "a.js".
TEST(AssetPath, MapsPageUrlsIntoThePageFolderOnly) {
    struct Case {
        std::string url;
        AssetKind kind;
        std::string file;
    } cases[] = {
        {"https://drelt-call.call/element-call/index.html", AssetKind::Page, "element-call/index.html"},
        {"drelt-call://call/element-call/index.html", AssetKind::Page, "element-call/index.html"},
        {"https://drelt-call.call/element-call/INDEX.HTML", AssetKind::File, "element-call/INDEX.HTML"},
        {"https://drelt-call.call/element-call/assets/index-DG89ryiZ.js", AssetKind::Bundle,
         "element-call/assets/index-DG89ryiZ.js"},
        {"https://drelt-call.call/element-call/assets/index-a.js.map", AssetKind::File,
         "element-call/assets/index-a.js.map"},
        {"https://drelt-call.call/element-call/assets/x/index-a.js", AssetKind::File,
         "element-call/assets/x/index-a.js"},
        {"https://drelt-call.call/element-call/assets/fonts/a.woff2", AssetKind::File,
         "element-call/assets/fonts/a.woff2"},
        {"https://drelt-call.call/element-call/index.html?x=1&y=/../z", AssetKind::Page,
         "element-call/index.html"},
        {"https://drelt-call.call/element-call/index.html#?roomId=!r", AssetKind::Page,
         "element-call/index.html"},
        // Not decoded: a file literally named "%2e%2e" inside the folder, never the parent.
        {"https://drelt-call.call/element-call/%2e%2e/secret", AssetKind::File, "element-call/%2e%2e/secret"},
        {"https://drelt-call.call/config.json", AssetKind::Config, ""},
        {"https://drelt-call.call/element-call/config.json", AssetKind::Config, ""},
        {"https://drelt-call.call/element-call/../etc/passwd", AssetKind::None, ""},
        {"https://drelt-call.call/element-call/a..b", AssetKind::None, ""},  // ".." anywhere
        {"https://drelt-call.call/", AssetKind::None, ""},                   // no index for the bare origin
        {"https://drelt-call.call", AssetKind::None, ""},
        {"https://drelt-call.call/ab", AssetKind::None, ""},
        {"https://drelt-call.call/other/index.html", AssetKind::None, ""},  // outside the page's folder
        {"https://drelt-call.call//etc/passwd", AssetKind::None, ""},       // no absolute paths
        {"https://drelt-call.call/element-call", AssetKind::None, ""},
        {"https://evil.example/element-call/index.html", AssetKind::None, ""},
        {"https://drelt-call.call.evil.example/element-call/index.html", AssetKind::None, ""},
        {"https://drelt-call.call:8443/element-call/index.html", AssetKind::None, ""},
        {"https://DRELT-CALL.call/element-call/index.html", AssetKind::None, ""},
        {"/element-call/index.html", AssetKind::None, ""},
        {std::string("https://drelt-call.call/element-call/a.js\0.png", 46), AssetKind::None, ""},
    };
    for (auto& c : cases) {
        auto p = win::asset_path(c.url);
        EXPECT_EQ(p.kind, c.kind) << c.url;
        EXPECT_EQ(p.file, c.file) << c.url;
    }
}

// Only the last extension of the last path part counts: "/x.tar.gz" is looked up as gz and
// "/a.js/README" has none. What the table lacks, such as htm and jpg, falls back to
// application/octet-stream.
TEST(MimeType, FollowsTheTableAndIgnoresCase) {
    struct Case {
        std::string path, type;
    } cases[] = {
        {"/element-call/a.js", "text/javascript"},
        {"/element-call/a.mjs", "text/javascript"},
        {"/element-call/a.css", "text/css"},
        {"/element-call/index.html", "text/html"},
        {"/x.json", "application/json"},
        {"/x.wasm", "application/wasm"},
        {"/x.svg", "image/svg+xml"},
        {"/x.PNG", "image/png"},
        {"/x.ttf", "font/ttf"},
        {"/x.woff", "font/woff"},
        {"/x.woff2", "font/woff2"},
        {"/x.mp3", "audio/mpeg"},
        {"/x.ogg", "audio/ogg"},
        {"/x.htm", "application/octet-stream"},
        {"/x.jpg", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"/a.js/README", "application/octet-stream"},
        {"/x.", "application/octet-stream"},
        {"/x.tar.gz", "application/octet-stream"},
        {"/x.min.JS", "text/javascript"},
    };
    for (auto& c : cases) EXPECT_EQ(win::mime_type(c.path), c.type) << c.path;
}

// The encoded base is found in all upper or all lower case hex, and the replacement keeps that
// case: %3A%2F%2F stays upper, %3a%2f%2f lower. A URL that already has the https base comes back
// unchanged.
TEST(NormalizeSchemeUrl, RewritesTheBaseAlsoWhenEncoded) {
    EXPECT_EQ(win::normalize_scheme_url("drelt-call://call/element-call/index.html#?parentUrl="
                                        "drelt-call%3A%2F%2Fcall%2F&x=drelt-call%3a%2f%2fcall"),
              "https://drelt-call.call/element-call/index.html#?parentUrl="
              "https%3A%2F%2Fdrelt-call.call%2F&x=https%3a%2f%2fdrelt-call.call");
    EXPECT_EQ(win::normalize_scheme_url("drelt-call%3A%2f%2Fcall"),
              "drelt-call%3A%2f%2Fcall");  // mixed case stays
    EXPECT_EQ(win::normalize_scheme_url("https://drelt-call.call/x"), "https://drelt-call.call/x");
}

// Gives each test its own folder: root_ is what gets served, and base_ around it holds a file that
// must not be reachable. Tests may add or overwrite files under root_.
class PageFolder : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X's, so it needs an array it can change.
        char tmpl[] = "/tmp/callwin-assets.XXXXXX";
        base_ = mkdtemp(tmpl);
        root_ = base_ / "root";
        fs::create_directories(root_ / "element-call/assets");
        // A folder really named "%2e%2e", to show that paths are not decoded.
        fs::create_directories(root_ / "element-call/%2e%2e");
        write(root_ / "element-call/index.html", "<html>page</html>");
        // The length of 9 keeps the zero byte and the "ok" after it.
        write(root_ / "element-call/assets/app.js", std::string("binary\0ok", 9));
        write(root_ / "element-call/%2e%2e/secret", "literal");
        write(base_ / "outside.txt", "outside the page folder");
        // Two links lead out and one stays inside. The relative one starts from root/element-call,
        // so its two steps up end in base_, where outside.txt really exists: a refusal cannot come
        // from a missing target.
        fs::create_symlink(base_ / "outside.txt", root_ / "element-call/out-absolute.txt");
        fs::create_symlink("../../outside.txt", root_ / "element-call/out-relative.txt");
        fs::create_symlink("assets/app.js", root_ / "element-call/inside.js");
    }
    // Removes links themselves, not what they point to.
    void TearDown() override { fs::remove_all(base_); }

    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the next request. The parent folder must exist already.
    static void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }

    // Sends one request for a path that starts with a slash. "-" stands for the fixture's folder,
    // since the empty string has its own meaning, no folder at all. The root is set anew each
    // time, while the rest of state_ carries over between calls.
    win::AssetResponse get(const std::string& path, std::string root = "-") {
        state_.root = root == "-" ? root_.string() : root;
        return win::serve_call_asset(state_, "https://drelt-call.call" + path);
    }

    fs::path base_, root_;
    std::vector<std::string> journal_;
    // Declared after journal_, so the list its callback writes to is built before it and outlives
    // it.
    win::CallAssetState state_{"", "{\"c\":1}", [this](const std::string& l) { journal_.push_back(l); }};
};

TEST_F(PageFolder, ServesFilesWithTheirTypeAndNothingElse) {
    auto r = get("/element-call/assets/app.js?v=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("binary\0ok", 9));
    // The whole header list is compared, so an additional header would fail the test as well.
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "text/javascript"}}));
    EXPECT_EQ(get("/element-call/%2e%2e/secret").body, "literal");
}

// The fixture writes no config.json; the text can only come from the state.
TEST_F(PageFolder, AnswersTheConfigurationWithoutReadingAFile) {
    auto r = get("/config.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"c\":1}");
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "application/json"}}));
}

// A directory, with or without the slash, is answered like a missing file: 404 with neither
// headers nor body.
TEST_F(PageFolder, RefusesWhatIsMissingOrNotAFile) {
    for (const char* path : {"/element-call/missing.js", "/element-call/assets", "/element-call/assets/",
                             "/element-call/../outside.txt"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(r.headers.empty()) << path;
        EXPECT_TRUE(r.body.empty()) << path;
    }
}

// Links are judged by where they end: the one that stays inside is followed.
TEST_F(PageFolder, NoSymbolicLinkLeadsOutOfTheFolder) {
    EXPECT_EQ(get("/element-call/out-absolute.txt").status, 404);
    EXPECT_EQ(get("/element-call/out-relative.txt").status, 404);
    EXPECT_EQ(get("/element-call/inside.js").body, std::string("binary\0ok", 9));
}

// A folder that is named but does not exist must not fall back to the built-in page; only an empty
// root does that.
TEST_F(PageFolder, AMissingFolderServesNothing) {
    EXPECT_EQ(get("/element-call/index.html", (base_ / "nowhere").string()).status, 404);
}

TEST_F(PageFolder, WithoutAFolderTheBuiltInPageIsShown) {
    auto r = get("/element-call/index.html", "");
    EXPECT_EQ(r.status, 200);
    std::string page(win::kBuiltInPage);
    // 6 is the length of "<head>", so the bridge goes right behind the tag.
    page.insert(page.find("<head>") + 6, win::kBridgeHead);
    EXPECT_EQ(r.body, page);
    EXPECT_NE(r.body.find("<title>drelt-call</title>"), std::string::npos);
    // This script exists in the fixture's folder, but with an empty root only the page is built
    // in.
    EXPECT_EQ(get("/element-call/assets/app.js", "").status, 404);
}

// Only the exact text "<head>" is recognised, and only its first occurrence gets the bridge. Upper
// case or an attribute leaves the page as it is, still with status 200, and puts one line in the
// journal.
TEST_F(PageFolder, IndexGetsTheBridgeRightAfterItsFirstHead) {
    struct Case {
        std::string file, path, want;
        bool journalled;
    } cases[] = {
        {"<html><head><title>a</title></head><head></head>", "/element-call/index.html?x=1",
         "<html><head>" + std::string(win::kBridgeHead) + "<title>a</title></head><head></head>", false},
        {"<html><HEAD></HEAD>", "/element-call/index.html", "<html><HEAD></HEAD>", true},
        {"<html><head lang=ru></head>", "/element-call/index.html", "<html><head lang=ru></head>", true},
        // Another spelling of the name is another file, served as it is.
        {"<html><head></head>", "/element-call/INDEX.HTML", "<html><head></head>", false},
    };
    for (auto& c : cases) {
        // The list is shared by all cases; a line left from the one before would spoil the
        // comparison.
        journal_.clear();
        // Drops the leading slash and the query: in "/element-call/index.html?x=1" the "?" is at
        // 24, so 23 characters from 1 give "element-call/index.html". Without a "?" the count
        // becomes huge and substr takes the rest.
        write(root_ / c.path.substr(1, c.path.find('?') - 1), c.file);
        auto r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.file;
        EXPECT_EQ(r.body, c.want) << c.file;
        EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "text/html"}})) << c.file;
        EXPECT_EQ(journal_, c.journalled ? std::vector<std::string>{"в index.html нет <head> — мост не встал"}
                                         : std::vector<std::string>{})
            << c.file;
    }
}

// One bundle is kept at a time, under its path. A1 is patched and kept, B2 takes its place, and
// the next request for A1 reads the file again.
TEST_F(PageFolder, TheBundleIsPatchedOncePerPathAndKept) {
    // The patch goes right after the opening brace and uses the local name that livekitRoom is
    // bound to, here r.
    const std::string room = "function Q({url:u,livekitRoom:r,validIdentities:v,muted:m}){";
    write(root_ / "element-call/assets/index-A1.js", room + "a");
    write(root_ / "element-call/assets/index-B2.js", room + "b");
    write(root_ / "element-call/assets/other-A1.js", room + "c");
    auto a = get("/element-call/assets/index-A1.js");
    EXPECT_EQ(a.body, room + "window.__dreltRoom=r;a");
    EXPECT_EQ(a.headers, (decltype(a.headers){{"Content-Type", "text/javascript"}}));
    // The kept text is served again, even when the file changed meanwhile.
    write(root_ / "element-call/assets/index-A1.js", "changed");
    EXPECT_EQ(get("/element-call/assets/index-A1.js").body, a.body);
    EXPECT_EQ(state_.kept->patched, 1u);
    EXPECT_EQ(get("/element-call/assets/other-A1.js").body, room + "c");  // not the bundle
    EXPECT_EQ(get("/element-call/assets/index-B2.js").body, room + "window.__dreltRoom=r;b");
    // The new text has no such function and is served unpatched.
    EXPECT_EQ(get("/element-call/assets/index-A1.js").body, "changed");
    // Three readings were counted: A1, B2 and A1 again. The repeated request and other-A1.js added
    // nothing, while the last A1 counts although there was nothing to patch.
    EXPECT_EQ(state_.kept->patched, 3u);
    EXPECT_EQ(get("/element-call/assets/index-missing.js").status, 404);
}

// The first roomId in the fragment wins, a "?" before it is optional, and one in the real query is
// ignored. The name must match in full, so roomIdx is passed over. Decoding leaves incomplete or
// wrong escapes as they are: "a%zz%4a%4A+b" gives "a%zzJJ+b", with the plus kept. A byte that is
// not UTF-8, such as %ff, becomes U+FFFD, written here as EF BF BD.
TEST(RoomIdFromUrl, ReadsRoomIdFromTheFragmentOnly) {
    struct Case {
        const char *url, *room;
    } cases[] = {
        {"https://drelt-call.call/element-call/index.html#?roomId=%21abc%3Ahs&widgetId=w", "!abc:hs"},
        {"drelt-call://call/element-call/index.html#?widgetId=w&roomId=!r:x&roomId=!second:x", "!r:x"},
        {"https://h/p?roomId=!inquery:x#?widgetId=w", ""},
        {"https://h/p#roomId=!nofragmentquery:x", "!nofragmentquery:x"},
        {"https://h/p#/room?roomId=", ""},
        {"https://h/p#?roomIdx=1&roomId=a%2", "a%2"},
        {"https://h/p#?roomId=a%zz%4a%4A+b", "a%zzJJ+b"},
        {"https://h/p#?roomId=%ff", "\xEF\xBF\xBD"},
        {"https://h/p", ""},
    };
    for (auto& c : cases) EXPECT_EQ(win::room_id_from_url(c.url), c.room) << c.url;
}

}  // namespace
