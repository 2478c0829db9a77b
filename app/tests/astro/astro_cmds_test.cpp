// `krug_save` into a download folder of the test, and `kosmos_img` of a large news picture through the
// shell's real picture work against the fake news service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "drelt/core/astro/kosmos.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "astro/astro_support.hpp"
#include "bodies/astro_cmds.hpp"
#include "files/main_media.hpp"
#include "files/media_win.hpp"
#include "pictures.hpp"
#include "support.hpp"

namespace drelt::app {
namespace {

namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using nlohmann::json;

// Builds the command as a raw body with the name in a header. Without a name the header is absent
// altogether, which the command treats differently from an empty one.
Invocation picture(std::string bytes, std::optional<std::string> name) {
    Invocation inv;
    inv.name = "krug_save";
    inv.raw = true;
    inv.body = std::move(bytes);
    if (name) inv.headers["x-name"] = *name;
    return inv;
}

// All the cases save into one folder that the test does not create beforehand, so their order
// matters: each result depends on the names taken by the earlier ones.
TEST(KrugSave, NamesAreCleanedNumberedAndNeverReplaceAFile) {
    core::test::TempDir home;
    const fs::path downloads = home.path() / "Downloads";
    struct Case {
        std::optional<std::string> name;
        const char* file;
    };
    // "krug.png" is taken by the case without a name, so "круг.png" becomes "krug (2).png" and the
    // name with a line break "krug (3).png". An empty name gives "файл" instead, and "../x.png"
    // loses its path and stays in the folder.
    for (const auto& c : std::vector<Case>{
             {"krug-2026-10-26.png", "krug-2026-10-26.png"},
             {"krug-2026-10-26.png", "krug-2026-10-26 (2).png"},
             {std::nullopt, "krug.png"},
             {"круг.png", "krug (2).png"},
             {"../x.png", "_x.png"},
             {"", "файл"},
             {"  .hidden ", "hidden"},
             {"a\nb.png", "krug (3).png"},
         }) {
        SCOPED_TRACE(c.file);
        // The body contains the expected file name, so reading it back proves that this very call
        // wrote the file. It is not a real PNG: saving doesn't depend on the content.
        auto report = astro::save_picture(picture("PNG-" + std::string(c.file), c.name), downloads);
        ASSERT_TRUE(report) << report.error();
        // Compared as text because comparing parsed objects would ignore the order of keys.
        EXPECT_EQ(main::to_json(*report).dump(),
                  nlohmann::ordered_json({{"saved", 1}, {"total", 1}, {"danger", 0}, {"last", c.file}, {"place", "Downloads"},
                                          {"show", std::string("Drelt/Pictures/") + c.file}})
                      .dump())
            << "keys in the report's order";
        EXPECT_EQ(core::test::read_file(downloads / "Drelt" / "Pictures" / c.file), "PNG-" + std::string(c.file));
    }
    // Eight cases must leave eight files; an overwritten or misplaced one would lower the count.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(downloads / "Drelt" / "Pictures")) ++files;
    EXPECT_EQ(files, 8u) << "nothing outside the folder, nothing replaced";
}

// Goes through four failures, each in its own place under the temporary folder so that they don't
// affect one another.
TEST(KrugSave, FailuresAnswerTheirTexts) {
    core::test::TempDir home;
    Invocation json_body;
    json_body.name = "krug_save";
    // Arguments instead of raw bytes: the command must refuse before it creates any folder.
    json_body.args = json{{"png", "x"}};
    auto not_bytes = astro::save_picture(json_body, home.path());
    ASSERT_FALSE(not_bytes);
    EXPECT_EQ(not_bytes.error(), astro::no_bytes_text);
    EXPECT_FALSE(fs::exists(home.path() / "Drelt"));

    // A plain file stands where the download folder should be, so no folders can be made below it.
    core::test::write_file(home.path() / "file", "");
    auto no_folder = astro::save_picture(picture("x", "k.png"), home.path() / "file");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), main::no_downloads_text);

    const fs::path pictures = home.path() / "d" / "Drelt" / "Pictures";
    fs::create_directories(pictures);
    core::test::write_file(pictures / "k.png", "");
    // Together with "k.png" this takes 999 names, up to "k (999).png". The search for a free
    // number must then give up with an error, not go on or replace a file.
    for (int n = 2; n <= 999; ++n) core::test::write_file(pictures / ("k (" + std::to_string(n) + ").png"), "");
    auto all_taken = astro::save_picture(picture("x", "k.png"), home.path() / "d");
    ASSERT_FALSE(all_taken);
    EXPECT_EQ(all_taken.error(), astro::not_saved_text);

    // A short write (a full disk) leaves no file under the name, so nothing half-written is reported.
    auto short_write = [&] {
        // The limit lives only inside the lambda, so it is lifted before the checks below. 256 KiB
        // against a limit of 64 KiB makes the write fail partway.
        core::test::FileSizeLimit limit(64 * 1024);
        return astro::save_picture(picture(std::string(256 * 1024, 'p'), "big.png"), home.path() / "e");
    }();
    ASSERT_FALSE(short_write);
    EXPECT_EQ(short_write.error(), astro::not_saved_text);
    std::size_t left = 0;
    // The iterator throws if the folder is missing, so this also shows that the folder was made
    // and only the file is gone.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path() / "e" / "Drelt" / "Pictures")) ++left;
    EXPECT_EQ(left, 0u);
}

TEST(KosmosPicture, ALargePngComesAsWebPOfAtMost1280) {
    if (!std::getenv("DRELT_TEST_FAKE_NEWS")) GTEST_SKIP() << "needs the fake services (tests/env/session)";
    // A fresh name puts this run under its own path on both fake servers, apart from other tests'
    // data.
    const std::string scope = ts::unique_name("pic");
    const std::string news = ts::fake_news() + "/t/" + scope;
    core::test::ScopedEnv service("DRELT_SERVICE_URL", ts::fake_service() + "/t/" + scope);
    core::test::ScopedEnv news_url("DRELT_NEWS_URL", news + "/api/kosmos");
    core::test::ScopedEnv ca("DRELT_CA_FILE", ts::test_ca());
    core::test::ScopedEnv news_ca("DRELT_TEST_NEWS_CA", ts::test_ca());
    ASSERT_TRUE(core::test::run(core::kosmos::feed(true))["feed"].is_object());
    core::lib::ReducePicture reduce = [](std::span<const std::uint8_t> b) { return media_win::picture_webp(b); };
    // Runs the reduction on the shell's own picture pool, not on one made for the test.
    auto url = core::test::run(core::kosmos::image(news + "/img/big.png", reduce, main::picture_pool().get_executor()));
    ASSERT_TRUE(url) << url.error();
    std::string type;
    std::string bytes = test::data_url_bytes(*url, &type);
    EXPECT_EQ(type, "image/webp");
    auto look = test::look_at(bytes);
    ASSERT_TRUE(look);
    // The source is 2000 wide, so the factor is 1280 / 2000 = 0.64, and a height of 640
    // corresponds to 1000 in the source.
    EXPECT_EQ(look->width, 1280);
    EXPECT_EQ(look->height, 640);
    // The cache keeps the bytes as downloaded, not the WebP.
    auto cached = test::look_at_file(core::kosmos::cache_dir() / core::kosmos::image_file(news + "/img/big.png"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->width, 2000);
}

}  // namespace
}  // namespace drelt::app
