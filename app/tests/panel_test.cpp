// The panel window's arithmetic and its saved side, without a display.
#include "panel/panel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace drelt::app::panel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PanelSide, OnlyTheExactTextLeftPutsItOnTheLeft) {
    struct Case {
        const char* text;
        bool right;
    } cases[] = {
        {R"({"side":"left"})", false},
        {R"({ "side" : "left", "x": 1 })", false},
        {R"({"side":"right"})", true},
        {R"({"side":"LEFT"})", true},
        {R"({"side":1})", true},
        {R"({"side":" left"})", true},
        {R"({})", true},
        {R"(["left"])", true},
        {R"("left")", true},
        {"", true},
        {"{\"side\":\"left\"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(right_from_text(c.text), c.right) << c.text;
}

TEST(PanelSide, SavedFileIsCompactAndReadsBack) {
    const fs::path dir =
        fs::temp_directory_path() / ("drelt-panel-" + std::to_string(::getpid())) / "a" / "b";
    fs::remove_all(dir.parent_path().parent_path());
    EXPECT_TRUE(read_side(dir / "panel.json")) << "no file: right";
    ASSERT_TRUE(save_side_file(dir, false));
    std::ifstream in(dir / "panel.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"side":"left"})");
    EXPECT_FALSE(read_side(dir / "panel.json"));
    ASSERT_TRUE(save_side_file(dir, true));
    EXPECT_TRUE(read_side(dir / "panel.json"));
    fs::remove_all(dir.parent_path().parent_path());
}

TEST(PanelSide, SavingIntoAnUnwritablePlaceFails) {
    EXPECT_FALSE(save_side_file("/proc/drelt-no-such-folder", true));
}

TEST(PanelWidths, ClampedToTheirLimitsAndTheWideFlagPicksOne) {
    set_widths(336, 782);
    wide_flag().store(false);
    EXPECT_EQ(current_width(), 336);
    wide_flag().store(true);
    EXPECT_EQ(current_width(), 782);
    struct Case {
        std::int32_t narrow, wide, want_narrow, want_wide;
    } cases[] = {
        {316, 762, 316, 762},  {10, 10, 296, 296},       {2001, 4001, 2000, 4000},
        {-5, 3000, 296, 3000}, {2000, 4000, 2000, 4000}, {INT32_MIN, INT32_MAX, 296, 4000},
    };
    for (const auto& c : cases) {
        set_widths(c.narrow, c.wide);
        EXPECT_EQ(widths().narrow, c.want_narrow);
        EXPECT_EQ(widths().wide, c.want_wide);
    }
    set_widths(336, 782);
    wide_flag().store(false);
}

TEST(PanelPlacement, FullHeightAtTheSidesEdgeInPhysicalPixels) {
    const Area one{0, 0, 1280, 1024, 1.0};
    EXPECT_EQ(placement(one, 336, true).x, 944);
    EXPECT_EQ(placement(one, 336, false).x, 0);
    EXPECT_EQ(placement(one, 336, true).height, 1024);
    // A second monitor to the right, scaled by 2.
    const Area two{1280, 100, 2560, 1440, 2.0};
    const auto p = placement(two, 336, true);
    EXPECT_EQ(p.width, 672);
    EXPECT_EQ(p.x, 1280 + 2560 - 672);
    EXPECT_EQ(p.y, 100);
    EXPECT_EQ(placement(two, 782, false).x, 1280);
    EXPECT_EQ(physical(335, 1.5), 503);  // 502.5 rounds away from zero
}

TEST(PanelDrag, GrabIsScaledRoundedAndSaturated) {
    EXPECT_EQ(grab_of(100, 1.0), 100);
    EXPECT_EQ(grab_of(101, 1.5), 152);
    EXPECT_EQ(grab_of(2147483647, 2.0), INT32_MAX);
    EXPECT_EQ(grab_of(-2147483648.0, 2.0), INT32_MIN);
}

TEST(PanelDrag, StaysInsideTheAreaAndFlipsWhenTheCentreCrossesTheMiddle) {
    const Area a{0, 0, 1280, 1024, 1.0};
    struct Case {
        int cursor, grab, x;
        bool right;
    } cases[] = {
        {1112, 168, 944, true},  // where it stands on the right
        {808, 168, 640, true},   // centre at 808: right half
        {639, 168, 471, false},  // centre at 639: left half
        {640, 168, 472, true},   // centre exactly in the middle: right
        {-500, 168, 0, false},   // past the left edge
        {5000, 168, 944, true},  // past the right edge
    };
    for (const auto& c : cases) {
        const auto s = drag_step(c.cursor, c.grab, a, 336);
        EXPECT_EQ(s.x, c.x) << c.cursor;
        EXPECT_EQ(s.right, c.right) << c.cursor;
    }
    // An area no wider than the panel leaves only its left edge.
    const Area narrow{100, 0, 300, 800, 1.0};
    EXPECT_EQ(drag_step(900, 0, narrow, 336).x, 100);
    // Extreme grabs do not overflow.
    EXPECT_EQ(drag_step(INT32_MIN, INT32_MAX, a, 336).x, 0);
    EXPECT_EQ(drag_step(INT32_MAX, INT32_MIN, a, 336).x, 944);
}

TEST(PanelInput, RectanglesAreWidenedBy36AndScaled) {
    auto b = input_boxes({{0, 0, 10, 10}}, 1.5);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].left, -54);
    EXPECT_EQ(b[0].top, -54);
    EXPECT_EQ(b[0].right, 69);
    EXPECT_EQ(b[0].bottom, 69);
    b = input_boxes({{4, 4, 328, 400}, {334, 100, 448, 300}}, 1.0);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].left, -32);
    EXPECT_EQ(b[0].bottom, 440);
    EXPECT_EQ(b[1].left, 298);
    EXPECT_EQ(b[1].right, 334 - 36 + 448 + 72);
    EXPECT_TRUE(input_boxes({}, 2.0).empty());
}

