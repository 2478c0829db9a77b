// send_photos and send_docs with a stand-in for the core's sending.
#include "files/main_send.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "files/produced.hpp"
#include "pictures.hpp"
#include "support.hpp"

namespace drelt::app::main {
namespace {

namespace fs = std::filesystem;
using core::test::TempDir;
using core::test::write_file;
using nlohmann::json;

class Send : public ::testing::Test {
protected:
    TempDir dir;
    // The work that blocks runs on this one thread, away from the one that runs the coroutine.
    boost::asio::thread_pool pool{1};
    int sends = 0;
    // Holds what the latest send received; an earlier send's list is overwritten, while `sends`
    // goes on counting.
    std::vector<media_win::PreparedFile> got;
    bool got_unchanged = false;
    std::vector<nlohmann::ordered_json> events;

    SendDeps deps() {
        SendDeps d;
        d.blocking = pool.get_executor();
        d.send_folder = dir.path() / "out";
        d.emit = [this](const std::string& name, const nlohmann::ordered_json& p) {
            EXPECT_EQ(name, "outbox");
            events.push_back(p);
        };
        d.send_files = [this](
                           std::vector<media_win::PreparedFile> files, bool unchanged, std::string,
                           std::optional<std::string>,
                           OutboxReporter report) -> boost::asio::awaitable<Result<SendReport, std::string>> {
            ++sends;
            got = files;
            got_unchanged = unchanged;
            if (unchanged) report("scan", 0);
            report("up", 0.5);
            report("up", 1);
            // Sent and total are both the number of files handed in, with none blocked.
            co_return SendReport{files.size(), files.size(), {}};
        };
        return d;
    }
    // A file the user picked.
    fs::path at(const std::string& name) {
        // Registers the path as one the user handed over; a file that skips this step is refused,
        // as a test below shows. Calling at() again for the same name just returns the same path.
        produced::add(dir.path() / name);
        return dir.path() / name;
    }
};

TEST_F(Send, TwoPhotosGoOutAsCompressedCopiesOfOneJob) {
    test::make_jpeg(at("a.jpg"), 3000, 2000);
    test::make_png(at("a.png"), 200, 100);
    SendArgs args{
        {"file://" + at("a.jpg").string(), at("a.png").string()}, false, "подпись", std::nullopt, "job-7"};
    auto report = core::test::run(send_photos(args, deps()));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(to_json(*report).dump(), R"({"sent":2,"total":2,"blocked":[]})");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got_unchanged);
    // Each copy lies in a folder named after its position, so two pictures with the same file name
    // would not overwrite each other.
    EXPECT_EQ(got[0].path.parent_path().filename(), "0");
    EXPECT_EQ(got[1].path.parent_path().filename(), "1");
    EXPECT_EQ(got[0].name, "a.jpg");
    // The longer side is brought down to 2560 and the other follows: 2000 * 2560 / 3000 = 1706.67,
    // rounded to 1707.
    EXPECT_EQ(got[0].width, 2560u);
    EXPECT_EQ(got[0].height, 1707u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(), R"({"job":"job-7","stage":"up","frac":0.5})");
    EXPECT_EQ(events[1]["frac"], 1.0);
}

TEST_F(Send, AnUnreadablePhotoStopsEverything) {
    write_file(at("bad.jpg"), "nope");
    auto report =
        core::test::run(send_photos({{at("bad.jpg").string()}, false, "", std::nullopt, "j"}, deps()));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "Фото не прочиталось.");
    // The pictures are prepared before the send begins, so one that cannot be read leaves nothing
    // half sent.
    EXPECT_EQ(sends, 0);
}

