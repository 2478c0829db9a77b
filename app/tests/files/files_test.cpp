// The shell's file commands through the dispatcher on pictures made at test time: look, article pictures,
// stash; the rules of saving (kind folders, free names, whole files only) and of showing a download; the
// registry of files the user handed over.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "answer_of.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "files/dialogs.hpp"
#include "files/main_files.hpp"
#include "files/main_save.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"
#include "pictures.hpp"
#include "support.hpp"

namespace drelt::app {
namespace {

namespace fs = std::filesystem;
using core::test::ScopedEnv;
using core::test::TempDir;
using core::test::write_file;
using nlohmann::json;

using test::Answered;

class Files : public ::testing::Test {
protected:
    Files() : data_("XDG_DATA_HOME", (dir_.path() / "data").string()) { produced::forget_all(); }
    ~Files() override { produced::forget_all(); }

    Answered call(Invocation inv) {
        return test::answer_of(dispatcher_, std::move(inv), std::chrono::seconds(60));
    }
    Answered invoke(const std::string& name, json args) {
        Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        return call(std::move(inv));
    }
    Answered invoke_raw(const std::string& name, std::string body,
                        std::map<std::string, std::string> headers) {
        Invocation inv;
        inv.name = name;
        inv.raw = true;
        inv.body = std::move(body);
        inv.headers = std::move(headers);
        return call(std::move(inv));
    }
    // A file the user picked.
    fs::path picked(const std::string& name) {
        fs::path p = dir_.path() / "home" / name;
        fs::create_directories(p.parent_path());
        produced::add(p);
        return p;
    }
    fs::path data() const { return dir_.path() / "data" / "drelt"; }