TEST(PanelEdge, OnlyTheOuterEdgeOfTheSidesMonitorCounts) {
    const std::vector<Monitor> two = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
    struct Case {
        int x, y;
        bool right, edge;
    } cases[] = {
        {3199, 500, true, true},    // right edge of the right monitor
        {1279, 500, true, false},   // the shared border
        {1280, 500, false, false},  // the shared border from the other side
        {0, 500, false, true},      // left edge of the left monitor
        {0, 500, true, false},      // the left edge while the panel is on the right
        {3198, 500, true, false},   // one pixel short
        {1279, 1050, true, false},  // on no monitor at all
    };
    for (const auto& c : cases) EXPECT_EQ(at_outer_edge(c.x, c.y, two, c.right), c.edge) << c.x << "," << c.y;
    // Monitors of different heights: below the shorter one, the taller one's inner edge is an outer edge.
    const std::vector<Monitor> step = {{0, 0, 1280, 1024}, {1280, 0, 1920, 1200}};
    EXPECT_TRUE(at_outer_edge(1280, 1100, step, false));
    EXPECT_FALSE(at_outer_edge(1280, 1000, step, false));
    EXPECT_FALSE(at_outer_edge(5, 5, {}, true));
}

TEST(PanelEdge, RestShowsOnceAfter250msAndAgainOnlyAfterLeaving) {
    EdgeRest rest;
    const auto t0 = EdgeRest::Clock::time_point{} + 10s;
    EXPECT_FALSE(rest.step(true, t0));
    EXPECT_FALSE(rest.step(true, t0 + 249ms));
    EXPECT_TRUE(rest.step(true, t0 + 250ms));
    EXPECT_FALSE(rest.step(true, t0 + 300ms));
    EXPECT_FALSE(rest.step(true, t0 + 10s)) << "one rest shows the panel once";
    EXPECT_FALSE(rest.step(false, t0 + 10s + 50ms));
    EXPECT_FALSE(rest.step(true, t0 + 10s + 100ms));
    EXPECT_TRUE(rest.step(true, t0 + 10s + 350ms)) << "leaving and coming back shows it again";
    // A short rest broken off starts over.
    EdgeRest broken;
    EXPECT_FALSE(broken.step(true, t0));
    EXPECT_FALSE(broken.step(true, t0 + 200ms));
    EXPECT_FALSE(broken.step(false, t0 + 220ms));
    EXPECT_FALSE(broken.step(true, t0 + 240ms));
    EXPECT_FALSE(broken.step(true, t0 + 400ms));
    EXPECT_TRUE(broken.step(true, t0 + 490ms));
    // A rest the shown panel already had (the watcher slept through it) shows nothing once the panel hid.
    EdgeRest slept;
    slept.spend();
    EXPECT_FALSE(slept.step(true, t0));
    EXPECT_FALSE(slept.step(true, t0 + 10s));
    EXPECT_FALSE(slept.step(false, t0 + 10s + 50ms));
    EXPECT_FALSE(slept.step(true, t0 + 10s + 100ms));
    EXPECT_TRUE(slept.step(true, t0 + 10s + 350ms));
}