TEST_F(Send, RawPhotosAreSentUnchanged) {
    // The sample begins with zero bytes, so its length is given: 4 + 8 = 12.
    write_file(at("photo.heic"), std::string("\0\0\0\x18"
                                             "ftypheic",
                                             12));
    auto report =
        core::test::run(send_photos({{at("photo.heic").string()}, true, "", std::nullopt, "j"}, deps()));
    ASSERT_TRUE(report);
    EXPECT_TRUE(got_unchanged);
    // The path is the picked file itself and not a copy in the send folder.
    EXPECT_EQ(got[0].path, at("photo.heic"));
    EXPECT_EQ(events[0].dump(), R"({"job":"j","stage":"scan","frac":0.0})");
}

TEST_F(Send, DocumentsOnlyAndUpToTwentyMebibytes) {
    write_file(at("a.pdf"), "%PDF");
    write_file(at("b.exe"), "MZ");
    // The PDF is fine, but the one refused file holds back the whole list.
    auto refused = core::test::run(
        send_docs({{at("a.pdf").string(), at("b.exe").string()}, false, "", std::nullopt, "j"}, deps()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "«b.exe» — такие не отправляются.");
    EXPECT_EQ(sends, 0);

    write_file(at("exact.pdf"), "");
    // Growing an empty file gives the exact size without writing megabytes. The limit itself is
    // still allowed; one byte more, further down, is refused.
    fs::resize_file(at("exact.pdf"), media_win::max_send_bytes);
    ASSERT_TRUE(
        core::test::run(send_docs({{at("exact.pdf").string()}, false, "", std::nullopt, "j"}, deps())));
    EXPECT_TRUE(got_unchanged);
    fs::resize_file(at("exact.pdf"), media_win::max_send_bytes + 1);
    auto big = core::test::run(send_docs({{at("exact.pdf").string()}, false, "", std::nullopt, "j"}, deps()));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "«exact.pdf» больше 20 МБ.");
}

TEST_F(Send, FilesTheUserNeverHandedOverAreNotSent) {
    test::make_png(at("picked.png"), 20, 20);
    // These paths are built without at(), so they are readable files that nobody has registered.
    const fs::path other = dir.path() / "other.png", doc = dir.path() / "other.pdf";
    test::make_png(other, 20, 20);
    write_file(doc, "%PDF");
    struct Case {
        bool docs, raw;
        std::vector<std::string> paths;
        const char* error;
    };
    // With several photos the message gives the position, "(2-е)"; with one it does not. Raw
    // photos and documents are called by file name. In the second case a registered photo does not
    // carry the other one along.
    const Case cases[] = {
        {false, false, {other.string()}, "Фото не прочиталось."},
        {false, false, {at("picked.png").string(), other.string()}, "Фото не прочиталось (2-е)."},
        {false, true, {"file://" + other.string()}, "«other.png» не прочитался."},
        {true, false, {doc.string()}, "«other.pdf» не прочитался."},
    };
    for (const auto& c : cases) {
        SendArgs args{c.paths, c.raw, "", std::nullopt, "j"};
        auto report = core::test::run(c.docs ? send_docs(args, deps()) : send_photos(args, deps()));
        ASSERT_FALSE(report) << c.error;
        EXPECT_EQ(report.error(), c.error);
    }
    // Checked after the loop, so it covers all four cases at once.
    EXPECT_EQ(sends, 0);
}

TEST(SendArgsTest, KeysAndReport) {
    auto a = send_args(json::parse(R"({"paths":["/a","/b"],"raw":true,"text":"t","html":null,"job":"j"})"));
    EXPECT_EQ(a.paths.size(), 2u);
    EXPECT_TRUE(a.raw);
    // A null html means there is no formatted text, which is kept apart from an empty one.
    EXPECT_EQ(a.html, std::nullopt);
    // Each blocked file is written as a pair, its name and then what was found in it.
    SendReport r{1, 2, {{"virus.pdf", "Eicar-Test-Signature"}}};
    EXPECT_EQ(to_json(r).dump(), R"({"sent":1,"total":2,"blocked":[["virus.pdf","Eicar-Test-Signature"]]})");
}

}  // namespace
}  // namespace drelt::app::main
