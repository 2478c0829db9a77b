// The bundle patches on small made-up bundles, and on the real Element Call bundle the call folder ships.
#include "patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using Lines = std::vector<std::string>;

// These must match the journal lines of the patch word for word. A room that was found leaves no
// line of its own, while the grid reports either way, so a run yields one or two lines, the room's
// first.
const std::string kRoomMissing = "показ экрана: комната LiveKit в бандле не нашлась";
const std::string kGridMissing = "сетка звонка: раскладка в бандле не нашлась, показ экрана останется плавающим";
const std::string kGridDone = "сетка звонка: показ экрана — клеткой сетки";

struct Patched {
    std::string text;
    Lines journal;
};

Patched run(const std::string& bundle) {
    Patched p;
    p.text = patch::patch_call_bundle(bundle, [&](const std::string& l) { p.journal.push_back(l); });
    return p;
}

// The pieces imitate minified code, with template quotes and short names. kSpot stops in the
// middle of an object, so a test that wants balanced text adds the closing brackets itself.
const std::string kRoom = "function Q({url:u,livekitRoom:r,validIdentities:v,muted:m}){";
const std::string kSpot = "children:L.spotlight&&(0,n.jsx)(T,{className:s.slot,id:`spotlight`";
const std::string kSizing = "F(w,h,L.grid.length),[w,h,L.grid.length])";
const std::string kChildren = "children:L.grid.map(m=>(0,n.jsx)(T,{className:s.slot,id:m.id,model:m},m.id))";

// "!1" is false, so the separate spotlight slot no longer renders. The same element returns as the
// first child of the grid in kChildrenAfter.
const std::string kSpotAfter = "children:!1&&L.spotlight&&(0,n.jsx)(T,{className:s.slot,id:`spotlight`";
// "!!" turns the spotlight into true or false, which adds 1 or 0: three tiles plus a spotlight are
// laid out as four. The same value joins the bracketed list, so that its appearing or vanishing
// counts as a change.
const std::string kSizingAfter = "F(w,h,L.grid.length+!!L.spotlight),[w,h,L.grid.length,!!L.spotlight])";
const std::string kChildrenAfter =
    "children:[L.spotlight&&(0,n.jsx)(T,{className:s.slot,id:`spotlight`,model:L.spotlight},`spotlight`),"
    "...L.grid.map(m=>(0,n.jsx)(T,{className:s.slot,id:m.id,model:m},m.id))]";

