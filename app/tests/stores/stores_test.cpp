// The computer's stores, the wallpaper photos and the feed's channel-list file, on a scratch data folder.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "drelt/core/base/lib.hpp"
#include "bodies/stores.hpp"
#include "files/produced.hpp"
#include "pictures.hpp"
#include "support.hpp"

namespace drelt::app::settings {
namespace {

namespace fs = std::filesystem;
using core::test::ScopedEnv;
using core::test::TempDir;

// Runs the storage, wallpaper and channel-list functions against real files in a temporary folder.
// The fixture points the data, home and config variables there, tests lay out files with known
// sizes, and the results are read back from return values, the disk and the journal. Pictures have
// to be registered with produced::add before a wallpaper can be made from them. The last two tests
// run the same work as command coroutines on an io_context, the final one on several threads.
class Stores : public ::testing::Test {
protected:
    Stores() : data_("XDG_DATA_HOME", (dir_.path() / "data").string()), home_("HOME", (dir_.path() / "home").string()),
               config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {}

    // Asks for the data folder on each call, so the path follows the variable set by the fixture.
    static fs::path data(const std::string& rel) { return core::lib::data_dir() / rel; }
    static void bytes_at(const fs::path& file, std::size_t n, char c = 'x') {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(n, c);
    }
    // Looks for part of a line and only among those written since the mark, so a message from an
    // earlier step cannot pass for a new one.
    static bool has_line(std::size_t mark, std::string_view text) {
        for (const auto& l : core::test::journal_lines_since(mark))
            if (l.find(text) != l.npos) return true;
        return false;
    }

