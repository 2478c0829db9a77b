// Downloads against the test homeserver, the peer and the stand-in helper service's antivirus, into a
// localised download folder (user-dirs.dirs names "Загрузки"); showing them through a file manager of the
// test on the session bus (org.freedesktop.FileManager1), or the folder through the desktop's default
// handler (a stub program) when there is none; the account's identity record.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "drelt/testsupport/peer.hpp"
#include "base/file_mask.hpp"
#include "files/main_save.hpp"
#include "pictures.hpp"
#include "shell_live.hpp"

namespace drelt::app {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::ScopedEnv;
using nlohmann::json;

fs::path g_root;  // the process's own home, config and desktop

fs::path home() {
    return g_root / "home";
}
fs::path downloads() {
    return home() / "Загрузки";
}
fs::path opened_record() {
    return g_root / "opened.txt";
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the stub folder handler was last given, once it wrote it.
std::string wait_opened(std::chrono::seconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        std::string text = slurp(opened_record());
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// A file manager of the test: owns org.freedesktop.FileManager1 on the session bus from a thread and
// connection of its own (the command calls it synchronously) and records ShowItems.
class TestFileManager {
public:
    TestFileManager() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lk(m_);
        cv_.wait_for(lk, 10s, [&] { return ready_ != 0; });
    }
    ~TestFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lk(m_);
        return ready_ == 1;
    }
    std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
        std::lock_guard lk(m_);
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TestFileManager*>(data);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &uris, &startup);
            std::vector<std::string> list;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
            g_variant_iter_free(uris);
            std::lock_guard lk(self->m_);
            self->calls_.emplace_back(std::move(list), startup);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* bus = address
                                   ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
        g_free(address);
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
            "<arg type='s' name='startup' direction='in'/></method>"
            "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
            "<arg type='s' name='startup' direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        int state = 2;
        if (bus &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr) > 0) {
            GVariant* got = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 reply = 0;
            if (got) g_variant_get(got, "(u)", &reply), g_variant_unref(got);
            if (reply == 1) state = 1;
        }
        {
            std::lock_guard lk(m_);
            ready_ = state;
        }
        cv_.notify_all();
        if (state == 1) g_main_loop_run(loop_);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (error) g_error_free(error);
        g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    int ready_ = 0;  // 1 owns the name, 2 could not
    std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

// Waits until nobody owns the name on the session bus.
bool name_gone(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        GVariant* got = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean owned = TRUE;
        if (got) g_variant_get(got, "(b)", &owned), g_variant_unref(got);
        gone = !owned;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    g_object_unref(bus);
    return gone;
}

using test::Answered;

class FilesLive : public test::ShellLiveTest {
protected:
    void SetUp() override {
        if (!make_core()) GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        std::error_code ec;
        fs::remove_all(downloads(), ec);
    }

    void sign_in(const std::string& prefix = "fl") {
        me_ = ts::register_user(prefix);
        ShellLiveTest::sign_in(me_);
    }

    // The peer's room for its files; the media of its messages need no membership to be fetched.
    void start_peer(bool encrypted) {
        peer_ = std::make_unique<ts::Peer>("files");
        bob_ = ts::register_user("flb");
        peer_->must({{"cmd", "login"},
                     {"homeserver", ts::homeserver()},
                     {"user", bob_.localpart},
                     {"password", bob_.password}});
        room_ = peer_->must({{"cmd", "create_room"}, {"name", "Файлы"}, {"encrypted", encrypted}})["room_id"];
    }

    // The media source of a file the peer sent, as a message item carries it.
    json sent(const std::string& name, const std::string& bytes, const std::string& mime) {
        fs::path file = dir_.path() / ("peer-" + std::to_string(++sent_n_));
        core::test::write_file(file, bytes);
        json content = peer_->must({{"cmd", "send_file"},
                                    {"room", room_},
                                    {"path", file.string()},
                                    {"name", name},
                                    {"mimetype", mime}})["content"];
        if (content.contains("file")) return json{{"file", content["file"]}};
        return json{{"url", content["url"]}};
    }

