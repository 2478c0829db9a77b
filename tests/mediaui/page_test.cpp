// The media views in the real page of a signed-in drelt: the peer's album and file arrive through the
// core, the album's pictures come from chat_photo, the file row shows its progress while the helper
// service checks it, and the down button counts the peer's new messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "page_fixture.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;

namespace {

// A chat card of the page's own size, the open chat drawn into it by the feed and the media views.
const char* kOpen = R"JS(
const [room, done] = arguments;
(async () => {
  const Feed = await import('./feed/feed.js');
  for (const m of ['chat/attach', 'chat/photos', 'feed/down', 'chat/voice', 'feed/ring', 'feed/files'])
    await import('./' + m + '.js');
  const card = document.createElement('section');
  card.id = 'card';
  const feed = document.createElement('div');
  feed.id = 'feedUnderTest';
  card.appendChild(feed);
  document.body.replaceChildren(card);
  // The bubbles' own look belongs to the feed's style sheet; a plain one keeps the picture readable.
  const look = document.createElement('style');
  look.textContent = `
    body { margin: 0; background: #0b0c10; font-family: sans-serif; color: #eceef3; }
    #card { position: relative; width: 312px; height: 640px; margin: 12px; background: #14161c;
      border-radius: 16px; overflow: hidden; }
    #feedUnderTest { height: 100%; overflow-y: auto; padding: 8px 10px; box-sizing: border-box; }
    .day { text-align: center; color: #8a8f9c; font-size: 12px; margin: 8px 0; }
    .msgRow { display: flex; margin: 4px 0; }
    .msgRow.own { justify-content: flex-end; }
    .bubble { max-width: 78%; background: #232735; border-radius: 14px; padding: 6px 10px; }
    .bubble.pic { padding: 0; width: 78%; overflow: hidden; }
    .bubble.pic .under { padding: 4px 10px 6px; }
    .who { color: #D97757; font-size: 12px; margin-bottom: 2px; }
    .meta { color: #8a8f9c; font-size: 11px; text-align: right; margin-top: 2px; }
    .text { white-space: pre-wrap; font-size: 14px; }`;
  document.head.appendChild(look);
  Feed.mount(feed);
  await Feed.openChat({ id: room, dm: false, name: 'Альбом' });
  done({ ok: true });
})().catch((e) => done({ err: String(e) }));
)JS";

// The fixture adds a PDF handler to the plain page fixture. Its start_program must be the one a
// test calls, since it puts the stub in place before the program runs.
class MediaPage : public PageTest {
protected:
    MediaPage() : PageTest("media") {}

