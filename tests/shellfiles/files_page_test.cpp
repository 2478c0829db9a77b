// The shell's file services in the real drelt under a display of their own, invoked from the page: the
// system's open-file dialogs answered over the accessibility bus while the panel steps aside, the clipboard
// read back with xclip, a file list pasted from the clipboard, and bytes of the page kept as a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "drelt/testsupport/testenv.hpp"
#include "file_dialog.hpp"
#include "live_page.hpp"
#include "webdriver.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    // Binary mode keeps the bytes exact for comparison with the clipboard. A file that cannot be
    // opened reads as empty.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so other
    // programs can read the bytes once put returns.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void sh(const std::string& cmd) {
    // The exit status is ignored; a command that failed shows up later, in the checks on what it
    // should have made.
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A PNG of w x h made by ImageMagick.
void make_png(const fs::path& file, int w, int h) {
    fs::create_directories(file.parent_path());
    // ImageMagick takes the format from the file's extension, so a name ending in .JPG or .tiff
    // gets a picture of that kind.
    sh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:red-blue " +
       quoted(file.string()));
}

std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to i instead of subtracting from size() keeps an empty or one-byte input from
    // wrapping around the unsigned size.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter for bytes from 0x80 up, such as Cyrillic text: a signed char would
        // spread its sign bit and spoil the table index. Three bytes make 24 bits, read as four
        // groups of six: "%PD" gives "JVBE".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // What is left over is one byte, two or none. One byte fills two characters and two are
    // padding, so the "F" of "%PDF" gives "Rg==".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes fill three characters and one is padding: "MZ" gives "TVo=".
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// A raw-body command from the page: the bytes (given in Base64) as the body, with request headers.
const char* kInvokeBytes = R"JS(
const [cmd, b64, headers, done] = arguments;
const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
import('./common/journal.js').then((m) => m.invoke(cmd, bytes, { headers })).then((v) => done({ ok: v === undefined ? null : v }),
  (e) => done({ err: String(e) }));
)JS";

// A pick left running in the page; its answer is collected later by its key.
const char* kStartPick = R"JS(
const [key, args] = arguments;
window.__picks = window.__picks || {};
import('./common/journal.js').then((m) => m.invoke('pick', args)).then((v) => { window.__picks[key] = { ok: v }; },
  (e) => { window.__picks[key] = { err: String(e) }; });
return null;
)JS";