    Answered download(json items) { return invoke("download", {{"items", std::move(items)}}); }

    ts::Account me_, bob_;
    std::unique_ptr<ts::Peer> peer_;
    std::string room_;
    int sent_n_ = 0;
};

json item(json src, const std::string& name, bool photo, json extra = json::object()) {
    json out = {{"src", std::move(src)}, {"name", name}, {"photo", photo}};
    out.update(extra);
    return out;
}

TEST_F(FilesLive, NothingAskedMakesTheFolderAndReportsNothing) {
    sign_in();
    Answered got = download(json::array());
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.raw, R"({"saved":0,"total":0,"danger":0,"last":"","place":"Загрузки","show":"Drelt"})");
    EXPECT_TRUE(fs::is_directory(downloads() / "Drelt")) << "the localised folder of user-dirs.dirs";
}

// The program's own files are private, but what it saves for the user in the download folder keeps the
// mode the user's mask gives, as any other program's download would.
TEST_F(FilesLive, DownloadsKeepTheUsersModeWhileTheProgramsFilesStayPrivate) {
    ::umask(022);
    file_mask::make_private();
    sign_in();
    start_peer(false);
    json items = json::array({item(sent("notes.txt", "hello", "text/plain"), "notes.txt", false)});
    Answered got = download(items);
    ASSERT_TRUE(got.ok) << got.value;
    ASSERT_EQ(got.value["saved"], 1);
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(downloads() / "Drelt"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode(downloads() / "Drelt" / "Documents"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode(downloads() / "Drelt" / "Documents" / "notes.txt"), static_cast<fs::perms>(0644));
    const fs::path mine = dir_.path() / "drelt" / "own.txt";
    std::ofstream(mine) << "x";
    EXPECT_EQ(mode(mine), static_cast<fs::perms>(0600)) << "the program's own files stay private";
}

TEST_F(FilesLive, ThreatAndGoneFileAreSkippedAndCounted) {
    sign_in();
    start_peer(true);
    const std::string pdf = "%PDF-1.4\n" + std::string(200'000, 'p') + "\n%%EOF\n";
    json items = json::array(
        {item(sent("report.pdf", pdf, "application/pdf"), "report.pdf", false, {{"size", pdf.size()}}),
         item(sent("bad.txt", eicar(), "text/plain"), "bad.txt", false),
         item({{"url", "mxc://localhost/NoSuchMediaHere"}}, "gone.txt", false)});
    Answered got = download(items);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["saved"], 1);
    EXPECT_EQ(got.value["total"], 3);
    EXPECT_EQ(got.value["danger"], 1);
    EXPECT_EQ(got.value["last"], "report.pdf");
    EXPECT_EQ(got.value["show"], "Drelt/Documents/report.pdf");
    EXPECT_EQ(slurp(downloads() / "Drelt" / "Documents" / "report.pdf"), pdf) << "decrypted, whole";
    EXPECT_FALSE(fs::exists(downloads() / "Drelt" / "Documents" / "bad.txt"));
    std::size_t staged = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& e :
         fs::recursive_directory_iterator(dir_.path() / "drelt" / "cache" / "save", ec))
        ++staged;
    EXPECT_EQ(staged, 0u) << "nothing stays in the staging folder";

    bool first = false;
    for (const auto& e : events_named("fetching")) {
        EXPECT_TRUE(e["key"] == "dl:0" || e["key"] == "dl:1" || e["key"] == "dl:2") << e;
        if (e["key"] == "dl:0" && e["frac"] == 1.0) first = true;
    }
    EXPECT_TRUE(first) << "the first file's progress reached 1";
    EXPECT_NE(journal_text().find("скачано 1 из 3, закрыто антивирусом 1, папки: Documents"),
              std::string::npos)
        << journal_text();
}

