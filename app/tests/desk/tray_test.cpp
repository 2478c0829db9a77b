// The tray's pieces that need no bus: the unread mark drawn on the icon, the unread total, and the start
// at login entry, which the desktop's own launcher (GDesktopAppInfo) must run as written.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "pictures.hpp"
#include "shell/tray.hpp"
#include "support.hpp"

namespace drelt::app {
namespace {

namespace fs = std::filesystem;
using core::test::read_file;
using core::test::ScopedEnv;
using core::test::TempDir;
using core::test::write_file;

// Reads one RGBA pixel at column `c` and row `r`, both below `icon_side`. Rows follow one another
// at four bytes a pixel, so at side 32 pixel (24, 24) starts at byte (24 * 32 + 24) * 4 = 3168.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& rgba, int c, int r) {
    const auto* p = &rgba[static_cast<std::size_t>((r * tray::icon_side + c) * 4)];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, TheMarkIsADotWithATransparentRingAroundIt) {
    // An opaque grey square stands in for the built-in picture.
    std::vector<std::uint8_t> px(32 * 32 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = 100, px[i + 3] = 255;
    auto marked = px;
    tray::draw_mark(marked);
    // The points below go outwards from the centre (24, 24): 8 pixels up lies in the ring, 7 up on
    // the soft edge, and the corner (31, 31), about 9.9 away, is already past the ring. Changing
    // the mark's radius moves all of them.
    EXPECT_EQ(pixel(marked, 24, 24), (std::array<int, 4>{217, 119, 87, 255})) << "the dot's centre";
    EXPECT_EQ(pixel(marked, 24, 16)[3], 0) << "the ring between dot and icon is cut out";
    EXPECT_EQ(pixel(marked, 4, 4), (std::array<int, 4>{100, 100, 100, 255})) << "far from the dot: unchanged";
    EXPECT_EQ(pixel(marked, 31, 31)[3], 255) << "the corner lies beyond the ring";
    // The edge of the dot is soft: partly the dot, partly cut.
    const auto edge = pixel(marked, 24, 17);
    EXPECT_GT(edge[3], 0);
    EXPECT_LT(edge[3], 255);

    const auto argb = tray::argb_network(marked);
    // The offset is the same as in the RGBA buffer, since the conversion only moves alpha to the
    // front of each pixel: 217, 119, 87, 255 becomes 255, 217, 119, 87.
    const std::size_t at = (24 * 32 + 24) * 4;
    EXPECT_EQ((std::array<int, 4>{argb[at], argb[at + 1], argb[at + 2], argb[at + 3]}),
              (std::array<int, 4>{255, 217, 119, 87}));
}

TEST(TrayIcon, APictureThatDoesNotReadGivesATransparentIcon) {
    const std::string junk = "not a png";
    auto plain = tray::tray_icon(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), false);
    ASSERT_EQ(plain.size(), 32u * 32 * 4);
    // An unreadable picture still gives a buffer of full size, all zeros, so the mark can be drawn
    // on it as on any icon.
    EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [](std::uint8_t b) { return b == 0; }));
    auto marked = tray::tray_icon(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), true);
    EXPECT_EQ(pixel(marked, 24, 24), (std::array<int, 4>{217, 119, 87, 255})) << "the mark alone";

    TempDir dir;
    test::make_png(dir.path() / "i.png", 256, 256, true);
    const std::string png = test::read_bytes(dir.path() / "i.png");
    auto scaled = tray::tray_icon(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), false);
    // A 256 by 256 picture comes out at 32 by 32, which is 4096 bytes.
    ASSERT_EQ(scaled.size(), 32u * 32 * 4);
}

TEST(TrayIcon, UnreadTotalLeavesOutMutedArchivedAndTheAdministrationChat) {
    core::CoreSnapshot s;
    auto row = [](std::string id, std::uint64_t unread, bool admin = false) {
        core::RoomRow r;
        r.id = std::move(id);
        r.unread = unread;
        r.admin = admin;
        return r;
    };
    s.rooms = {row("!a", 3), row("!m", 5), row("!old", 7), row("!adm", 2, true), row("!b", 1)};
    s.muted = {"!m"};
    s.archive = {"!old"};
    // Just "!a" and "!b" count, 3 + 1 = 4; the muted 5, the archived 7 and the administration
    // chat's 2 are left out.
    EXPECT_EQ(tray::unread_total(s), 4u);
    s.rooms = {row("!old", 7), row("!adm", 2, true)};
    EXPECT_EQ(tray::unread_total(s), 0u);
}

TEST(Autostart, ExecValuesAreQuotedAndEscaped) {
    // Two layers of escaping meet here. Quoting turns `$` into `\$`, and the entry's string format
    // then doubles the backslash; a backslash in the path ends up as four. A percent sign is
    // doubled so that it is not read as a field code, and such a path is passed to `/usr/bin/env`
    // as an argument.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/drelt/drelt", R"("/opt/drelt/drelt")"},
        {"/a b/$HOME/drelt", R"("/a b/\\$HOME/drelt")"},
        {"/a b/100%/drelt", R"(/usr/bin/env "/a b/100%%/drelt")"},
        {"/q\"`\\/drelt", R"("/q\\"\\`\\\\/drelt")"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::exec_value(c.path), c.exec) << c.path;
    // A newline would end the `Exec` line and let the rest of the path be read as another key, so
    // such a path gives no value at all.
    EXPECT_FALSE(tray::exec_value("/a\nExec=rm/drelt"));
}

TEST(Autostart, TheEntryLaunchesThatVeryProgram) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    const fs::path entry = tray::autostart_file();
    EXPECT_EQ(entry, dir.path() / "config" / "autostart" / "drelt.desktop");
    // The first name gathers what quoting must escape, the second what looks like a field code: an
    // unescaped `%f` would be replaced or dropped by the launcher.
    for (const char* name : {"my apps $HOME `x` \"q\" \\", "100% sure %f"}) {
        const fs::path folder = dir.path() / name;
        const fs::path program = folder / "drelt";
        fs::create_directories(folder);
        // The script writes its argument count and first argument into "ran" beside itself. A
        // launch without arguments gives "0", a space, an empty string and a newline, the text
        // compared at the end.
        write_file(program, "#!/bin/sh\necho \"$# $1\" > \"$(dirname \"$0\")/ran\"\n");
        fs::permissions(program, fs::perms::owner_all);
        // Clears the entry of the previous round, so that `autostart_enabled` starts from false
        // for each name.
        fs::remove(entry);
        EXPECT_FALSE(tray::autostart_enabled());
        ASSERT_TRUE(tray::autostart_write(entry, program));
        EXPECT_TRUE(tray::autostart_enabled());

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << read_file(entry);
        GError* error = nullptr;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
        g_object_unref(info);
        // The launch returns once the program is started, not when it is done, so the file is
        // awaited for up to 500 * 10 ms, that is 5 seconds.
        for (int i = 0; i < 500 && !fs::exists(folder / "ran"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_file(folder / "ran"), "0 \n") << "the program itself, with no arguments: " << name;
    }
}

}  // namespace
}  // namespace drelt::app
