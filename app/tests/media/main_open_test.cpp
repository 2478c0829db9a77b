// Names, runnable types, links, the open cache and open_file with a stand-in download and opener.
#include "files/main_open.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace drelt::app::main {
namespace {

namespace fs = std::filesystem;
using core::test::read_file;
using core::test::TempDir;
using core::test::write_file;
using nlohmann::json;

// The span borrows the string's bytes, so the string has to outlive it; zero bytes inside are kept
// because the length comes from size().
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A part of a line is enough, so the tests need not know what the journal puts around the text.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(CleanName, UnsafeCharactersAndEdges) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Separators and control characters become "_", the ends are trimmed, and a name with nothing
    // left becomes "файл". So " ..hidden.txt " loses its spaces and leading dots, while "..."
    // loses everything. Some literals are split because a hex escape swallows any hex digits after
    // it: "\x7Fc" would be read as one character.
    const Case cases[] = {
        {"a/b:c.pdf", "a_b_c.pdf"},
        {"x\\y.txt", "x_y.txt"},
        {"", "файл"},
        {"   ", "файл"},
        {"...", "файл"},
        {".bat", "bat"},
        {" ..hidden.txt ", "hidden.txt"},
        {"\xC2\xA0 x.txt \xE3\x80\x80", "x.txt"},  // no-break space and ideographic space
        {"a\tb\x7F"
         "c",
         "a_b_c"},
        {"a\xC2\x85"
         "b",
         "a_b"},  // U+0085 is a control character
        {"Отчёт <2024>?.pdf", "Отчёт <2024>?.pdf"},
        {"\n", "_"},  // a control character becomes "_" before the trimming
    };
    for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.want) << c.in;
}

// The last extension decides, without regard to case. Dots and spaces at the end do not hide it,
// so "tool.exe. ." is refused, while "a.desktop.txt" counts as txt and passes.
TEST(Runnable, ByName) {
    const char* refused[] = {"Setup.EXE",   "tool.exe. .", "Report.MsixBundle",
                             "x.desktop",   "run.sh",      "App.AppImage",
                             "pkg.deb",     "p.rpm",       "lib.so",
                             "x.PY",        "a.js",        "link.lnk",
                             "x.flatpakref"};
    // The name "bat" passes because it has no dot and so no extension.
    const char* allowed[] = {"archive.tar.gz", "notes.txt", "noext",        "bat",
                             "report.pdf",     "photo.jpg", "a.desktop.txt"};
    for (const char* n : refused) EXPECT_TRUE(is_runnable_name(n)) << n;
    for (const char* n : allowed) EXPECT_FALSE(is_runnable_name(n)) << n;
    EXPECT_EQ(clean_file_name(".bat"), "bat");
    // Cleaning turns ".bat" into "bat", so the check has to be made on the name the file will
    // really have.
    EXPECT_FALSE(is_runnable_name(clean_file_name(".bat")));
}

TEST(Runnable, ByContent) {
    // The first bytes decide here, whatever the name says. A desktop entry is recognised even
    // behind a comment, blank lines, indentation or a byte order mark. The ELF sample gives its
    // length, 1 + 3 + 3 = 7 bytes.
    const std::string refused[] = {
        std::string("\x7F"
                    "ELF\x02\x01\x01",
                    7),
        "#!/bin/sh\nrm -rf ~\n",
        "[Desktop Entry]\nType=Application\nExec=sh -c evil\n",
        "# a comment first\n\n  [Desktop Entry]\r\nExec=x\n",
        "\xEF\xBB\xBF[Desktop Entry]\nExec=x\n",
        "!<arch>\ndebian-binary   ",
        "\xED\xAB\xEE\xDB\x03\x00",
        "MZ\x90\x00",
    };
    // A group header other than "[Desktop Entry]" is not enough for a refusal. "PK" marks a zip
    // archive, which office documents are as well, so it has to pass.
    const std::string allowed[] = {"%PDF-1.4\n%\xE2\xE3\n", "hello, world\n", "\x89PNG\r\n\x1A\n",
                                   "[Section]\nkey=1\n", "PK\x03\x04"};
    for (const auto& b : refused) EXPECT_TRUE(is_runnable_content(span_of(b))) << b;
    for (const auto& b : allowed) EXPECT_FALSE(is_runnable_content(span_of(b))) << b;
}