// Each test gets a live page of its own. Commands go into the page through driver_, while windows
// and dialogs are found from outside by pid_, so a test sees both what the page was answered and
// what the user would see. A pick is started without waiting, its dialog is worked from here, and
// its answer is then fetched from the page by key.
class FilesPage : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, but TearDown still runs, so it has to cope
        // with live_ being null.
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        live_ = std::make_unique<LivePage>("files", drelt::testsupport::homeserver_tls());
        home_ = live_->data().parent_path().parent_path();
        ASSERT_TRUE(live_->start()) << "the page did not come up";
        driver_ = &live_->page();
        // atol gives 0 for text that is no number, which the check below turns into a failure
        // before a search or a signal can use the pid.
        pid_ = static_cast<pid_t>(std::atol(live_->pid_text().c_str()));
        ASSERT_GT(pid_, 0) << "the test channel did not answer";
    }
    void TearDown() override {
        // The helpers are children of this process, so each is waited for after its signal and
        // leaves no zombie.
        for (pid_t p : helpers_) {
            ::kill(p, SIGTERM);
            wait_exit(p, 2000);
        }
        // driver_ points into the live page and must not be used after this.
        live_.reset();
    }

    json invoke(const std::string& cmd, const json& args = json::object()) {
        return invoke_in_page(*driver_, cmd, args);
    }
    json invoke_bytes(const std::string& cmd, const std::string& bytes,
                      const json& headers = json::object()) {
        // Script arguments travel as JSON, which cannot hold arbitrary bytes, so they go as Base64
        // and the script turns them back into a raw body.
        return driver_->run_async(kInvokeBytes, json::array({cmd, base64(bytes), headers}));
    }

    // The program's visible window of this title, if any.
    std::optional<std::string> window(const std::string& title) {
        // With --all a window must match both the pid and the name. The name is a regular
        // expression: the anchors keep a longer title from matching, and a title with special
        // characters would need escaping. Hidden windows are left out, so a hidden one counts as
        // gone.
        const std::string id =
            command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) + " --name " +
                           quoted("^" + title + "$") + " 2>/dev/null | head -n 1");
        if (id.empty()) return std::nullopt;
        return id.substr(0, id.find('\n'));
    }
    // Waits until the window of this title is visible (or, with visible false, gone).
    std::optional<std::string> wait_window(const std::string& title, bool visible = true, int ms = 10000) {
        for (int waited = 0; waited <= ms; waited += 50) {
            auto id = window(title);
            // When the wait is for the window to go, success is an empty result.
            if (id.has_value() == visible) return id;
            std::this_thread::sleep_for(50ms);
        }
        // A window that would not go is answered by its id, so in both modes a value means that it
        // is showing. Callers waiting for it to go use EXPECT_FALSE.
        return visible ? std::nullopt : window(title);
    }

    // A second start of the program brings the running one's panel forward.
    void show_panel() {
        const pid_t second = spawn({DRELT_BINARY}, live_->env(), true);
        // How the second start exits is not checked; the panel's window below is what counts. A
        // failed ASSERT there leaves only this helper, and the test body goes on.
        wait_exit(second, 10000);
        ASSERT_TRUE(wait_window("Дрелт")) << "the panel did not come forward";
    }

    void start_pick(const std::string& key, const json& args) {
        // The script returns at once and leaves the promise running. Answers stay in
        // window.__picks, so each pick in a test needs a key of its own, or an older answer would
        // be collected in its place.
        driver_->run(kStartPick, json::array({key, args}));
    }
    json pick_answer(const std::string& key, int ms = 10000) {
        for (int waited = 0; waited <= ms; waited += 50) {
            // The trailing || null covers a key that has no answer yet. Reading does not remove an
            // answer, so it can be asked for again.
            json got =
                driver_->run("return (window.__picks || {})[arguments[0]] || null;", json::array({key}));
            if (!got.is_null()) return got;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }

    // Does `step` to the dialog (of this title and window) and collects the pick's answer. The answer is the
    // only sign that the step took, so while none has come and the same dialog is still open, the step is
    // done again.
    json answer_after(const std::string& key, const std::string& title, const std::string& id,
                      const std::function<std::string()>& step) {
        std::string why;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            // A step's complaint does not end the loop, since the step may have worked all the
            // same. It is kept only for the failure message.
            why = step();
            if (json got = pick_answer(key, 4000); !got.is_null()) return got;
            // Closed without an answer yet: the answer is on its way, and the dialog takes no more steps.
            if (window(title) != id) break;
        }
        // The last wait, 10 seconds by default, serves both a dialog that closed early and one
        // that used up its three tries.
        json got = pick_answer(key);
        if (got.is_null()) ADD_FAILURE() << "the dialog " << title << " gave no answer; last step: " << why;
        return got;
    }
    // Chooses the file through the dialog's location entry.
    json choose(const std::string& key, const std::string& title, const std::string& id,
                const fs::path& file) {
        // FileDialog keeps only the pid, title and window id and looks the dialog up afresh on
        // every call, so one object serves all the tries.
        FileDialog dialog(pid_, title, id);
        return answer_after(key, title, id, [&] { return dialog.enter(file.string()); });
    }
    // Opens the folder, waits for the dialog to list `shown` (what its filter lets through), takes them all.
    json choose_all(const std::string& key, const std::string& title, const std::string& id,
                    const fs::path& folder, const std::set<std::string>& shown) {
        FileDialog dialog(pid_, title, id);
        std::optional<std::vector<std::string>> listed;
        bool there = false;
        for (int attempt = 1; attempt <= 3 && !there; ++attempt) {
            if (const std::string why = dialog.enter(folder.string() + "/"); !why.empty()) {
                // The failure is recorded even if a later try opens the folder; continue only lets
                // the remaining tries run.
                ADD_FAILURE() << why;
                continue;
            }
            // The patience grows with each try: 5, 10, then 15 seconds.
            there = wait_for(5000 * attempt, [&] {
                listed = dialog.listed();
                // The sets must be equal, so order does not matter but one file too many, which
                // the filter should have hidden, keeps this false. A dialog that is gone lists
                // nothing and is false too.
                return listed && std::set<std::string>(listed->begin(), listed->end()) == shown;
            });
        }
        if (!there) {
            ADD_FAILURE() << "the dialog " << title << " lists " << (listed ? json(*listed) : json(nullptr));
            // Callers check got.contains("ok"), which is false for null, so they stop there.
            return nullptr;
        }
        return answer_after(key, title, id, [&] {
            const std::string why = dialog.select_all();
            // Open is pressed only once every row is selected. Selecting again on a retry only
            // adds to the selection, so the step can be repeated.
            return why.empty() ? dialog.press("Open") : why;
        });
    }

    static bool wait_for(int ms, const std::function<bool()>& done) {
        // The condition is tested before the clock, so ms 100 tests it at 0, 50 and 100, and ms 0
        // once. Time spent inside done is not counted.
        for (int waited = 0; !done(); waited += 50) {
            if (waited >= ms) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static std::set<std::string> names_of(const json& paths) {
        // A set drops the order in which the dialog hands the files over.
        std::set<std::string> out;
        for (const auto& p : paths) out.insert(fs::path(p.get<std::string>()).filename().string());
        return out;
    }

    std::unique_ptr<LivePage> live_;
    fs::path home_;  // the program's folders, and the test's files beside them
    // Borrowed from live_, which owns it; set only once the page has started.
    WebDriver* driver_ = nullptr;
    pid_t pid_ = -1;
    // Processes a test starts with spawn and leaves running; TearDown stops them.
    std::vector<pid_t> helpers_;
};

TEST_F(FilesPage, APickedPictureComesBackWhileThePanelStepsAside) {
    const fs::path pics = home_ / "pics";
    make_png(pics / "a.png", 40, 30);
    // The same picture under another name, so only the user's choice can make the two differ in
    // the look below.
    make_png(pics / "not-picked.png", 40, 30);
    // The panel has to be visible first, or its stepping aside would prove nothing.
    show_panel();

    start_pick("one", {{"many", false}});
    auto dialog = wait_window("Картинка");
    ASSERT_TRUE(dialog) << "no dialog titled Картинка";
    EXPECT_FALSE(wait_window("Дрелт", false)) << "the panel steps aside while the dialog is open";
    const json got = choose("one", "Картинка", *dialog, pics / "a.png");
    ASSERT_TRUE(got.contains("ok")) << got;
    EXPECT_EQ(got["ok"], json::array({(pics / "a.png").string()}));
    EXPECT_TRUE(wait_window("Дрелт")) << "the panel comes back";

    // What the user chose is readable by path; a file beside it is not.
    json look = invoke("look", {{"paths", {(pics / "a.png").string(), (pics / "not-picked.png").string()}}});
    ASSERT_TRUE(look.contains("ok")) << look;
    // The answers come in the order of the paths asked for.
    EXPECT_TRUE(look["ok"][0]["image"]);
    EXPECT_FALSE(look["ok"][1]["image"]);
    // The file exists and is not empty, so a size of 0 shows that not even its size is told.
    EXPECT_EQ(look["ok"][1]["size"], 0);

    start_pick("cancelled", {{"many", true}});
    dialog = wait_window("Фото");
    ASSERT_TRUE(dialog);
    FileDialog photos(pid_, "Фото", *dialog);
    // A cancel is a good answer with an empty list, not an "err".
    EXPECT_EQ(answer_after("cancelled", "Фото", *dialog, [&] { return photos.press("Cancel"); }),
              json({{"ok", json::array()}}));
    EXPECT_TRUE(wait_window("Дрелт")) << "the panel comes back after a cancel too";
}

TEST_F(FilesPage, FiltersTakeTheirExtensionsInAnyCaseAndDocumentsWinOverMany) {
    const fs::path pics = home_ / "pics", docs = home_ / "docs";
    make_png(pics / "IMG_1.JPG", 20, 20);
    make_png(pics / "b.png", 20, 20);
    // A picture too, but not of a kind the photo dialog lists; this file and d.txt must stay out
    // of sight.
    make_png(pics / "c.tiff", 20, 20);
    put(pics / "d.txt", "text");
    put(docs / "a.pdf", "%PDF");
    put(docs / "REPORT.PDF", "%PDF");
    put(docs / "notes.Txt", "t");
    put(docs / "tool.exe", "MZ");
    // A picture among the documents, which the document dialog must not list.
    make_png(docs / "pic.png", 20, 20);

    start_pick("photos", {{"many", true}});
    auto dialog = wait_window("Фото");
    ASSERT_TRUE(dialog);
    // The set given here is itself the filter check: choose_all goes on only when the dialog lists
    // exactly these names.
    json got = choose_all("photos", "Фото", *dialog, pics, {"IMG_1.JPG", "b.png"});
    ASSERT_TRUE(got.contains("ok")) << got;
    EXPECT_EQ(names_of(got["ok"]), (std::set<std::string>{"IMG_1.JPG", "b.png"}));

    // "many" is false on purpose: with "docs" true all three files must still be selectable at
    // once.
    start_pick("docs", {{"many", false}, {"docs", true}});
    dialog = wait_window("Файл");
    ASSERT_TRUE(dialog) << "documents are asked for with their own dialog";
    got = choose_all("docs", "Файл", *dialog, docs, {"a.pdf", "REPORT.PDF", "notes.Txt"});
    ASSERT_TRUE(got.contains("ok")) << got;
    EXPECT_EQ(names_of(got["ok"]), (std::set<std::string>{"a.pdf", "REPORT.PDF", "notes.Txt"}))
        << "several documents even with many false, and no file of other kinds";
}

TEST_F(FilesPage, OverlappingPicksEachGetTheirOwnAnswer) {
    const fs::path dir = home_ / "mixed";
    make_png(dir / "a.png", 20, 20);
    put(dir / "b.pdf", "%PDF");
    show_panel();

    start_pick("picture", {{"many", false}});
    auto first = wait_window("Картинка");
    ASSERT_TRUE(first);
    // Started while the first pick is unanswered; the two are told apart by their keys in the page
    // and by their titles on the screen.
    start_pick("document", {{"many", false}, {"docs", true}});
    auto second = wait_window("Файл");
    ASSERT_TRUE(second);
    EXPECT_TRUE(window("Картинка")) << "the first dialog stays open";

    // The second dialog is answered first, so an answer handed out in the order of asking would
    // land on the wrong pick.
    EXPECT_EQ(choose("document", "Файл", *second, dir / "b.pdf"), json({{"ok", {(dir / "b.pdf").string()}}}));
    // The next checks are that something has not happened, so a stray answer or a panel returning
    // too early gets half a second to show itself.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(driver_->run("return !(window.__picks || {}).picture;") == true)
        << "the first pick still waits for its own dialog";
    EXPECT_FALSE(window("Дрелт")) << "the panel stays aside while a dialog is open";

    EXPECT_EQ(choose("picture", "Картинка", *first, dir / "a.png"),
              json({{"ok", {(dir / "a.png").string()}}}));
    EXPECT_TRUE(wait_window("Дрелт")) << "the panel comes back with the last dialog";
}

TEST_F(FilesPage, ClipboardIsReadBackByAnotherProgram) {
    auto clip = [](const std::string& target) {
        // The timeout bounds a read that the clipboard's owner never answers. A format that is not
        // offered reads as empty, since xclip's complaint is dropped.
        return command_output("timeout 10 xclip -o -selection clipboard -t " + quoted(target) +
                              " 2>/dev/null");
    };
    // Cyrillic, a dash and guillemets take several bytes each in UTF-8, so a wrong encoding could
    // not pass.
    const std::string text = "Привет, мир — «ёлка»";
    ASSERT_EQ(invoke("copy_text", {{"text", text}}), json({{"ok", nullptr}}));
    EXPECT_EQ(clip("UTF8_STRING"), text);
    EXPECT_EQ(clip("text/plain;charset=utf-8"), text);

    const std::string html = "<b>Жирный</b> и <i>курсив</i>";
    ASSERT_EQ(invoke("copy_html", {{"html", html}, {"text", "Жирный и курсив"}}), json({{"ok", nullptr}}));
    // TARGETS is the X selection's own list of the formats its owner offers.
    const std::string targets = clip("TARGETS");
    EXPECT_NE(targets.find("text/html"), std::string::npos) << targets;
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_EQ(clip("text/html"), html) << "the fragment alone";
    EXPECT_EQ(clip("UTF8_STRING"), "Жирный и курсив");

    make_png(home_ / "pic.png", 30, 20);
    const std::string png = read_file(home_ / "pic.png");
    ASSERT_EQ(invoke_bytes("copy_image", png), json({{"ok", nullptr}}));
    EXPECT_EQ(clip("image/png"), png) << "the received bytes, unchanged";
    EXPECT_NE(clip("TARGETS").find("image/png"), std::string::npos);

    // These bytes go the same way as the picture but are no image, so the command must refuse them
    // by its own message.
    EXPECT_EQ(invoke_bytes("copy_image", "просто текст"),
              json({{"err", "картинка для буфера обмена не прочиталась"}}));
    EXPECT_EQ(clip("image/png"), png) << "a refused picture leaves the clipboard as it was";
    // Through invoke the body is JSON and not raw bytes, whatever its field is called, and that
    // has a different error.
    EXPECT_EQ(invoke("copy_image", {{"bytes", "x"}}), json({{"err", "нет байтов картинки"}}));
}

TEST_F(FilesPage, AFileListOnTheClipboardIsWhatAPasteMayName) {
    make_png(home_ / "pasted.png", 20, 20);
    make_png(home_ / "other.png", 20, 20);
    const fs::path list = home_ / "uris.txt";
    // A text/uri-list ends its lines with CRLF.
    put(list, "file://" + (home_ / "pasted.png").string() + "\r\n");
    // An X selection is served by the program that owns it, so xclip has to stay alive during the
    // test. With -quiet it stays in the foreground, which makes the spawned pid the one TearDown
    // stops.
    helpers_.push_back(
        spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", list.string()}, {},
              true));
    // Nothing tells when xclip has taken the selection, so it gets half a second.
    std::this_thread::sleep_for(500ms);
    json look =
        invoke("look",
               {{"paths",
                 {"file://" + (home_ / "pasted.png").string(), "file://" + (home_ / "other.png").string()}}});
    ASSERT_TRUE(look.contains("ok")) << look;
    EXPECT_TRUE(look["ok"][0]["image"]) << "a pasted file";
    // The URI went in, a plain path comes out.
    EXPECT_EQ(look["ok"][0]["path"], (home_ / "pasted.png").string());
    EXPECT_FALSE(look["ok"][1]["image"]) << "a file that was never on the clipboard";
}

TEST_F(FilesPage, StashedBytesKeepTheirNameFromTheHeader) {
    // The name is percent-encoded UTF-8, which keeps the header plain ASCII: %D0%A4 is Ф and %20
    // the space, giving "Фото 1.jpg".
    json got = invoke_bytes("stash", "картинка", {{"x-name", "%D0%A4%D0%BE%D1%82%D0%BE%201.jpg"}});
    ASSERT_TRUE(got.contains("ok")) << got;
    const fs::path path = got["ok"].get<std::string>();
    EXPECT_EQ(path.filename(), "Фото 1.jpg");
    // Two parents up, because a folder lies between "out" and the file.
    EXPECT_EQ(path.parent_path().parent_path(), home_ / "data" / "drelt" / "out");
    EXPECT_EQ(read_file(path), "картинка");
    // Eight Cyrillic letters of two bytes each make 16. The file was never picked or pasted, so
    // stashing alone lets look read it.
    EXPECT_EQ(invoke("look", {{"paths", {path.string()}}})["ok"][0]["size"], 16)
        << "stashed files are readable";
}

}  // namespace
