// Article drafts through the commands, on pictures made at test time: the stored file, copying and
// keeping pictures, previews by width, listing and erasing.
#include <gtest/gtest.h>

#include "answer_of.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "files/drafts.hpp"
#include "files/produced.hpp"
#include "pictures.hpp"
#include "support.hpp"

namespace drelt::app {
namespace {

namespace fs = std::filesystem;
using core::test::ScopedEnv;
using core::test::TempDir;
using core::test::read_file;
using core::test::write_file;
using nlohmann::json;

// Drives the draft commands through a real dispatcher, with the data folder moved into a temporary
// directory. The register of produced paths is reached through free functions and outlives a
// fixture, so it is emptied before and after each test; otherwise a path from one test could be
// accepted in another.
class Drafts : public ::testing::Test {
protected:
    Drafts() : data_("XDG_DATA_HOME", (dir_.path() / "data").string()) { produced::forget_all(); }
    ~Drafts() override { produced::forget_all(); }

    test::Answered invoke(const std::string& name, json args) {
        Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        return test::answer_of(dispatcher_, std::move(inv), std::chrono::seconds(60));
    }
    // A picture the user picked, outside the data folder.
    fs::path picked(const std::string& name, int width) {
        fs::path p = dir_.path() / "home" / name;
        fs::create_directories(p.parent_path());
        test::make_png(p, width, 20);
        // Registers the path as one the program itself handed out. Without this `draft_save` does
        // not copy the picture, as the test with "secret.png" shows.
        produced::add(p);
        return p;
    }
    fs::path root() const { return dir_.path() / "data" / "drelt" / "article"; }
    // Call it after a save: the iterator throws when the room has no folder. A set is returned
    // because the order of a directory listing is not defined.
    std::set<std::string> files_of(const std::string& room) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(draft::dir(root(), room))) out.insert(e.path().filename());
        return out;
    }

    // The order of these members matters. `data_` is built from `dir_`, and `dispatcher_` from the
    // executor of `runtime_`. Destruction runs backwards, so the dispatcher goes before its
    // threads and the variable is restored before the folder is removed.
    TempDir dir_;
    ScopedEnv data_;
    Runtime runtime_{1, 1};
    Dispatcher dispatcher_{Context{}, runtime_.executor()};
};

// A picture block in the form the page sends, with a full `path`. On disk the same block has `f`
// instead. The height matches the 20 pixels that `picked` draws.
json picture(const fs::path& path, int w) {
    return {{"t", "img"}, {"path", path.string()}, {"w", w}, {"h", 20}};
}

TEST_F(Drafts, FileIsCompactSortedAndNamedByTheRoomInHex) {
    ASSERT_TRUE(invoke("draft_save", {{"room", "!a:b"}, {"title", "T"}, {"blocks", json::array()}}).ok);
    // Each byte of the room id becomes two hex digits: "!" is 21, "a" is 61, ":" is 3a and "b" is
    // 62. The folder name therefore never holds a character with a meaning in paths.
    EXPECT_EQ(draft::dir(root(), "!a:b").filename(), "21613a62");
    EXPECT_EQ(read_file(root() / "21613a62" / "doc.json"), R"({"b":[],"room":"!a:b","title":"T"})");
    // A finished save leaves no temporary file beside the document.
    EXPECT_FALSE(fs::exists(root() / "21613a62" / "doc.json.tmp"));
    // Nested objects keep sorted keys too; blocks without a picture pass through as sent.
    ASSERT_TRUE(invoke("draft_save", {{"room", "!a:b"},
                                      {"title", "T"},
                                      {"blocks", json::parse(R"([{"z":1,"t":"p","a":{"y":1,"b":2}},"x",3])")}})
                    .ok);
    // Keys are sorted at every depth: z, t, a becomes a, t, z, and y, b inside it becomes b, y.
    // The order of the array is the order of the article and stays; "x" and 3 are not objects and
    // pass unchanged.
    EXPECT_EQ(read_file(root() / "21613a62" / "doc.json"),
              R"({"b":[{"a":{"b":2,"y":1},"t":"p","z":1},"x",3],"room":"!a:b","title":"T"})");
}