    TempDir dir_;
    ScopedEnv data_;
    Runtime runtime_{1, 1};
    Dispatcher dispatcher_{Context{}, runtime_.executor()};
};

std::string uri_of(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

test::Look thumb_of(const json& item) {
    return test::look_at(test::data_url_bytes(item["thumb"].get<std::string>())).value_or(test::Look{});
}

TEST_F(Files, LookTellsPicturesFromDocumentsWithThumbnails) {
    const fs::path jpeg = picked("big.jpg"), png = picked("small.png"), disguised = picked("photo.png"),
                   folder = picked("a.pdf"), tiff = picked("scan.tif"), heic = picked("phone.heic"),
                   missing = picked("gone.png");
    test::make_jpeg(jpeg, 4000, 3000);
    test::make_png(png, 100, 50);
    test::make_jpeg(disguised, 64, 48);
    fs::create_directories(folder);
    write_file(tiff, std::string("II*\0", 4) + std::string(200, '\x01'));
    write_file(heic, std::string("\0\0\0\x18"
                                 "ftypheic",
                                 12) +
                         std::string(100, '\x02'));

    Answered got = invoke("look", {{"paths", {jpeg, png, disguised, folder, tiff, heic, missing}}});
    ASSERT_TRUE(got.ok) << got.value;
    ASSERT_EQ(got.value.size(), 7u);
    const json& items = got.value;
    EXPECT_EQ(got.raw.substr(0, 10), R"([{"path":")");
    EXPECT_NE(got.raw.find(R"(","name":"big.jpg","size":)"), std::string::npos) << "keys in their order";

    EXPECT_TRUE(items[0]["image"]);
    EXPECT_FALSE(items[0]["doc"]);
    EXPECT_EQ(items[0]["size"], fs::file_size(jpeg));
    EXPECT_EQ(thumb_of(items[0]).width, 192);
    EXPECT_EQ(thumb_of(items[0]).height, 144);
    EXPECT_EQ(thumb_of(items[1]).width, 100) << "a small picture keeps its size";
    EXPECT_EQ(thumb_of(items[1]).height, 50);
    EXPECT_TRUE(items[2]["image"]) << "the bytes decide, not the name";

    struct Case {
        std::size_t at;
        bool image, doc;
        const char* name;
    };
    const Case cases[] = {{3, false, true, "a.pdf"},
                          {4, false, false, "scan.tif"},
                          {5, false, false, "phone.heic"},
                          {6, false, false, "gone.png"}};
    for (const auto& c : cases) {
        EXPECT_EQ(items[c.at]["image"], c.image) << c.name;
        EXPECT_EQ(items[c.at]["doc"], c.doc) << c.name;
        EXPECT_TRUE(items[c.at]["thumb"].is_null()) << c.name;
        EXPECT_EQ(items[c.at]["name"], c.name);
    }
    EXPECT_EQ(items[6]["size"], 0);

    EXPECT_EQ(invoke("look", {{"paths", json::array()}}).raw, "[]");
}

TEST_F(Files, LookReadsFileUrlsOfThisComputerOnly) {
    const fs::path spaced = picked("a b.png");
    test::make_png(spaced, 10, 10);
    const std::string url = "file://" + (dir_.path() / "home").string() + "/a%20b.png";
    Answered got = invoke("look", {{"paths", {url, "file://host/x"}}});
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value[0]["path"], spaced.string());
    EXPECT_TRUE(got.value[0]["image"]);
    EXPECT_EQ(got.value[1]["path"], "") << "another computer's file has no local path";
    EXPECT_FALSE(got.value[1]["image"]);
}

TEST_F(Files, PathsTheUserNeverHandedOverAreNotRead) {
    const fs::path secret = dir_.path() / "home" / "secret.png", stashed = data() / "out" / "1-1" / "k.png";
    fs::create_directories(secret.parent_path());
    test::make_png(secret, 40, 40);
    fs::create_directories(stashed.parent_path());
    test::make_png(stashed, 40, 40);
    fs::create_symlink(secret, data() / "out" / "1-1" / "link.png");

    Answered got = invoke("look", {{"paths",
                                    {secret, stashed, data() / "out" / "1-1" / "link.png",
                                     (data() / "out" / ".." / ".." / ".." / "home" / "secret.png")}}});
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_FALSE(got.value[0]["image"]) << "made up by the page";
    EXPECT_EQ(got.value[0]["size"], 0);
    EXPECT_EQ(got.value[0]["name"], "secret.png");
    EXPECT_TRUE(got.value[1]["image"]) << "written by the shell into its own folder";
    EXPECT_FALSE(got.value[2]["image"]) << "a link out of the data folder leads outside it";
    EXPECT_FALSE(got.value[3]["image"]) << "up and out of the data folder";

    Answered article = invoke("article_pictures", {{"paths", {secret}}});
    ASSERT_TRUE(article.ok) << article.value;
    EXPECT_EQ(article.value[0]["error"], "это не картинка или её не открыть");

    produced::add(secret);
    EXPECT_TRUE(invoke("look", {{"paths", {secret}}}).value[0]["image"]) << "once picked, it is read";
}

TEST_F(Files, ArticlePicturesAreCompressedIntoOneJobWithPreviews) {
    const fs::path big = picked("big.jpg"), text = picked("notes.txt"), small = picked("small.png");
    test::make_jpeg(big, 6000, 4000);
    write_file(text, "просто текст");
    test::make_png(small, 300, 200);

    Answered got = invoke("article_pictures", {{"paths", {big, text, small}}});
    ASSERT_TRUE(got.ok) << got.value;
    ASSERT_EQ(got.value.size(), 3u);
    EXPECT_EQ(got.raw.substr(0, 10), R"([{"path":")");
    const json& first = got.value[0];
    EXPECT_EQ(first["w"], 2560);
    EXPECT_EQ(first["h"], 1707);
    EXPECT_TRUE(first["error"].is_null());
    auto prepared = test::look_at_file(first["path"].get<std::string>());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->loader, "VipsForeignLoadWebpBuffer");
    EXPECT_EQ(prepared->width, 2560);
    auto preview = test::look_at(test::data_url_bytes(first["preview"].get<std::string>()));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, 900);
    EXPECT_EQ(preview->height, 600);

    const json& bad = got.value[1];
    EXPECT_EQ(bad["error"], "это не картинка или её не открыть");
    EXPECT_EQ(bad["path"], "");
    EXPECT_EQ(bad["w"], 0);
    EXPECT_EQ(bad["h"], 0);
    EXPECT_TRUE(bad["preview"].is_null());