TEST(OpenCache, SipHashMatchesTheReferenceVectors) {
    // SipHash-2-4 with the key 00..0f: the empty message and the 15 bytes 00..0e.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // Keys are read little-endian: bytes 00..07 make k0 and 08..0f make k1. An empty message
    // exercises the final block alone, which holds nothing but the length.
    EXPECT_EQ(siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
    // Fifteen bytes make one full block of 8 and a rest of 7, which shares the last block with the
    // length byte, so both paths of the hash are covered.
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
}

// The folder name must depend on the source's content and not on the order of its keys, or the
// same file would be fetched again into a second folder.
TEST(OpenCache, FolderNameIsStablePerSource) {
    json a = {{"url", "mxc://a.org/x"}, {"v", 1}};
    // The keys come in the other order here; nlohmann::json keeps object keys sorted, so both
    // values serialize alike.
    json b = json::parse(R"({"v":1,"url":"mxc://a.org/x"})");
    std::string name = cache_folder_name(a);
    // A 64-bit hash written in hex has 16 digits.
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name, cache_folder_name(b));
    EXPECT_NE(name, cache_folder_name(json{{"url", "mxc://a.org/y"}}));
}

TEST(OpenCache, EntriesOlderThanTwoDaysGo) {
    TempDir dir;
    // The time is handed to clear_open_cache, so the test can set ages on both sides of the limit
    // without waiting.
    auto now = fs::file_time_type::clock::now();
    fs::create_directories(dir.path() / "old" / "inner");
    write_file(dir.path() / "old" / "inner" / "f.pdf", "x");
    fs::create_directories(dir.path() / "recent");
    // The times are set after the folders are filled, because creating something in a folder
    // renews its time. The limit is 48 hours: 49 is over it, 47 is not. The old folder is not
    // empty, so removal has to be recursive.
    fs::last_write_time(dir.path() / "old", now - std::chrono::hours(49));
    fs::last_write_time(dir.path() / "recent", now - std::chrono::hours(47));
    clear_open_cache(dir.path(), now);
    EXPECT_FALSE(fs::exists(dir.path() / "old"));
    EXPECT_TRUE(fs::exists(dir.path() / "recent"));
    clear_open_cache(dir.path() / "missing", now);  // nothing to do, no failure
}

TEST(FetchProgressTest, WholePercentsOnceAndNullWhenUnknown) {
    std::vector<nlohmann::ordered_json> events;
    // The payload is an ordered_json, which keeps the order of its keys, so the events can be
    // compared as text.
    Emit emit = [&](const std::string& name, const nlohmann::ordered_json& p) {
        EXPECT_EQ(name, "fetching");
        events.push_back(p);
    };
    FetchProgress known("k", 1000, emit);
    // A second argument of 0 means the server gave no length, so the 1000 from the message is the
    // total. This first call reports 0.0.
    known(0, 0);
    // One percent is 10 bytes here, so 1000 calls bring 100 new values; with the 0.0 before them
    // that makes 101 events.
    for (std::uint64_t i = 1; i <= 1000; ++i) known(i, 0);
    EXPECT_EQ(events.size(), 101u);
    EXPECT_EQ(events.front().dump(), R"({"key":"k","frac":0.0})");
    EXPECT_EQ(events.back().dump(), R"({"key":"k","frac":1.0})");

    events.clear();
    FetchProgress unknown("u", std::nullopt, emit);
    // With no total from either side there is no fraction to count, and 50 calls give a single
    // event with null.
    for (std::uint64_t i = 0; i < 50; ++i) unknown(i * 100, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"key":"u","frac":null})");

    events.clear();
    // Against the server's 200 bytes, 100 gives 0.5, while 500 would give 2.5 and is held at 1.
    // Measured against the message's 5 bytes, the second call would already have reported 1.
    FetchProgress server("s", 5, emit);  // the server's length wins over the message's
    server(0, 200);
    server(100, 200);
    server(500, 200);  // more than announced: capped at 1
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["frac"], 0.5);
    EXPECT_EQ(events[2]["frac"], 1.0);
}