    // Must stay before the variables below: they are built from its path, and members are
    // destroyed in reverse order, so the folder outlives them.
    TempDir dir_;
    ScopedEnv data_, home_, config_;
};

TEST_F(Stores, FreshComputerIsEmptyAndLinksAddNothing) {
    // None of the folders exists yet, and each store still reports 0. The comparison is by text,
    // so the order of the keys is fixed too.
    EXPECT_EQ(storage_sizes().dump(), R"({"mx":0,"open":0,"feed":0,"kosmos":0,"downloads":0})");
    bytes_at(data("cache/open/a/file"), 10);
    fs::create_symlink("/usr", data("cache/open/big"));
    // This link leads back to a folder above itself; a walk that followed it would count the same
    // file again and again.
    fs::create_directory_symlink(data("cache/open"), data("cache/open/a/loop"));
    bytes_at(data("mx/db"), 7);
    const auto sizes = storage_sizes();
    // Just the ten bytes of the plain file: neither the targets of the links nor the links
    // themselves add to the size.
    EXPECT_EQ(sizes["open"], 10);
    EXPECT_EQ(sizes["mx"], 7);
}

TEST_F(Stores, OnlyCachesAreErasedAndALinkGoesWithoutItsTarget) {
    bytes_at(data("mx/db"), 3);
    const fs::path downloads = *store_dir_of("downloads");
    bytes_at(downloads / "kept", 3);
    // "mx" and "downloads" are stores but hold data that cannot be fetched again by clearing a
    // cache. "MX" and " open" show that keys must match exactly, and an unknown key gets the same
    // answer.
    for (const char* key : {"mx", "downloads", "MX", " open", "other"}) EXPECT_EQ(clear_store(key).error(), "это не кэш") << key;
    EXPECT_TRUE(fs::exists(data("mx/db")));
    EXPECT_TRUE(fs::exists(downloads / "kept"));

    const fs::path target = dir_.path() / "elsewhere";
    bytes_at(target / "precious", 5);
    bytes_at(data("cache/open/x"), 5);
    // Erasing must remove the link itself and not walk through it, or the file in the outside
    // folder would go too.
    fs::create_directory_symlink(target, data("cache/open/link"));
    const auto mark = core::test::journal_mark();
    EXPECT_TRUE(clear_store("open"));
    EXPECT_FALSE(fs::exists(data("cache/open")));
    EXPECT_TRUE(fs::exists(target / "precious"));
    EXPECT_EQ(storage_sizes()["open"], 0);
    EXPECT_TRUE(has_line(mark, "память: кэш «open» стёрт"));

    const auto mark2 = core::test::journal_mark();
    // Nothing was ever stored for "feed" here: clearing a cache that does not exist succeeds and
    // is still journaled.
    EXPECT_TRUE(clear_store("feed"));
    EXPECT_TRUE(has_line(mark2, "память: кэш «feed» стёрт"));
}

TEST_F(Stores, WallpaperIsFittedStoredUnderTheRoomsHashAndDropped) {
    // The exact name is pinned: with another hash, a wallpaper already stored for a room would no
    // longer be found.
    EXPECT_EQ(wallpaper_path(std::string("a")).filename(), "wall-af63dc4c8601ec8c.jpg");
    EXPECT_EQ(wallpaper_path(std::nullopt).filename(), "wall.jpg");
    // Two layers: the outer value says the call worked, the empty inner one that no wallpaper is
    // stored.
    EXPECT_EQ(*write_wallpaper(std::nullopt, std::nullopt), std::nullopt);

    const fs::path photo = dir_.path() / "photo.jpg";
    test::make_jpeg(photo, 4000, 3000);
    produced::add(photo);  // picked in the dialog
    auto url = write_wallpaper(std::string("a"), photo.string());
    ASSERT_TRUE(url) << url.error();
    ASSERT_TRUE(*url);
    EXPECT_TRUE((*url)->starts_with("data:image/jpeg;base64,"));
    auto look = test::look_at_file(wallpaper_path(std::string("a")));
    ASSERT_TRUE(look);
    // 4000 by 3000 is scaled by 0.4 to 1600 by 1200, so the proportions stay.
    EXPECT_EQ(look->width, 1600);
    EXPECT_EQ(look->height, 1200);
    // Without a path the call reads the stored picture, and it must give the same data URL that
    // the write returned.
    EXPECT_EQ(*write_wallpaper(std::string("a"), std::nullopt), **url);

    const fs::path text = dir_.path() / "notes.txt";
    bytes_at(text, 20);
    // Registered like the photo, so the refusal below is about the content and not about where the
    // path came from.
    produced::add(text);
    EXPECT_EQ(write_wallpaper(std::nullopt, text.string()).error(), "Это не картинка.");
    EXPECT_FALSE(fs::exists(wallpaper_path(std::nullopt)));

    drop_wallpaper("a");
    EXPECT_FALSE(fs::exists(wallpaper_path(std::string("a"))));
    drop_wallpaper("a");  // nothing there: no failure
}

TEST_F(Stores, FeedListReadsOneMebibyteAsValidText) {
    const fs::path big = dir_.path() / "big.txt";
    bytes_at(big, 3 * 1024 * 1024, 'a');
    const auto mark = core::test::journal_mark();
    auto text = read_feed_list(big);
    ASSERT_TRUE(text);
    // The file is three times the limit: the rest is dropped without an error, and the journal
    // gives the size that was read.
    EXPECT_EQ(text->size(), 1024u * 1024u);
    EXPECT_TRUE(has_line(mark, "лента: файл списка прочитан, 1024 КБ"));

    const fs::path cp1251 = dir_.path() / "cp1251.txt";
    std::ofstream(cp1251, std::ios::binary) << "t.me/\xEA\xE0\xED\xE0\xEB\n";  // "канал" in cp1251
    // Each of the five bytes that are not valid UTF-8 becomes one replacement character; the ASCII
    // part and the newline stay.
    EXPECT_EQ(*read_feed_list(cp1251), "t.me/\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\n");

    auto missing = read_feed_list(dir_.path() / "none.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Файл не прочитался: "));
}

TEST_F(Stores, CancelledDialogAnswersNull) {
    boost::asio::io_context io;
    Call call;
    call.name = "feed_list_file";
    auto json_of = [](Call& c) -> boost::asio::awaitable<std::string> {
        auto got = co_await feed_list_file_cmd(c);
        co_return got ? got->json : "error: " + got.error();
    };
    auto answer = boost::asio::co_spawn(io, json_of(call), boost::asio::use_future);
    io.run();
    // An answer of null, not an error, so the page can tell a closed dialog from a failed read.
    EXPECT_EQ(answer.get(), "null");
}

// The commands whose file work goes to the picture pool, many at once from several threads: every one
// comes back whole and the work function of each is destroyed once (a double destruction shows under
// AddressSanitizer here).
TEST_F(Stores, PoolCommandsRunManyAtOnce) {
    const fs::path photo = dir_.path() / "photo.jpg";
    test::make_jpeg(photo, 320, 240);
    produced::add(photo);  // picked in the dialog
    using Body = boost::asio::awaitable<Answer> (*)(Call&);
    struct Case {
        Body body;
        std::vector<std::pair<std::string_view, ArgValue>> args;
        // Empty stands for an answer of exactly "null"; otherwise the answer has to begin with
        // this text. The sizes from storage_cmd change while other commands run, so only their
        // start can be compared.
        std::string_view answer_starts;
    };
    const std::vector<Case> cases = {
        {wall_photo_cmd, {{"room", std::string("!r:x")}, {"path", photo.string()}}, "\"data:image/jpeg;base64,"},
        {wall_photo_cmd, {{"room", std::monostate{}}, {"path", std::monostate{}}}, ""},
        {storage_cmd, {}, "{\"mx\":"},
        {storage_clear_cmd, {{"key", std::string("open")}}, "null"},
        {storage_clear_cmd, {{"key", std::string("mx")}}, "error: это не кэш"},
    };
    constexpr int rounds = 12;
    // A deque does not move its elements when it grows at the end, so the references held by
    // earlier coroutines stay valid. A vector would break them.
    std::deque<Call> calls;
    std::vector<std::pair<std::string_view, std::future<std::string>>> answers;
    boost::asio::io_context io;
    auto json_of = [](Body body, Call& c) -> boost::asio::awaitable<std::string> {
        auto got = co_await body(c);
        co_return got ? got->json : "error: " + got.error();
    };
    // 12 rounds of 5 cases queue 60 commands. None starts before the threads below call run, so
    // they all compete at once.
    for (int round = 0; round < rounds; ++round)
        for (const auto& one : cases) {
            Call& call = calls.emplace_back();
            call.args = one.args;
            answers.emplace_back(one.answer_starts,
                                 boost::asio::co_spawn(io, json_of(one.body, call), boost::asio::use_future));
        }
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) runners.emplace_back([&io] { io.run(); });
    // run returns once no work is left, so after the joins the answers can be collected without
    // waiting.
    for (auto& r : runners) r.join();
    for (auto& [starts, answer] : answers) {
        const std::string got = answer.get();
        // The case without a room stays null in any order of execution, because the photo is
        // stored under the name of room "!r:x" and not as the common wallpaper.
        if (starts.empty())
            EXPECT_EQ(got, "null");
        else
            EXPECT_TRUE(got.starts_with(starts)) << got.substr(0, 80);
    }
}

}  // namespace
}  // namespace drelt::app::settings