TEST_F(FilesLive, NamesNeverReplaceAFile) {
    sign_in();
    start_peer(false);
    fs::path jpeg = dir_.path() / "x.jpg";
    test::make_jpeg(jpeg, 40, 30);
    json photo = sent("x.jpg", test::read_bytes(jpeg), "image/jpeg");
    json plain = sent("noext", "без расширения", "application/octet-stream");
    json archive =
        sent("a.tar.gz", std::string("\x1F\x8B\x08", 3) + std::string(50, '\0'), "application/gzip");
    json items = json::array(
        {item(photo, "x.jpg", true), item(plain, "noext", false), item(archive, "a.tar.gz", false)});
    ASSERT_TRUE(download(items).ok);
    Answered again = download(items);
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value["saved"], 3);
    EXPECT_EQ(again.value["last"], "a.tar (2).gz");
    EXPECT_EQ(again.value["show"], "Drelt") << "three kinds";
    EXPECT_TRUE(fs::exists(downloads() / "Drelt" / "Pictures" / "x (2).jpg"));
    EXPECT_EQ(slurp(downloads() / "Drelt" / "Other" / "noext (2)"), "без расширения");
    EXPECT_TRUE(fs::exists(downloads() / "Drelt" / "Archives" / "a.tar (2).gz"));
    EXPECT_EQ(slurp(downloads() / "Drelt" / "Pictures" / "x.jpg"), test::read_bytes(jpeg));
}

TEST_F(FilesLive, WebpPhotosBecomeOrdinaryPicturesAndOthersStayAsTheyCame) {
    sign_in();
    start_peer(true);
    const std::string opaque = test::make_webp_with_alpha(60, 40, false);
    const std::string clear = test::make_webp_with_alpha(60, 40, true);
    fs::path jpeg = dir_.path() / "p.jpg";
    test::make_jpeg(jpeg, 50, 50);
    json items = json::array({item(sent("a.webp", opaque, "image/webp"), "Фото.jpg", true),
                              item(sent("b.webp", clear, "image/webp"), "Фото.jpg", true),
                              item(sent("c.jpg", test::read_bytes(jpeg), "image/jpeg"), "снимок.jpg", true)});
    Answered got = download(items);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["saved"], 3);
    EXPECT_EQ(got.value["last"], "снимок.jpg");
    EXPECT_EQ(got.value["show"], "Drelt/Pictures/снимок.jpg") << "photos only";
    const fs::path pictures = downloads() / "Drelt" / "Pictures";
    auto first = test::look_at_file(pictures / "Фото.jpg");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(first->width, 60);
    auto second = test::look_at_file(pictures / "Фото.png");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->loader, "VipsForeignLoadPngBuffer");
    EXPECT_EQ(second->bands, 4);
    EXPECT_EQ(slurp(pictures / "снимок.jpg"), test::read_bytes(jpeg)) << "a JPEG photo is saved unchanged";
}

TEST_F(FilesLive, KindFoldersAndWhatToShow) {
    sign_in();
    start_peer(false);
    json items =
        json::array({item(sent("a.mp3", "ID3rec", "audio/mpeg"), "a.mp3", false, {{"calls", true}}),
                     item(sent("X.TAR", std::string(512, '\0'), "application/x-tar"), "X.TAR", false),
                     item(sent("r.Md", "# заметки", "text/markdown"), "r.Md", false)});
    Answered got = download(items);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["saved"], 3);
    EXPECT_EQ(got.value["show"], "Drelt");
    EXPECT_TRUE(fs::exists(downloads() / "Drelt" / "Calls" / "a.mp3"));
    EXPECT_TRUE(fs::exists(downloads() / "Drelt" / "Archives" / "X.TAR"));
    EXPECT_TRUE(fs::exists(downloads() / "Drelt" / "Documents" / "r.Md"));

    // A name from a message is a file name here and nothing more.
    Answered odd =
        download(json::array({item(sent("x", "x", "text/plain"), "../../$(touch pwned).txt", false)}));
    ASSERT_TRUE(odd.ok) << odd.value;
    EXPECT_EQ(odd.value["last"], "_.._$(touch pwned).txt");
    EXPECT_TRUE(fs::exists(downloads() / "Drelt" / "Documents" / "_.._$(touch pwned).txt"));
}