    const fs::path a = first["path"].get<std::string>(), c = got.value[2]["path"].get<std::string>();
    EXPECT_EQ(a.parent_path(), c.parent_path()) << "one job folder per call";
    EXPECT_EQ(a.parent_path().parent_path(), data() / "out");
    const std::string an = a.filename().string(), cn = c.filename().string();
    ASSERT_EQ(an.substr(an.size() - 7), "_0.webp");
    EXPECT_EQ(cn, an.substr(0, an.size() - 7) + "_2.webp") << "one ms, k by position";
    EXPECT_EQ(got.value[2]["w"], 300);
    EXPECT_EQ(test::look_at(test::data_url_bytes(got.value[2]["preview"].get<std::string>()))->width, 300)
        << "a narrower picture is previewed at its size";
}

TEST_F(Files, StashKeepsBytesUnderASafeName) {
    struct Case {
        std::optional<std::string> header;
        const char* want;
    };
    const Case cases[] = {
        {"%D0%A4%D0%BE%D1%82%D0%BE%201.jpg", "Фото 1.jpg"},
        {"Фото.jpg", "Картинка.png"},  // not visible ASCII: not read
        {"../x", "Картинка.png"},
        {"%2E%2E%2Fx", "Картинка.png"},
        {".hidden", "Картинка.png"},
        {"", "Картинка.png"},
        {std::nullopt, "Картинка.png"},
        {"a%zz.png", "a%zz.png"},
        {"a.png%", "a.png%"},
        {"a/b?.png", "ab.png"},
        {"%FF.png", "\xEF\xBF\xBD.png"},
        {"a\tb.png", "a\tb.png"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        if (c.header) headers["x-name"] = *c.header;
        Answered got = invoke_raw("stash", "bytes of it", headers);
        ASSERT_TRUE(got.ok) << got.value;
        const fs::path path = got.value.get<std::string>();
        EXPECT_EQ(path.filename().string(), c.want) << c.header.value_or("(none)");
        EXPECT_EQ(path.parent_path().parent_path(), data() / "out");
        EXPECT_EQ(core::test::read_file(path), "bytes of it");
    }

    Answered one = invoke_raw("stash", "1", {{"x-name", "same.png"}});
    Answered two = invoke_raw("stash", "2", {{"x-name", "same.png"}});
    ASSERT_TRUE(one.ok && two.ok);
    EXPECT_NE(fs::path(one.value.get<std::string>()).parent_path(),
              fs::path(two.value.get<std::string>()).parent_path());
    EXPECT_EQ(core::test::read_file(one.value.get<std::string>()), "1");

    Answered empty = invoke_raw("stash", "", {{"x-name", "empty.txt"}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(fs::file_size(empty.value.get<std::string>()), 0u);
    Answered json_body = invoke("stash", {{"name", "x.png"}});
    EXPECT_FALSE(json_body.ok);
    EXPECT_EQ(json_body.value, "нет байтов картинки");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in, want;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"Фото", "Фото"},
        {"\xFF", r},
        {"a\xE2\x82", "a" + r},            // a cut sequence is one replacement
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // €
        {"\xC0\xAF", r + r},               // overlong
        {"\xED\xA0\x80", r + r + r},       // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(media_win::valid_utf8(c.in), c.want) << c.in;
}

// --- saving -----------------------------------------------------------------------------------------

TEST(Saving, KindFolderFollowsTheExtension) {
    struct Case {
        const char* name;
        const char* kind;
    };
    const Case cases[] = {{"x.jpg", "Pictures"},  {"X.HEIC", "Pictures"}, {"a.tar.gz", "Archives"},
                          {"X.TAR", "Archives"},  {"r.Md", "Documents"},  {"song.opus", "Music"},
                          {"clip.3gp", "Videos"}, {"noext", "Other"},     {"a.exe", "Other"},
                          {".bashrc", "Other"},   {"trailing.", "Other"}};
    for (const auto& c : cases) EXPECT_EQ(main::download_subdir(c.name), c.kind) << c.name;
}

TEST(Saving, CandidateNames) {
    struct Case {
        const char* name;
        int n;
        const char* want;
    };
    const Case cases[] = {{"x.jpg", 1, "x.jpg"},           {"x.jpg", 2, "x (2).jpg"},
                          {"noext", 2, "noext (2)"},       {"a.tar.gz", 2, "a.tar (2).gz"},
                          {".profile", 3, ".profile (3)"}, {"x.jpg", 999, "x (999).jpg"}};
    for (const auto& c : cases) EXPECT_EQ(main::candidate_name(c.name, c.n), c.want) << c.name << " " << c.n;
}

class Unique : public ::testing::TestWithParam<main::WriteWay> {
protected:
    TempDir dir_;
};

TEST_P(Unique, NamesAreNeverSharedAndNothingIsReplaced) {
    const fs::path folder = dir_.path();
    write_file(folder / "x.jpg", "old");
    EXPECT_EQ(main::write_unique(folder, "x.jpg", std::string_view("new"), GetParam()), "x (2).jpg");
    EXPECT_EQ(core::test::read_file(folder / "x.jpg"), "old");
    EXPECT_EQ(core::test::read_file(folder / "x (2).jpg"), "new");

    // Eight writers of one name at once: eight files, each whole.
    std::vector<std::thread> writers;
    std::vector<std::optional<std::string>> names(8);
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            names[i] = main::write_unique(folder, "same.bin",
                                          std::string(100'000, static_cast<char>('a' + i)), GetParam());
        });
    for (auto& t : writers) t.join();
    std::set<std::string> distinct;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(names[i]);
        distinct.insert(*names[i]);
        EXPECT_EQ(core::test::read_file(folder / *names[i]),
                  std::string(100'000, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(distinct.size(), 8u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 10u) << "no temporary file stays behind";

    EXPECT_FALSE(main::write_unique(folder / "missing", "a.txt", std::string_view("x"), GetParam()));
    EXPECT_FALSE(main::write_unique(
        folder, "a.txt", [](int) { return false; }, GetParam()))
        << "a failed write gives nothing";
    EXPECT_FALSE(fs::exists(folder / "a.txt"));
}

TEST_P(Unique, NoFileIsEverWrittenUnderItsRealName) {
    const fs::path folder = dir_.path();
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(main::write_unique(folder, "big.mp4", std::string(3'000'000, 'v'), GetParam()));

    std::vector<std::pair<std::uint32_t, std::string>> events;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            events.emplace_back(e->mask, e->len ? e->name : "");
            p += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    // The folder holds the three files alone; whatever else the events name (a temporary name, or the
    // kernel's "#inode" of an unnamed file) never became an entry.
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"big.mp4", "big (2).mp4", "big (3).mp4"}));
    for (const auto& name : entries) EXPECT_EQ(fs::file_size(folder / name), 3'000'000u);
    std::set<std::string> arrived;
    for (const auto& [mask, name] : events) {
        if (!entries.count(name)) continue;
        EXPECT_TRUE(mask & (IN_CREATE | IN_MOVED_TO)) << name << " was written to under its name";
        arrived.insert(name);
    }
    EXPECT_EQ(arrived, entries) << "each arrived whole, by one event";
}

INSTANTIATE_TEST_SUITE_P(Ways, Unique, ::testing::Values(main::WriteWay::unnamed, main::WriteWay::hidden));

TEST(Saving, PlaceIsTheFoldersOwnName) {
    EXPECT_EQ(main::place_name("/home/u/Загрузки"), "Загрузки");
    EXPECT_EQ(main::place_name("/home/u/Downloads/"), "Downloads");
    EXPECT_EQ(main::place_name("/"), "Загрузки");
}

TEST(Showing, OnlyPlainPathsInsideTheDownloadFolderAreShown) {
    TempDir dir;
    const fs::path downloads = dir.path() / "Загрузки";
    const fs::path saved = downloads / "Drelt" / "Pictures" / "x y.jpg";
    write_file(saved, "x");
    write_file(dir.path() / "outside.txt", "o");
    fs::create_directories(downloads / ".hidden");
    struct Case {
        std::optional<std::string> path;
        std::string opened;  // the folder opened; empty when the file is shown selected instead
    };
    const Case cases[] = {
        {std::nullopt, downloads.string()},
        {"Drelt", (downloads / "Drelt").string()},
        {"Drelt/Pictures/", (downloads / "Drelt" / "Pictures").string()},
        {"Drelt/missing.jpg", downloads.string()},
        {"../outside.txt", downloads.string()},
        {"Drelt/../../outside.txt", downloads.string()},
        {"/etc/passwd", downloads.string()},
        {".hidden", downloads.string()},
        {"Drelt/Pictures/x y.jpg", ""},
    };
    for (const auto& c : cases) {
        std::string opened, shown;
        main::ShowDeps deps{downloads,
                            [&](const std::string& uri) {
                                shown = uri;
                                return Status{};
                            },
                            [&](const std::string& target) {
                                opened = target;
                                return Status{};
                            }};
        ASSERT_TRUE(main::show_in_explorer(c.path, deps)) << c.path.value_or("null");
        EXPECT_EQ(opened, c.opened) << c.path.value_or("null");
        const std::string uri = c.opened.empty() ? uri_of(saved) : "";
        EXPECT_EQ(shown, uri) << c.path.value_or("null");
    }

    // The file manager not there: the folder opens instead, and a failure there is the answer.
    std::string opened;
    main::ShowDeps gone{
        downloads,
        [](const std::string&) { return Status(fail(std::string("проводник не запустился: нет"))); },
        [&](const std::string& target) {
            opened = target;
            return Status(fail(std::string("GIO: некому")));
        }};
    Status shown = main::show_in_explorer("Drelt/Pictures/x y.jpg", gone);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "GIO: некому");
    EXPECT_EQ(opened, (downloads / "Drelt" / "Pictures").string());
}

// --- dialogs ---------------------------------------------------------------------------------------

TEST(Dialogs, KindsTitlesAndFilters) {
    using panel::DialogKind;
    EXPECT_EQ(panel::dialog_kind(false, false), DialogKind::picture);
    EXPECT_EQ(panel::dialog_kind(true, false), DialogKind::photo_set);
    EXPECT_EQ(panel::dialog_kind(false, true), DialogKind::documents);
    EXPECT_EQ(panel::dialog_kind(true, true), DialogKind::documents);

    struct Case {
        DialogKind kind;
        const char* title;
        bool many;
        std::vector<std::string> filters;
    };
    const Case cases[] = {{DialogKind::picture, "Картинка", false, {"Картинки"}},
                          {DialogKind::photo_set, "Фото", true, {"Картинки"}},
                          {DialogKind::documents, "Файл", true, {"Документы, архивы, звук, видео"}},
                          {DialogKind::channel_list, "Список каналов", false, {"Текст", "Все файлы"}}};
    for (const auto& c : cases) {
        const auto spec = panel::dialog_spec(c.kind);
        EXPECT_EQ(spec.title, c.title);
        EXPECT_EQ(spec.many, c.many) << c.title;
        std::vector<std::string> names;
        for (const auto& f : spec.filters) names.push_back(f.name);
        EXPECT_EQ(names, c.filters) << c.title;
    }
    const auto pictures = panel::dialog_spec(DialogKind::picture).filters[0].extensions;
    EXPECT_EQ(pictures, (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "gif", "bmp"}));
    const auto documents = panel::dialog_spec(DialogKind::documents).filters[0].extensions;
    EXPECT_EQ(documents.size(), 20u);
    EXPECT_EQ(std::count(documents.begin(), documents.end(), "*"), 0) << "no choice of every file";
    EXPECT_EQ(panel::dialog_spec(DialogKind::channel_list).filters[1].extensions, std::vector<std::string>{"*"});