TEST(Links, SchemesAndTelegramForms) {
    struct Case {
        const char* url;
        bool installed;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"HTTPS://Example.org/Path", false, "HTTPS://Example.org/Path"},
        {"http://example.org", false, "http://example.org"},
        {"mailto:someone@example.org", true, "mailto:someone@example.org"},
        {"ftp://example.org/x", false, nullptr},
        {"file:///etc/passwd", false, nullptr},
        {"javascript:alert(1)", false, nullptr},
        {"tg://resolve?domain=x", true, nullptr},
        {"https://t.me/+AbC", true, "tg://join?invite=AbC"},
        {"https://t.me/joinchat/XyZ", true, "tg://join?invite=XyZ"},
        {"https://t.me/news_room", true, "tg://resolve?domain=news_room"},
        {"https://www.www.T.ME/news_room/15?single#x", true, "tg://resolve?domain=news_room&post=15"},
        {"https://telegram.me/c/123/456/789", true, "tg://privatepost?channel=123&post=456"},
        {"https://telegram.dog//news_room//", true, "tg://resolve?domain=news_room"},
        {"https://t.me/share", true, "https://t.me/share"},
        {"https://t.me/abc", true, "https://t.me/abc"},
        {"https://t.me/news_room/x1", true, "https://t.me/news_room/x1"},
        {"https://t.me/+", true, "https://t.me/+"},
        {"https://t.me/news_room", false, "https://t.me/news_room"},
        {"https://not-t.me/news_room", true, "https://not-t.me/news_room"},
    };
    for (const auto& c : cases) {
        auto got = link_target(c.url, c.installed);
        if (!c.want) {
            ASSERT_FALSE(got) << c.url;
            EXPECT_EQ(got.error(), "такие ссылки не открываю");
        } else {
            ASSERT_TRUE(got) << c.url;
            EXPECT_EQ(*got, c.want) << c.url;
        }
    }
    // The rule is about more than letters: "LOGIN" is refused although its characters are fine,
    // "abc" is too short, and a hyphen is not allowed.
    EXPECT_TRUE(is_telegram_username("News_1"));
    EXPECT_FALSE(is_telegram_username("LOGIN"));
    EXPECT_FALSE(is_telegram_username("abc"));
    EXPECT_FALSE(is_telegram_username("ab-cd"));
}

// open_file against a stand-in download and opener.
class OpenFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string content = "%PDF-1.4\nreport\n";
    // When set, the download reports its start and then fails with this text, before any file is
    // written.
    std::optional<std::string> download_error;
    int downloads = 0;
    std::vector<std::string> opened;
    // When set, the opener still records the target and then fails with this text.
    std::optional<std::string> open_error;
    int hidden = 0;
    std::vector<nlohmann::ordered_json> events;
    // Becomes true when, during the download, the folder holds anything besides the file being
    // written, as it would if the final name appeared too early.
    bool final_existed_during_download = false;

    OpenFileDeps deps() {
        OpenFileDeps d;
        d.cache_dir = dir.path() / "cache" / "open";
        d.download = [this](const json&, const fs::path& into,
                            ProgressFn progress) -> boost::asio::awaitable<Status> {
            ++downloads;
            progress(0, content.size());
            // Listing the folder throws when it is missing, so this also relies on open_file
            // having created it before the download starts.
            for (const auto& e : fs::directory_iterator(into.parent_path()))
                if (e.path() != into) final_existed_during_download = true;
            if (download_error) co_return fail(*download_error);
            write_file(into, content);
            progress(content.size(), content.size());
            co_return Status{};
        };
        d.open = [this](const std::string& target) -> Status {
            opened.push_back(target);
            if (open_error) return fail(*open_error);
            return Status{};
        };
        d.hide_panel = [this] { ++hidden; };
        d.emit = [this](const std::string&, const nlohmann::ordered_json& p) { events.push_back(p); };
        return d;
    }
    // The source's text serves as the progress key. The 100 stands for the message's size and
    // differs from the real length, which the download reports itself.
    Status open(const std::string& name, json src = {{"url", "mxc://a.org/file"}}) {
        return core::test::run(open_file({src, name, src.dump(), 100}, deps()));
    }
    // The default source has to match the one in open(), since the folder's name is derived from
    // it.
    fs::path folder_of(json src = {{"url", "mxc://a.org/file"}}) {
        return dir.path() / "cache" / "open" / cache_folder_name(src);
    }
};