    // The desktop's default for PDF files is a stub that writes down what it was given.
    void stub_pdf_handler() {
        // The folders come first because an ofstream does not create missing ones.
        fs::create_directories(home() / "bin");
        fs::create_directories(home() / "data" / "applications");
        fs::create_directories(home() / "config");
        // The stub writes to a .part file and then renames it, so the test, which polls for the
        // record, sees either no file or the whole line. The temporary stream closes at the end of
        // the statement, before anything can run the script.
        std::ofstream(home() / "bin" / "drelt-stub-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$DRELT_STUB_RECORD.part\"\n"
               "mv \"$DRELT_STUB_RECORD.part\" \"$DRELT_STUB_RECORD\"\n";
        // A file made by ofstream has no execute bit, and without it the handler could not be
        // launched.
        fs::permissions(home() / "bin" / "drelt-stub-open", fs::perms::owner_all);
        // Exec names the stub without a folder, so it is found through PATH; %f is replaced by the
        // path of the single file being opened.
        std::ofstream(home() / "data" / "applications" / "drelt-stub-pdf.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stub PDF viewer\nExec=drelt-stub-open %f\n"
               "MimeType=application/pdf;\nTerminal=false\n";
        // The default is tied to the handler by the name of its .desktop file, so the two names
        // must stay equal.
        std::ofstream(home() / "config" / "mimeapps.list")
            << "[Default Applications]\napplication/pdf=drelt-stub-pdf.desktop\n";
    }

    void start_program() {
        // A process gets its environment when it is launched, so the stub's files and both
        // variables have to be ready before the base class starts the program.
        stub_pdf_handler();
        const char* path = std::getenv("PATH");
        // The stub's folder goes in front and the usual PATH stays behind it. The fallback covers
        // an unset PATH, where getenv returns null and a string could not be built from it.
        live().add_env("PATH=" + (home() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        live().add_env("DRELT_STUB_RECORD=" + (home() / "opened.txt").string());
        PageTest::start_program();
    }
};


// A picture the peer can send: a PPM turned into PNG by ImageMagick's convert, with a colour per photo.
fs::path picture(const fs::path& dir, const std::string& name, int w, int h, int r, int g, int b) {
    const fs::path ppm = dir / (name + ".ppm");
    {
        // The inner block closes the stream, so all the pixels are on disk before convert reads
        // them.
        std::ofstream out(ppm, std::ios::binary);
        // This is the binary PPM header: size, then the largest channel value. Three bytes per
        // pixel follow, row by row.
        out << "P6\n" << w << " " << h << "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // t runs from 0 at the left edge to nearly 1 at the right. Red and green climb
                // from 40% to full strength while blue falls from full to half, so a picture is a
                // gradient rather than one flat colour.
                const double t = static_cast<double>(x) / w;
                out.put(static_cast<char>(r * (0.4 + 0.6 * t)));
                out.put(static_cast<char>(g * (0.4 + 0.6 * t)));
                out.put(static_cast<char>(b * (1.0 - 0.5 * t)));
            }
    }
    const fs::path png = dir / (name + ".png");
    const std::string cmd = "convert '" + ppm.string() + "' '" + png.string() + "'";
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value; if convert
    // fails, the path is still returned and the failure is recorded.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return png;
}

// The peer fills the room before the program starts, so the history arrives with the first sync;
// the two late messages are sent with the chat open. The later steps depend on the scroll position
// and on the check still running, so their order matters.
TEST_F(MediaPage, ChatCardWithAnAlbumAFileRowInProgressAndTheDownButton) {
    const auto me = ts::register_user("mu");
    const auto bob = ts::register_user("mubob");
    ts::Peer phone("media-bob");
    phone.must({{"cmd", "login"}, {"homeserver", ts::homeserver()}, {"user", bob.localpart}, {"password", bob.password}});
    const std::string room =
        phone.must({{"cmd", "create_room"}, {"name", "Поездка"}, {"invite", {me.user_id}}})["room_id"];
    // The user joins through the homeserver directly, so the program finds a joined room and has
    // no invitation to accept.
    ASSERT_FALSE(ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
                     .contains("failed"));

    // The album: two uploads put together as one gallery message, as the phone app sends it.
    const fs::path a = picture(home(), "sea", 1200, 800, 60, 140, 230);
    const fs::path b = picture(home(), "hills", 900, 900, 90, 200, 90);
    json items = json::array();
    for (const auto& [file, w, h] : {std::tuple{a, 1200, 800}, std::tuple{b, 900, 900}}) {
        // The url and info of this upload are reused in the gallery, so the picture is not
        // uploaded twice. Width and height are set from the known sizes, whatever the upload
        // reported.
        json sent = phone.must({{"cmd", "send_file"}, {"room", room}, {"path", file.string()},
                                {"mimetype", "image/png"}});
        json info = sent["content"]["info"];
        info["w"] = w;
        info["h"] = h;
        items.push_back({{"itemtype", "m.image"}, {"body", file.filename().string()}, {"info", info},
                         {"url", sent["content"]["url"]}});
    }
    phone.must({{"cmd", "send_event"}, {"room", room}, {"type", "m.room.message"},
                {"content", {{"msgtype", "dm.diviridu.gallery"}, {"body", "Море и холмы"}, {"itemtypes", items}}}});
    // A document the helper service takes its time over.
    const fs::path pdf = home() / "Отчёт о поездке за сентябрь.pdf";
    // The file has a PDF's first and last lines around a marker and 180,000 filler bytes. The
    // stream is a temporary, closed before the peer reads the file for sending.
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\nDRELT-SLOW-SCAN\n" << std::string(180'000, 'x') << "\n%%EOF\n";
    phone.must({{"cmd", "send_file"}, {"room", room}, {"path", pdf.string()}, {"mimetype", "application/pdf"}});
    // These lines sit below the file row and give the feed enough height to be scrolled away from
    // its end.
    for (const char* text : {"Вот отчёт", "Посмотри, когда будет время", "Там про гостиницу", "И про билеты",
                             "Ещё фото пришлю вечером"})
        phone.must({{"cmd", "send_text"}, {"room", room}, {"body", text}});

    start_program();
    ASSERT_EQ(invoke("login", {{"user", me.localpart}, {"password", me.password}}), json({{"ok", nullptr}}));
    bool listed = false;
    // The state may come back as an error or without an object while the first sync runs, so both
    // count as not yet listed. With 600 tries 100 ms apart the wait is at least a minute.
    for (int i = 0; i < 600 && !listed; ++i) {
        json state = invoke("state");
        if (state.contains("ok") && state["ok"].is_object())
            for (const auto& row : state["ok"]["rooms"])
                if (row["id"] == room) listed = true;
        if (!listed) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listed) << "the room did not reach the chat list";

    const std::string window = show_panel();
    ASSERT_FALSE(window.empty()) << "the panel did not show";
    // WebDriver appends its callback after the given arguments, which is why the script unpacks
    // room and done. A failure inside it comes back as err instead of a timeout.
    json opened = driver().run_async(kOpen, json::array({room}));
    ASSERT_FALSE(opened.contains("err")) << opened.dump();
    // Seven is the least the room must show: the gallery, the file and five texts. Waiting for the
    // picture as well means the later reads find it in the page.
    ASSERT_TRUE(page_has(R"JS(
const el = document.getElementById('feedUnderTest');
return !!el.querySelector('.album .photoImg') && !!el.querySelector('.fileRow') &&
  el.querySelectorAll('.msgRow').length >= 7;)JS",
                         60000))
        << driver().run("return document.getElementById('feedUnderTest').innerText;");

    // Read up to the file row, leaving five messages below.
    driver().run(R"JS(
const el = document.getElementById('feedUnderTest');
const row = el.querySelector('.fileRow').closest('.msgRow');
el.scrollTop = row.offsetTop + row.offsetHeight - el.clientHeight + 8;
el.dispatchEvent(new Event('scroll'));
return null;)JS");
    // The scroll put the lower edge of the file row 8 px above the bottom of the view. With that
    // edge at 900 and a view 640 high, scrollTop is 268 and the view ends at 908.
    ASSERT_TRUE(page_has("const b = document.querySelector('.downBtn'); return !!b && !b.hidden;", 5000));
    // The button depends on the position and the badge on arrivals: the five texts below were
    // there when the chat opened, so they do not count as new.
    EXPECT_EQ(driver().run("return document.querySelector('.downBadge').hidden;"), true) << "nothing new yet";

    // Two more from the peer while the user reads higher up.
    phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "Ты тут?"}});
    phone.must({{"cmd", "send_text"}, {"room", room}, {"body", "Отпишись, как посмотришь"}});
    EXPECT_TRUE(page_has("const b = document.querySelector('.downBadge'); return !b.hidden && b.textContent === '2';",
                         30000));

    // Opening the file: it downloads, then waits for the antivirus.
    driver().run("document.querySelector('.fileRow').click(); return null;");
    // The limit is short because this state passes: the row must be caught while the check is
    // under way.
    EXPECT_TRUE(page_has(R"JS(
const row = document.querySelector('.fileRow');
return !!row.querySelector('.uring') && row.querySelector('.fileMeta').textContent === 'проверяю антивирусом';)JS",
                         4000));
    // All values are read in one script, so they describe the same moment. The album is found
    // through its counter. The picture is shrunk to a 4 by 4 canvas and one pixel past the middle
    // is read as red, green, blue and alpha.
    const json look = driver().run(R"JS(
const el = document.getElementById('feedUnderTest');
const album = el.querySelector('.albumCount').closest('.album');
return { count: el.querySelector('.albumCount').textContent, photos: album.querySelectorAll('.photoImg').length,
  albums: el.querySelectorAll('.albumCount').length, natural: album.querySelector('.photoImg').naturalWidth,
  head: album.querySelector('.photoImg').src.slice(0, 23), complete: album.querySelector('.photoImg').complete,
  pixel: (() => { const c = document.createElement('canvas'); c.width = 4; c.height = 4;
    const g = c.getContext('2d'); g.drawImage(album.querySelector('.photoImg'), 0, 0, 4, 4);
    return [...g.getImageData(2, 2, 1, 1).data]; })(),
  frame: album.querySelector('.photoFrame').getBoundingClientRect().height, box: album.querySelector('.photoImg').getBoundingClientRect().height,
  name: el.querySelector('.fileName').textContent, back: el.querySelector('.albumStep.back').hidden,
  caption: el.querySelector('.bubble.pic .under .text') ? el.querySelector('.bubble.pic .under .text').textContent : '' };)JS");
    EXPECT_EQ(look["count"], "1 / 2");
    // The counter says two pictures but one is in the page: the album shows them one at a time.
    EXPECT_EQ(look["photos"], 1);
    EXPECT_EQ(look["albums"], 1);
    // 1200 is the width of the sea picture, the hills being 900 wide, so this checks both the
    // order and that the picture was not scaled down.
    EXPECT_EQ(look["natural"], 1200) << look.dump();
    // At about five eighths of the width the sea has red near 46 and blue near 158, so a margin of
    // 50 leaves room for scaling and rounding.
    EXPECT_GT(look["pixel"][2].get<int>(), look["pixel"][0].get<int>() + 50) << "the sea is blue: " << look.dump();
    EXPECT_EQ(look["back"], true);
    EXPECT_EQ(look["name"], "Отчёт о поездке за сентябрь.pdf");
    // The screenshot comes before the wait for the ring to go.
    EXPECT_TRUE(fs::exists(shot(window, "media-card.png")));

    // The check ends and the desktop's handler gets the file; the row comes back as it was.
    EXPECT_TRUE(page_has("return !document.querySelector('.fileRow .uring');", 20000));
    // Until the stub has run the file does not exist, getline reads nothing and handed stays
    // empty, so the loop tries again, for about 10 seconds in all.
    std::string handed;
    for (int i = 0; i < 100 && handed.empty(); ++i) {
        std::ifstream in(home() / "opened.txt");
        std::getline(in, handed);
        if (handed.empty()) std::this_thread::sleep_for(100ms);
    }
    // The sent file has the same name but lies directly in the test's home, so the folder is what
    // shows that the handler got the program's own downloaded copy.
    EXPECT_NE(handed.find("/cache/open/"), std::string::npos) << handed;
    EXPECT_NE(handed.find("Отчёт о поездке за сентябрь.pdf"), std::string::npos) << handed;
    // The row's small text names the file type again in place of the antivirus notice.
    EXPECT_NE(driver().run("return document.querySelector('.fileMeta').textContent;").get<std::string>().find("PDF"),
              std::string::npos);
}

}  // namespace