TEST_F(FilesLive, ShowingUsesTheFileManagerOnTheBusOrOpensTheFolder) {
    sign_in();
    start_peer(false);
    Answered saved = download(
        json::array({item(sent("Отчёт 1.pdf", "%PDF-1.4\n", "application/pdf"), "Отчёт 1.pdf", false)}));
    ASSERT_TRUE(saved.ok) << saved.value;
    const std::string show = saved.value["show"];
    const fs::path file = downloads() / show;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string file_uri = uri;
    g_free(uri);

    {
        TestFileManager manager;
        ASSERT_TRUE(manager.owned()) << "the test file manager could not take its name";
        ASSERT_TRUE(invoke("show_downloads", {{"path", show}}).ok);
        auto calls = manager.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, std::vector<std::string>{file_uri});
        EXPECT_EQ(calls[0].second, "");

        for (const json& path : {json(nullptr), json("Drelt/missing.pdf"), json("../x")}) {
            fs::remove(opened_record());
            ASSERT_TRUE(invoke("show_downloads", {{"path", path}}).ok) << path;
            EXPECT_EQ(wait_opened(), downloads().string() + "\n") << path;
        }
        EXPECT_EQ(manager.calls().size(), 1u) << "folders open through the default handler";
    }

    // No file manager on the bus: the folder with the file opens instead, and the journal says why.
    ASSERT_TRUE(name_gone("org.freedesktop.FileManager1"));
    fs::remove(opened_record());
    ASSERT_TRUE(invoke("show_downloads", {{"path", show}}).ok);
    EXPECT_EQ(wait_opened(), file.parent_path().string() + "\n");
    const std::string journal = journal_text();
    EXPECT_NE(journal.find("проводник: проводник не запустился: "), std::string::npos) << journal;
    EXPECT_NE(journal.find(", открываю папку"), std::string::npos) << journal;
}

TEST_F(FilesLive, WhoIsTheIdentityRecordInItsOrder) {
    Answered before = invoke("who", json::object());
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.value, core::not_signed_in);

    sign_in("owner");
    Answered got = invoke("who", json::object());
    ASSERT_TRUE(got.ok) << got.value;
    const std::string port = std::to_string(got.value["port"].get<int>());
    EXPECT_EQ(got.raw, R"({"owner":true,"tier":"owner","port":)" + port + R"(,"features":["astro"]})");
    EXPECT_EQ("https://127.0.0.1:" + port, ts::fake_ai());
}

// The process's home with a localised download folder, and a stub program as the desktop's handler of
// folders that records what it was given.
void set_up_desktop() {
    std::string pattern = (fs::temp_directory_path() / "drelt-files-live-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    auto put = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    fs::create_directories(home());
    put(g_root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
    put(g_root / "bin" / "drelt-stub-open",
        "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$DRELT_STUB_RECORD.part\"\n"
        "mv \"$DRELT_STUB_RECORD.part\" \"$DRELT_STUB_RECORD\"\n");
    fs::permissions(g_root / "bin" / "drelt-stub-open", fs::perms::owner_all);
    put(g_root / "share" / "applications" / "drelt-stub-folder.desktop",
        "[Desktop Entry]\nType=Application\nName=Stub folder\nExec=drelt-stub-open %f\n"
        "MimeType=inode/directory;\nTerminal=false\n");
    put(g_root / "config" / "mimeapps.list",
        "[Default Applications]\ninode/directory=drelt-stub-folder.desktop\n");
    const std::string path =
        (g_root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", ((g_root / "share").string() + ":/usr/share").c_str(), 1);
    setenv("DRELT_STUB_RECORD", opened_record().c_str(), 1);
}

// Before main: nothing may read the XDG folders earlier.
struct Desktop {
    Desktop() { set_up_desktop(); }
    ~Desktop() {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
} g_desktop;

}  // namespace
}  // namespace drelt::app