// The good path from start to end: the cleaned name, the temporary file, the move to the final
// name, the opener, and the panel hidden afterwards.
TEST_F(OpenFile, OpensAFetchedFileAndHidesThePanel) {
    auto mark = core::test::journal_mark();
    Status got = open("a/b:c.pdf");
    ASSERT_TRUE(got) << got.error();
    fs::path file = folder_of() / "a_b_c.pdf";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], file.string());
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(hidden, 1);
    EXPECT_FALSE(final_existed_during_download);
    // A received file never has a run bit.
    auto perms = fs::status(file).permissions();
    // The mask picks the three run bits, so the rest of the mode does not matter here.
    EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    // Only the file itself is left in its folder: no temporary name.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_of()), fs::directory_iterator()), 1);
    auto lines = core::test::journal_lines_since(mark);
    // The content is 16 bytes long, which comes to 0 whole kilobytes.
    EXPECT_TRUE(has_line(lines, "файл для открытия скачан: 0 КБ"));
    EXPECT_TRUE(has_line(lines, "файл открыт программой системы, панель убрана"));
    EXPECT_FALSE(events.empty());
}

TEST_F(OpenFile, SecondOpenComesFromTheCacheWithoutProgress) {
    ASSERT_TRUE(open("doc.pdf"));
    // Forgetting the first open's events means that whatever is in the list afterwards came from
    // the second.
    events.clear();
    ASSERT_TRUE(open("doc.pdf"));
    // One download but two opens: the cached file is used again, and the opener is still called
    // for it.
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(opened.size(), 2u);
}

// The name is known before anything is fetched, so a refusal by name costs no download; the
// counter after the loop proves it for all the names.
TEST_F(OpenFile, RunnableNamesAreRefusedBeforeAnyFetch) {
    for (const char* name : {"setup.exe", "launcher.desktop", "install.sh", "tool.exe. .", "App.AppImage"}) {
        auto mark = core::test::journal_mark();
        Status got = open(name);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), runnable_refusal);
        EXPECT_TRUE(has_line(core::test::journal_lines_since(mark), "файл не открыт: исполняемый вид"));
    }
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(opened.empty());
}

// The content can be judged only once the bytes are there, so here the download does happen and
// the file has to be taken away again.
TEST_F(OpenFile, RunnableContentUnderAHarmlessNameIsRefusedAndRemoved) {
    const std::string bodies[] = {"#!/bin/sh\necho hi\n", "[Desktop Entry]\nType=Application\nExec=xterm\n",
                                  std::string("\x7F"
                                              "ELF\x02\x01\x01\0",
                                              8)};
    int n = 0;
    for (const auto& body : bodies) {
        content = body;
        // A new address for each body gives it a folder of its own, so no round can be answered
        // from what an earlier one left.
        json src = {{"url", "mxc://a.org/f" + std::to_string(n++)}};
        Status got = open("report.pdf", src);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), runnable_refusal);
        EXPECT_FALSE(fs::exists(folder_of(src) / "report.pdf"));
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(hidden, 0);
}

TEST_F(OpenFile, DangerPassesUnchangedAndNothingIsCached) {
    download_error = "danger:Eicar-Test-Signature";
    Status got = open("eicar.pdf");
    ASSERT_FALSE(got);
    // An error that starts with "danger:" goes to the caller word for word, so the name of what
    // was found is not lost.
    EXPECT_EQ(got.error(), "danger:Eicar-Test-Signature");
    // Either no folder or an empty one will do. The exists() check comes first because is_empty()
    // throws for a path that is not there.
    EXPECT_TRUE(!fs::exists(folder_of()) || fs::is_empty(folder_of()));
    EXPECT_TRUE(opened.empty());
}