// n UTF-16 code units of filler, made of characters outside the Basic Multilingual Plane (2 units each)
// and one ";" when n is odd (no word character, so it never becomes part of an identifier).
std::string filler(size_t n) {
    std::string s;
    // One such character is 4 bytes, 2 UTF-16 units and 1 code point. A filler of 1500 units is
    // thus 3000 bytes and 750 characters, and a limit counted in the wrong unit would show.
    for (size_t i = 0; i < n / 2; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600
    if (n % 2) s += ";";
    return s;
}

// The room assignment goes directly after the opening brace of the matched function, and the text
// between the places stays as it was.
TEST(Patch, ExampleBundleGetsAllThreePlacesAndTheRoomLine) {
    const auto p = run("a;" + kRoom + "b;" + kSpot + "}),c;" + kSizing + ";d;" + kChildren + "}),e");
    EXPECT_EQ(p.text, "a;" + kRoom + "window.__dreltRoom=r;b;" + kSpotAfter + "}),c;" + kSizingAfter + ";d;" +
                          kChildrenAfter + "}),e");
    EXPECT_EQ(p.journal, Lines{kGridDone});
}

// The grid patch is all or nothing: its three places must all be found, in the order spotlight,
// sizing, children, or none of them changes. The room patch is independent of it and touches only
// the first match, as the doubled kRoom shows.
TEST(Patch, WhatDoesNotMatchIsServedUnchangedWithBothLinesInOrder) {
    const std::string broken = "x\xFFy";  // invalid UTF-8 is repaired, nothing else changes
    struct Case {
        std::string name, bundle, want;
        Lines journal;
    } cases[] = {
        {"neither", "var a=1;" + broken, "var a=1;x\xEF\xBF\xBDy", {kRoomMissing, kGridMissing}},
        {"room only", kRoom + kRoom, kRoom + "window.__dreltRoom=r;" + kRoom, {kGridMissing}},
        {"grid only, no room", kSpot + kSizing + kChildren, kSpotAfter + kSizingAfter + kChildrenAfter,
         {kRoomMissing, kGridDone}},
        {"spotlight missing", kSizing + kChildren, kSizing + kChildren, {kRoomMissing, kGridMissing}},
        {"sizing before the spotlight", kSizing + kSpot + kChildren, kSizing + kSpot + kChildren,
         {kRoomMissing, kGridMissing}},
        {"children missing", kSpot + kSizing, kSpot + kSizing, {kRoomMissing, kGridMissing}},
        {"dollar identifiers", "function $q({url:$u,livekitRoom:$e,validIdentities:v$,muted:_m}){",
         "function $q({url:$u,livekitRoom:$e,validIdentities:v$,muted:_m}){window.__dreltRoom=$e;",
         {kGridMissing}},
    };
    for (auto& c : cases) {
        const auto p = run(c.bundle);
        EXPECT_EQ(p.text, c.want) << c.name;
        EXPECT_EQ(p.journal, c.journal) << c.name;
    }
}

// Each gap has its own limit, 1500 units before the sizing and 400 before the children. Both
// limits are inclusive, and the gaps are not added up, so 1499 and 399 together still pass.
TEST(Patch, DistancesCountUtf16UnitsUpToTheLimits) {
    struct Case {
        size_t before_sizing, before_children;
        bool applies;
    } cases[] = {{1500, 0, true}, {1501, 0, false}, {0, 400, true}, {0, 401, false}, {1499, 399, true}};
    for (auto& c : cases) {
        const std::string bundle = kSpot + filler(c.before_sizing) + kSizing + filler(c.before_children) + kChildren;
        const auto p = run(bundle);
        // These bundles contain no room, so the first journal line is always the missing room and
        // the grid's verdict is the last one.
        EXPECT_EQ(p.journal.back(), c.applies ? kGridDone : kGridMissing)
            << c.before_sizing << " units before the sizing, " << c.before_children << " before the children";
        EXPECT_EQ(p.text == bundle, !c.applies);
    }
}

// A match in the right shape is not enough, since names that occur twice must agree. bad_sizing
// has "w,h" in the call but "w,x" in the list, and bad_children takes its id from m but its model
// from k. Both are passed over and stay in the output untouched.
TEST(Patch, MatchesWhoseGroupsDifferAreSkippedForLaterOnes) {
    const std::string bad_sizing = "F(w,h,L.grid.length),[w,x,L.grid.length])";
    const std::string bad_children = "children:L.grid.map(m=>(0,n.jsx)(T,{className:s.slot,id:m.id,model:k},m.id))";
    const auto p = run(kSpot + bad_sizing + kSizing + bad_children + kChildren);
    EXPECT_EQ(p.journal, (Lines{kRoomMissing, kGridDone}));
    EXPECT_EQ(p.text, kSpotAfter + bad_sizing + kSizingAfter + bad_children + kChildrenAfter);

    // With only inconsistent ones there is nothing to patch.
    const auto q = run(kSpot + bad_sizing + kChildren);
    EXPECT_EQ(q.journal, (Lines{kRoomMissing, kGridMissing}));
}

TEST(Patch, EqualGroupSearchStepsOneWholeCharacterPastARefusedMatch) {
    // A refused match right before a good one: the search goes on and finds it, and nothing after it.
    const auto& re = patch::grid_length_re();
    const std::string text = "\xC3\xA9" + std::string("F(w,h,L.grid.length),[w,x,L.grid.length])") + kSizing;
    // Each pair names two groups that must have captured the same text. The first candidate fails
    // because h stands against x, so the search must move on to the one appended after it.
    auto c = patch::captures_with_equal_groups(re, text, 0, {{2, 5}, {3, 6}, {4, 7}});
    ASSERT_TRUE(c);
    EXPECT_EQ(text.substr((*c)[0].start, (*c)[0].end - (*c)[0].start), kSizing);
    // Starting one byte past the beginning of the good match, nothing is left to find.
    EXPECT_FALSE(patch::captures_with_equal_groups(re, text, (*c)[0].start + 1, {{2, 5}, {3, 6}, {4, 7}}));
}

// The bounds are byte offsets with the end excluded. The characters begin at bytes 0, 1, 3, 6 and
// 10, so 1 to 6 covers é and € with one unit each, and 6 to 10 is the emoji alone with two.
TEST(Patch, Utf16LengthCountsSupplementaryCharactersTwice) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(patch::utf16_length(text, 0, text.size()), 6u);
    EXPECT_EQ(patch::utf16_length(text, 1, 6), 2u);
    EXPECT_EQ(patch::utf16_length(text, 6, 10), 2u);
}

