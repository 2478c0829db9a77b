#include "browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool has(const std::vector<std::string>& args, const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

TEST(BrowserArguments, DrivesItOverThePipeInItsOwnProfile) {
    auto args =
        browser::browser_arguments({"/usr/bin/chromium", "/d/call/webview", "data:text/html,", false});
    EXPECT_EQ(args.front(), "/usr/bin/chromium");
    EXPECT_EQ(args.back(), "--app=data:text/html,");
    for (const char* a : {"--user-data-dir=/d/call/webview", "--remote-debugging-pipe", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--class=drelt-call", "--ozone-platform=x11"})
        EXPECT_TRUE(has(args, a)) << a;
    // A substring search, because this flag would carry a value: has() compares whole arguments
    // and would miss "--remote-debugging-port=9222".
    for (auto& a : args)
        EXPECT_EQ(a.find("--remote-debugging-port"), std::string::npos) << "no TCP port: " << a;
}

TEST(BrowserArguments, DropsTheSandboxOnlyForRoot) {
    EXPECT_FALSE(has(browser::browser_arguments({"c", "p", "u", false}), "--no-sandbox"));
    EXPECT_TRUE(has(browser::browser_arguments({"c", "p", "u", true}), "--no-sandbox"));
}

class Folder : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/callwin-browser.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Creates the parent directories and replaces existing text. The temporary stream closes at
    // the end of its statement, so the text is on disk before the mode is set; chmod then gives
    // the exact mode whatever the umask.
    void write(const fs::path& p, const std::string& text, int mode = 0644) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        chmod(p.c_str(), static_cast<mode_t>(mode));
    }
    std::string read(const fs::path& p) {
        std::stringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST_F(Folder, FindsChromiumBySettingThenOnThePath) {
    write(dir_ / "bin/chromium", "#!/bin/sh\n", 0755);
    write(dir_ / "noexec/chromium", "", 0644);
    const std::string bin = (dir_ / "bin").string(), noexec = (dir_ / "noexec").string();
    // The list is noexec, an empty element, then bin: a file without execute permission and the
    // empty element must both be passed over.
    EXPECT_EQ(browser::find_chromium("", noexec + "::" + bin).value_or(""), bin + "/chromium");
    EXPECT_EQ(browser::find_chromium(bin + "/chromium", "").value_or(""), bin + "/chromium");
    // A configured path that cannot run is an error, even though bin on the search path holds a
    // usable chromium.
    auto wrong = browser::find_chromium(noexec + "/chromium", bin);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "chromium не найден: " + noexec + "/chromium не запускается");
}

TEST_F(Folder, ProfileGetsTranslationAndItsOwnTitleBarOffAndKeepsItsOtherPreferences) {
    const auto prefs = dir_ / "webview/Default/Preferences";
    ASSERT_TRUE(browser::seed_profile(dir_ / "webview"));
    EXPECT_EQ(json::parse(read(prefs)),
              (json{{"browser", {{"custom_chrome_frame", false}}}, {"translate", {{"enabled", false}}}}));

    write(prefs, R"({"profile":{"name":"x"},"browser":{"custom_chrome_frame":true,"n":1},)"
                 R"("translate":{"enabled":true,"blocked_languages":["ru"]}})");
    ASSERT_TRUE(browser::seed_profile(dir_ / "webview"));
    // Comparing parsed JSON ignores key order and spacing. The two settings flip to false while
    // their siblings "n" and "blocked_languages" survive, so objects are merged, not replaced.
    EXPECT_EQ(json::parse(read(prefs)),
              (json{{"profile", {{"name", "x"}}},
                    {"browser", {{"custom_chrome_frame", false}, {"n", 1}}},
                    {"translate", {{"enabled", false}, {"blocked_languages", {"ru"}}}}}));
    EXPECT_FALSE(fs::exists(dir_ / "webview/Default/Preferences.drelt-call"));

    // Text that does not parse still counts as success and must stay byte for byte, hence the raw
    // comparison.
    write(prefs, "{broken");
    ASSERT_TRUE(browser::seed_profile(dir_ / "webview"));
    EXPECT_EQ(read(prefs), "{broken");  // chromium's to repair
}

}  // namespace