TEST_F(OpenFile, OtherFetchFailuresSayTheFileDidNotCome) {
    download_error = "картинка не пришла";
    Status got = open("doc.pdf");
    ASSERT_FALSE(got);
    // The inner text speaks of a picture and would mislead here, so the caller gets one fixed
    // sentence about the file.
    EXPECT_EQ(got.error(), "Файл не скачался — нет соединения или его уже удалили.");
    EXPECT_FALSE(fs::exists(folder_of())) << "nothing of a failed fetch stays in the cache";
}

TEST_F(OpenFile, NoHandlerAnswersNothingToOpenWith) {
    open_error = "GIO: no application for this type";
    auto mark = core::test::journal_mark();
    Status got = open("doc.odt");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Нечем открыть такой файл.");
    // The opener's own words go to the journal, marked as an error, while the user gets the plain
    // sentence above.
    EXPECT_TRUE(has_line(core::test::journal_lines_since(mark),
                         "! файл не открылся: GIO: no application for this type"));
    // The panel stays because no other program has come up in its place.
    EXPECT_EQ(hidden, 0);
}

TEST_F(OpenFile, UnwritableCacheAnswersNowhereToPut) {
    // A plain file named "cache" makes it impossible to create "cache/open" below it. Unlike
    // removed permissions, this also works when the tests run as root.
    write_file(dir.path() / "cache", "a file where the folder should be");
    Status got = open("doc.pdf");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Файл некуда положить.");
    // The folder is prepared before the fetch, so nothing is downloaded that could not be stored.
    EXPECT_EQ(downloads, 0);
}

TEST_F(OpenFile, BytesFromTheCoreFetchAreWrittenUnderTheTemporaryName) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto d = deps();
    // download_into_file wraps a function that returns the bytes into one that writes them to the
    // given path, which is the form open_file needs.
    d.download = download_into_file(
        [&](const json& src,
            ProgressFn progress) -> boost::asio::awaitable<Result<std::string, std::string>> {
            if (src.contains("bad")) co_return fail(std::string("danger:Eicar-Test-Signature"));
            progress(0, 4);
            progress(4, 4);
            co_return std::string("%PDF");
        });
    Status got =
        core::test::run(open_file({json{{"url", "mxc://a.org/core"}}, "c.pdf", "k", std::nullopt}, d));
    ASSERT_TRUE(got) << got.error();
    fs::path file = folder_of(json{{"url", "mxc://a.org/core"}}) / "c.pdf";
    EXPECT_EQ(read_file(file), "%PDF");
    // The whole mode is compared: 0600, so others on the machine can neither read nor run the
    // file.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The two reports, 0 of 4 and 4 of 4, give two different percents and so two events, although
    // the message named no size.
    EXPECT_EQ(events.size(), 2u);
    // The wrapper has to hand on the danger text as well, or open_file could not tell it from a
    // lost connection.
    Status bad = core::test::run(open_file({json{{"bad", 1}}, "d.pdf", "k", std::nullopt}, d));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "danger:Eicar-Test-Signature");
}

TEST(OpenFileArgsTest, KeysAreReadExactly) {
    auto a = open_file_args(json::parse(R"({"src":{"url":"mxc://a/b"},"name":"x.pdf","key":"k","size":12})"));
    EXPECT_EQ(a.src["url"], "mxc://a/b");
    EXPECT_EQ(a.name, "x.pdf");
    EXPECT_EQ(a.key, "k");
    EXPECT_EQ(a.size, 12u);
    auto b = open_file_args(json::parse(R"({"src":"x","name":"y","key":"k","size":null})"));
    // A null size has to become "unknown" and not 0, because progress treats a missing total in
    // its own way.
    EXPECT_EQ(b.size, std::nullopt);
}

}  // namespace
}  // namespace drelt::app::main