std::string read_file(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are, which the exact size comparison below depends on.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Patch, TheShippedElementCallBundleGetsBothPatchesAndStaysValidScript) {
    const std::filesystem::path assets = std::filesystem::path(DRELT_CALL_ROOT) / "element-call/assets";
    std::filesystem::path bundle;
    for (auto& e : std::filesystem::directory_iterator(assets)) {
        const std::string name = e.path().filename().string();
        // "index-" and ".js" take 9 characters together, so a longer name has at least one
        // character between them.
        if (name.rfind("index-", 0) == 0 && name.size() > 9 && name.substr(name.size() - 3) == ".js")
            bundle = e.path();
    }
    ASSERT_FALSE(bundle.empty()) << "no index-*.js in " << assets;
    const std::string original = read_file(bundle);
    const auto p = run(original);
    EXPECT_EQ(p.journal, Lines{kGridDone});
    // The short names in this and the following searches are those of the shipped bundle. A bundle
    // with other names needs these texts adapted, even when the patch itself still applies.
    EXPECT_NE(p.text.find("livekitRoom:t,validIdentities:n,muted:r}){window.__dreltRoom=t;"), std::string::npos);
    EXPECT_NE(p.text.find("children:!1&&t.spotlight&&"), std::string::npos);
    EXPECT_NE(p.text.find(".grid.length+!!n.spotlight),[i,a,n.grid.length,!!n.spotlight])"), std::string::npos);
    EXPECT_NE(p.text.find("children:[n.spotlight&&(0,R.jsx)(r,{className:j9.slot,id:`spotlight`,model:n.spotlight},"
                          "`spotlight`),...n.grid.map(e=>"),
              std::string::npos);
    // Only the first grid of the bundle is changed; the others keep their plain children.
    EXPECT_NE(p.text.find("children:n.grid.map(e=>(0,R.jsx)(r,{className:L9.slot"), std::string::npos);
    // The growth has to equal the inserted text exactly: the room assignment, the 4 characters of
    // "!1&&", the two additions to the sizing, and the new first child with its brackets and
    // spread. Any further insertion or loss would shift the total.
    EXPECT_EQ(p.text.size(), original.size() + std::string("window.__dreltRoom=t;").size() + 4 +
                                 std::string("+!!n.spotlight,!!n.spotlight").size() +
                                 std::string("[n.spotlight&&(0,R.jsx)(r,{className:j9.slot,id:`spotlight`,model:"
                                             "n.spotlight},`spotlight`),...]")
                                     .size());

    // Still a module node can parse.
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("callwin-patched-" + std::to_string(::getpid()) + ".mjs");
    // The temporary stream closes at the end of the statement, so node sees the whole file. The
    // .mjs ending makes node parse it as a module, and the process id in the name keeps parallel
    // runs apart.
    std::ofstream(out, std::ios::binary) << p.text;
    // --check parses the file without running it. If node is not installed, the shell's exit
    // status is not zero either, and the test fails.
    const int rc = std::system(("node --check " + out.string() + " 2>&1").c_str());
    std::filesystem::remove(out);
    EXPECT_EQ(rc, 0) << "the patched bundle is no longer valid script";
}

}  // namespace