TEST_F(Drafts, PicturesAreCopiedKeptAndRemovedWithTheirBlocks) {
    const fs::path one = picked("one.png", 400), two = picked("two.png", 400);
    const std::string room = "!pics:localhost";
    ASSERT_TRUE(invoke("draft_save", {{"room", room},
                                      {"title", "Статья"},
                                      {"blocks", {json{{"t", "p"}, {"x", "текст"}}, picture(one, 1800), picture(two, 600)}}})
                    .ok);
    EXPECT_EQ(files_of(room), (std::set<std::string>{"doc.json", "one.png", "two.png"}));
    const json doc = json::parse(read_file(draft::dir(root(), room) / "doc.json"));
    // The stored block names the file alone, without a folder, so the draft does not depend on
    // where the original was. `w` is the 1800 that was sent, not the 400 pixels the file really
    // has.
    EXPECT_EQ(doc["b"][1], (json{{"t", "img"}, {"f", "one.png"}, {"w", 1800}, {"h", 20}}));

    // Loaded: paths inside the draft folder, previews by 900 / w (never enlarged).
    auto loaded = invoke("draft_load", {{"room", room}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    const std::string p1 = (draft::dir(root(), room) / "one.png").string();
    const std::string p2 = (draft::dir(root(), room) / "two.png").string();
    ASSERT_EQ(loaded.value["b"].size(), 3u);
    EXPECT_EQ(loaded.value["b"][1]["path"], p1);
    // Loading turns `f` back into a full `path`, which gives the page blocks it can send to
    // `draft_save` again as they are.
    EXPECT_FALSE(loaded.value["b"][1].contains("f"));
    ASSERT_TRUE(loaded.value["previews"].contains(p1));
    // The preview's scale is 900 / w applied to the file's own width: 900 / 1800 is 0.5, and 400
    // becomes 200. For the second picture 900 / 600 would be 1.5, which is capped at 1, so it
    // stays at 400.
    auto look1 = test::look_at(test::data_url_bytes(loaded.value["previews"][p1].get<std::string>()));
    auto look2 = test::look_at(test::data_url_bytes(loaded.value["previews"][p2].get<std::string>()));
    ASSERT_TRUE(look1 && look2);
    EXPECT_EQ(look1->width, 200) << "w 1800: half";
    EXPECT_EQ(look2->width, 400) << "w 600: own size";

    // The loaded blocks saved again copy nothing; the original files may be gone by now.
    fs::remove(one);
    fs::remove(two);
    // These paths lie in the draft's own folder. The save must recognise them and leave the files
    // in place: the originals are gone, and a second copy would show up as another name in the
    // folder.
    json again = loaded.value["b"];
    ASSERT_TRUE(invoke("draft_save", {{"room", room}, {"title", "Статья"}, {"blocks", again}}).ok);
    EXPECT_EQ(files_of(room), (std::set<std::string>{"doc.json", "one.png", "two.png"}));

    // A picture taken out of the article goes from the folder.
    again.erase(1);
    ASSERT_TRUE(invoke("draft_save", {{"room", room}, {"title", "Статья"}, {"blocks", again}}).ok);
    // A save also clears out pictures that no block names any more. Index 1 was the block of
    // "one.png", so that file goes while the document and "two.png" remain.
    EXPECT_EQ(files_of(room), (std::set<std::string>{"doc.json", "two.png"}));
}

TEST_F(Drafts, UnreadablePicturesAreDroppedAndTheRestSaved) {
    // Registered but deleted, so here the copying itself fails. "secret.png" below is the opposite
    // case: it exists but was never registered.
    const fs::path gone = picked("gone.png", 50);
    fs::remove(gone);
    // A path the page made up is not copied, even when the file exists.
    const fs::path secret = dir_.path() / "home" / "secret.png";
    test::make_png(secret, 10, 10);
    const std::size_t mark = core::test::journal_mark();
    // Pictures that cannot be copied do not fail the command, so the text of the article is not
    // lost with them.
    ASSERT_TRUE(invoke("draft_save", {{"room", "!r:x"},
                                      {"title", ""},
                                      {"blocks", {picture(gone, 50), json{{"t", "p"}}, picture(secret, 10)}}})
                    .ok);
    const json doc = json::parse(read_file(draft::dir(root(), "!r:x") / "doc.json"));
    // The whole block is dropped, not just its file, so the stored draft never points to a picture
    // that is not there.
    EXPECT_EQ(doc["b"], (json::array({json{{"t", "p"}}})));
    EXPECT_EQ(files_of("!r:x"), (std::set<std::string>{"doc.json"}));
    int copy_errors = 0;
    for (const auto& line : core::test::journal_lines_since(mark))
        copy_errors += line.find("картинка черновика не скопировалась: ") != std::string::npos;
    // One journal line for each dropped picture, whichever of the two causes it had.
    EXPECT_EQ(copy_errors, 2);
}

TEST_F(Drafts, ListLoadAndEraseOfMissingAndPartialDrafts) {
    ASSERT_TRUE(invoke("draft_save", {{"room", "!one:x"}, {"title", "Первый"}, {"blocks", json::array()}}).ok);
    ASSERT_TRUE(invoke("draft_save", {{"room", "!two:x"}, {"title", "Второй"}, {"blocks", json::array()}}).ok);
    // A draft without a title is not listed but still loads; a folder without a readable file is skipped.
    write_file(draft::dir(root(), "!three:x") / "doc.json", R"({"b":[{"t":"p"}],"room":"!three:x"})");
    // One unreadable document must not spoil the listing of the others.
    write_file(root() / "junk" / "doc.json", "{not json");
    auto listed = invoke("drafts", json::object());
    ASSERT_TRUE(listed.ok);
    // The answer is an object from room id to title, with no place for a draft that lacks one.
    EXPECT_EQ(listed.value, (json{{"!one:x", "Первый"}, {"!two:x", "Второй"}}));
    auto three = invoke("draft_load", {{"room", "!three:x"}});
    ASSERT_TRUE(three.ok);
    EXPECT_EQ(three.value["b"], json::parse(R"([{"t":"p"}])"));

    const std::size_t mark = core::test::journal_mark();
    // A missing draft is an ordinary state, not a failure: loading and erasing both answer null,
    // and the journal stays empty.
    EXPECT_EQ(invoke("draft_load", {{"room", "!none:x"}}).value, nullptr);
    EXPECT_EQ(invoke("draft_erase", {{"room", "!none:x"}}).value, nullptr);
    EXPECT_TRUE(core::test::journal_lines_since(mark).empty());

    ASSERT_TRUE(invoke("draft_erase", {{"room", "!one:x"}}).ok);
    // Erasing removes the room's folder with everything in it, not just the document.
    EXPECT_FALSE(fs::exists(draft::dir(root(), "!one:x")));
    EXPECT_EQ(invoke("drafts", json::object()).value, (json{{"!two:x", "Второй"}}));
}

}  // namespace
}  // namespace drelt::app
