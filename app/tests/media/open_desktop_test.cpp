// open_file through GIO's real default handler: a stub program on PATH is the desktop's handler for
// PDF files and records what it was given; desktop entries and scripts never reach any handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "files/main_open.hpp"

namespace drelt::app::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Set by set_up_desktop before any test runs. The stub, the desktop entries, the cache folder and
// the record live below it, so main can clean up by removing this one folder.
fs::path g_root;

// The stream is a temporary, so the file is flushed and closed when the statement ends, and the
// next step can already read or run it.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A file that can't be opened reads as an empty string, which lets wait_for_record poll before the
// stub has written anything.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path record() {
    return g_root / "opened.txt";
}

// The stub handler's record, once it has written one.
std::string wait_for_record(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::string text = slurp(record());
        // The stub ends its record with a newline, so text without one is not taken as a finished
        // record.
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An empty result means the limit ran out.
    return {};
}

// Drives one coroutine to its end on an io_context of its own, so a test can call asynchronous
// code like a plain function. The optional spares T a default constructor.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        // Rethrown inside the completion handler, the exception leaves through io.run(), so the
        // empty optional below is never dereferenced.
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
}

// Stands in for the network: the download writes the given body to whatever path open_file asks
// for, so each test decides what the opened file contains.
OpenFileDeps deps(const std::string& body) {
    OpenFileDeps d;
    d.cache_dir = g_root / "data" / "drelt" / "cache" / "open";
    d.download = [body](const json&, const fs::path& into, ProgressFn) -> boost::asio::awaitable<Status> {
        put(into, body);
        co_return Status{};
    };
    d.hide_panel = [] {};
    return d;
}

TEST(OpenDesktop, PdfOpensWithTheDefaultHandler) {
    // A record left by an earlier test would satisfy wait_for_record at once.
    fs::remove(record());
    Status got = run(open_file({json{{"url", "mxc://localhost/pdf"}}, "Отчёт за год.pdf", "k", std::nullopt},
                               deps("%PDF-1.4\n%%EOF\n")));
    ASSERT_TRUE(got) << got.error();
    // The handler is a separate process, so its record can appear after open_file has returned.
    // The long limit costs time only when the stub never writes.
    std::string text = wait_for_record(std::chrono::seconds(20));
    ASSERT_FALSE(text.empty()) << "the stub handler was not started";
    // The folder name comes from the source JSON and the file keeps its display name, so the
    // Cyrillic letters and spaces must reach the handler as one intact argument.
    fs::path expected = g_root / "data" / "drelt" / "cache" / "open" /
                        cache_folder_name(json{{"url", "mxc://localhost/pdf"}}) / "Отчёт за год.pdf";
    EXPECT_EQ(text, expected.string() + "\n");
}

TEST(OpenDesktop, DesktopEntryAndScriptReachNoHandler) {
    struct Case {
        const char* name;
        const char* body;
    };
    // The first two names already look runnable. The last two look harmless and only their
    // contents give them away, and notes.pdf even has a registered handler that would leave a
    // record.
    const Case cases[] = {
        {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=touch /tmp/drelt-owned\n"},
        {"setup.sh", "#!/bin/sh\ntouch /tmp/drelt-owned\n"},
        {"notes.pdf", "#!/bin/sh\ntouch /tmp/drelt-owned\n"},
        {"notes.txt", "[Desktop Entry]\nType=Application\nExec=touch /tmp/drelt-owned\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::remove(record());
        // Sources run0 to run3 differ, so no case shares a cache key with the one before.
        json src = {{"url", "mxc://localhost/run" + std::to_string(n++)}};
        Status got = run(open_file({src, c.name, "k", std::nullopt}, deps(c.body)));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), runnable_refusal) << c.name;
    }
    // Nothing signals that a handler did not start, so a wrongly launched stub gets 300 ms to
    // leave its record before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(record()));
}

TEST(OpenDesktop, WebLinksGoToTheBrowserAndTelegramLinksToItsApp) {
    fs::remove(record());
    ASSERT_TRUE(open_link("https://example.org/a?b=1"));
    EXPECT_EQ(wait_for_record(std::chrono::seconds(20)), "https://example.org/a?b=1\n");
    fs::remove(record());
    // The link is rewritten for the app: the first path part becomes domain, the second becomes
    // post, and the query is dropped.
    ASSERT_TRUE(open_link("https://www.t.me/news_room/15?single"));
    EXPECT_EQ(wait_for_record(std::chrono::seconds(20)), "tg://resolve?domain=news_room&post=15\n");
}

TEST(OpenDesktop, LinksOfOtherSchemesAreNotHandedOver) {
    EXPECT_EQ(open_link("file:///etc/passwd").error(), "такие ссылки не открываю");
    EXPECT_EQ(open_link("ftp://example.org/x").error(), "такие ссылки не открываю");
}

// The stub: a program on PATH, the desktop's default for application/pdf and nothing else.
void set_up_desktop() {
    std::string pattern = (fs::temp_directory_path() / "drelt-open-desktop-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so afterwards pattern holds the real
    // folder name.
    if (!mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    fs::path bin = g_root / "bin";
    // The stub writes to a .part file and then renames it, so the record appears under its final
    // name only when complete.
    put(bin / "drelt-stub-open",
        "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$DRELT_STUB_RECORD.part\"\n"
        "mv \"$DRELT_STUB_RECORD.part\" \"$DRELT_STUB_RECORD\"\n");
    fs::permissions(bin / "drelt-stub-open", fs::perms::owner_all);
    put(g_root / "data" / "applications" / "drelt-stub-pdf.desktop",
        "[Desktop Entry]\nType=Application\nName=Stub PDF viewer\nExec=drelt-stub-open %f\n"
        "MimeType=application/pdf;\nTerminal=false\n");
    // %u passes the link itself, where the PDF entry's %f passes a local file path.
    put(g_root / "data" / "applications" / "drelt-stub-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Stub browser\nExec=drelt-stub-open %u\n"
        "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nTerminal=false\n");
    put(g_root / "data" / "applications" / "drelt-stub-tg.desktop",
        "[Desktop Entry]\nType=Application\nName=Stub Telegram\nExec=drelt-stub-open %u\n"
        "MimeType=x-scheme-handler/tg;\nTerminal=false\n");
    put(g_root / "config" / "mimeapps.list",
        "[Default Applications]\napplication/pdf=drelt-stub-pdf.desktop\n"
        "x-scheme-handler/https=drelt-stub-browser.desktop\nx-scheme-handler/"
        "http=drelt-stub-browser.desktop\n"
        "x-scheme-handler/tg=drelt-stub-tg.desktop\n");
    // The stub's folder goes first, and the old PATH stays because the stub script still needs mv.
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", "/usr/share", 1);  // the MIME database; no handlers of this machine's user
    // The stub inherits this variable through the environment and learns from it where to write.
    setenv("DRELT_STUB_RECORD", record().c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop portal or session services
}

}  // namespace
}  // namespace drelt::app::main

int main(int argc, char** argv) {
    drelt::app::main::set_up_desktop();  // before anything reads the XDG folders
    ::testing::InitGoogleTest(&argc, argv);
    int code = RUN_ALL_TESTS();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing, so the tests' own result is
    // still returned.
    std::filesystem::remove_all(drelt::app::main::g_root, ec);
    return code;
}