    EXPECT_EQ(panel::any_case_pattern("jpg"), "*.[jJ][pP][gG]");
    EXPECT_EQ(panel::any_case_pattern("7z"), "*.7[zZ]");
    EXPECT_EQ(panel::any_case_pattern("*"), "*");
}

// --- the registry --------------------------------------------------------------------------------------

TEST(Produced, DroppedUriListsAddTheirLocalFiles) {
    produced::forget_all();
    produced::add_uri_list(
        "# a comment\r\nfile:///tmp/drop/a%20b.png\r\nfile://localhost/tmp/drop/c.pdf\r\n"
        "file://server/share/d.pdf\r\nhttps://example.org/e.png\r\nfile:///tmp/drop/f.txt");
    EXPECT_TRUE(produced::known("/tmp/drop/a b.png"));
    EXPECT_TRUE(produced::known("/tmp/drop/c.pdf"));
    EXPECT_TRUE(produced::known("/tmp/drop/f.txt"));
    EXPECT_TRUE(produced::known("/tmp/drop/./f.txt")) << "compared in normal form";
    EXPECT_FALSE(produced::known("/share/d.pdf"));
    EXPECT_FALSE(produced::known("/tmp/drop/e.png"));
    EXPECT_FALSE(produced::known("/tmp/drop/f.txt/../../../etc/passwd"));
    EXPECT_FALSE(produced::known("f.txt")) << "relative paths name nothing";
    produced::forget_all();
}

}  // namespace
}  // namespace drelt::app
