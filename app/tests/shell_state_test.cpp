// The shell's own small commands and the platform stubs, run through the dispatcher as the page runs them.
#include "panel/shell_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "bodies/settings.hpp"
#include "commands/dispatcher.hpp"
#include "journal_capture.hpp"
#include "panel/panel.hpp"
#include "test_core.hpp"

using namespace drelt::app;
using nlohmann::json;

namespace {

// Sends shell commands through the dispatcher by name and compares the JSON text that comes back.
// run_sync is the common path: it builds an invocation, hands it over and returns the answer,
// which has to arrive before the handler call ends. The side and hold flags live outside the
// tests, so a value set by one call is seen by the next. The Prefs fixture points the data folder
// at a scratch directory, where tests write prefs.json directly and then read or change it through
// commands.
struct Got {
    bool ok = false;
    std::string json;
};

// The responder writes into locals of this function by reference, so it must not run after the
// return. Commands that answer later cannot be tested this way.
Got run_sync(const std::string& name, json args) {
    Got got;
    int answers = 0;
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.responder = Responder([&](bool ok, std::string text) {
        ++answers;
        got = {ok, std::move(text)};
    });
    // Built on the first call and shared by all later ones, while the dispatcher is made anew for
    // each command.
    static Runtime rt(1, 1);
    Dispatcher d(test_context(), rt.executor());
    EXPECT_TRUE(d.invoke_handler(inv));
    // Catches both a missing answer (0) and a repeated one (2 or more), which the stored result
    // alone would not show.
    EXPECT_EQ(answers, 1) << name;
    return got;
}

}  // namespace

TEST(ShellState, AppVersion) {
    const Got g = run_sync("app_version", json::object());
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(json::parse(g.json), "0.1.11");
}

TEST(ShellState, SideFollowsThePanelFlag) {
    // Expects the default, so it has to run before the assignments below. The test ends with the
    // flag at true, the value behind "right", so a repeat in the same process passes too.
    EXPECT_EQ(json::parse(run_sync("side", json::object()).json), "right");  // before any saved side
    panel::side_flag() = false;
    EXPECT_EQ(json::parse(run_sync("side", json::object()).json), "left");
    panel::side_flag() = true;
    EXPECT_EQ(json::parse(run_sync("side", json::object()).json), "right");
}

TEST(ShellState, HoldStoresTheFlag) {
    EXPECT_EQ(run_sync("hold", json{{"on", true}}).json, "null");
    EXPECT_TRUE(shell_state::hold_flag().load());
    EXPECT_EQ(run_sync("hold", json{{"on", false}}).json, "null");
    EXPECT_FALSE(shell_state::hold_flag().load());
    // The number 1 is not taken as a boolean. The flag is false at this point, so a silent
    // conversion to true would fail the next check.
    EXPECT_FALSE(run_sync("hold", json{{"on", 1}}).ok);
    EXPECT_FALSE(shell_state::hold_flag().load());
}

TEST(ShellState, StubsAnswerWithoutReadingArguments) {
    struct Case {
        const char* name;
        bool ok;
        const char* answer;  // JSON
    };
    // The answers are raw JSON text compared without parsing, which is why the refusal strings
    // carry their own quotes.
    const Case cases[] = {
        {"circle_start", false, "\"пока только в Linux\""},
        {"voice_start", false, "\"пока только в Linux\""},
        {"player_add", false, "\"пока только в Linux\""},
        {"player_cover", false, "\"пока только в Linux\""},
        {"player_do", false, "\"пока только в Linux\""},
        {"player_thumb", false, "\"пока только в Linux\""},
        {"player_view", false, "\"пока только в Linux\""},
        {"circle_stop", false, "\"пока только в Linux\""},
        {"voice_stop", false, "\"пока только в Linux\""},
        {"apps_launch", false, "\"пока только в Linux\""},
        {"apps_all", true, "[]"},
        {"apps_chosen", true, "[]"},
        {"hotkey_set", true, "null"},
    };
    // An empty object, two objects with odd values, an array and null: with 13 commands that makes
    // 65 calls, and the arguments must not change any answer.
    const json argument_sets[] = {json::object(), json{{"full", true}, {"rescan", false}, {"look", nullptr}},
                                  json{{"send", "not a boolean"}, {"reply", 5}}, json::array(), nullptr};
    for (const auto& c : cases) {
        for (const auto& args : argument_sets) {
            SCOPED_TRACE(std::string(c.name) + " " + args.dump());
            const Got g = run_sync(c.name, args);
            EXPECT_EQ(g.ok, c.ok);
            EXPECT_EQ(g.json, c.answer);
        }
    }
}

class Prefs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path, so TearDown has to empty it between them.
        dir_ = std::filesystem::temp_directory_path() / ("drelt-prefs-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "drelt");
        ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next command reads it.
    void put(const std::string& text) {
        std::ofstream(dir_ / "drelt" / "prefs.json", std::ios::binary) << text;
    }
    std::string prefs() {
        const Got g = run_sync("prefs", json::object());
        EXPECT_TRUE(g.ok);
        return g.json;
    }
    std::filesystem::path dir_;
};

TEST_F(Prefs, MissingEmptyArrayAndBrokenFilesAnswerAnEmptyObject) {
    // SetUp makes the folder but no file, so this is the missing-file case.
    EXPECT_EQ(prefs(), "{}");
    // Valid JSON that is not an object (array, null, string) is treated like a file that does not
    // parse: cut off, empty or not UTF-8.
    for (const char* text : {"", "[1,2]", "{\"a\":", "null", "\"x\"", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        put(text);
        EXPECT_EQ(prefs(), "{}");
    }
}

TEST_F(Prefs, AnObjectIsAnsweredUnchangedAndTheFileLeftAlone) {
    const std::string text =
        R"({"tabs":{"off":["feed"],"order":null},"look":{"theme":"light"},"apps":["x"]})";
    // The keys run tabs, look, apps. Parsing and dumping would sort them to apps, look, tabs, so
    // the exact comparison shows that the text itself is passed on.
    put(text);
    EXPECT_EQ(prefs(), text);
    std::ifstream in(dir_ / "drelt" / "prefs.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(Prefs, ADirectoryInPlaceOfTheFileAnswersAnEmptyObject) {
    // The path exists but has no content to read as a file; that must count as no settings, not as
    // a failed command.
    std::filesystem::create_directories(dir_ / "drelt" / "prefs.json");
    EXPECT_EQ(prefs(), "{}");
}

// set_pref against the file itself: which keys it takes, what null does, how the file is written, and
// that a failed write leaves the old file as it was.
TEST_F(Prefs, SetPrefRewritesTheFileOneKeyAtATime) {
    // Made before the first write, because the counts at the end cover every save in this test.
    JournalCapture journal;
    const auto file = dir_ / "drelt" / "prefs.json";
    auto set = [&](const char* key, const json& value) {
        return run_sync("set_pref", {{"key", key}, {"value", value}});
    };
    auto text = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    put("[1,2]");  // not an object: replaced by one holding only the new key
    EXPECT_EQ(set("size", {{"colW", 300}}).json, "null");
    // The exact layout is part of the check: two spaces for each level and a newline at the end.
    EXPECT_EQ(text(), "{\n  \"size\": {\n    \"colW\": 300\n  }\n}\n");
    // Keys sorted at every level, whatever order they came in.
    EXPECT_EQ(set("look", json::parse(R"({"wall":"dots","accent":"4F8EF7"})")).json, "null");
    EXPECT_EQ(set("tabs", json::parse(R"({"order":["chats","ai"],"off":["shop"]})")).json, "null");
    // "size" from the earlier call is still here after two more writes, so each call changes its
    // own key in what the file already holds.
    EXPECT_EQ(text(), R"({
  "look": {
    "accent": "4F8EF7",
    "wall": "dots"
  },
  "size": {
    "colW": 300
  },
  "tabs": {
    "off": [
      "shop"
    ],
    "order": [
      "chats",
      "ai"
    ]
  }
}
)");
    EXPECT_EQ(json::parse(prefs()), json::parse(text()));

    // A refused write answers its text and leaves the file as it was.
    auto refused = [&](const char* key, const json& value, const char* answer) {
        // Raw text, so even a rewrite with the same values but other spacing would be noticed.
        const std::string before = text();
        const Got got = set(key, value);
        EXPECT_FALSE(got.ok) << key;
        EXPECT_EQ(json::parse(got.json), answer);
        EXPECT_EQ(text(), before);
    };
    refused("theme", "light", "неизвестная настройка");

    EXPECT_EQ(set("look", nullptr).json, "null");  // null removes the key, the others stay
    EXPECT_EQ(json::parse(text()),
              json::parse(R"({"size":{"colW":300},"tabs":{"off":["shop"],"order":["chats","ai"]}})"));
    EXPECT_EQ(settings::read_pref("size"), json::parse(R"({"colW":300})"));
    // A removed key reads as null, the same value that set_pref takes to remove it.
    EXPECT_TRUE(settings::read_pref("look").is_null());

    // The temporary file cannot be made.
    std::filesystem::create_directories(dir_ / "drelt" / "prefs.tmp");
    refused("keyHint", "off", "Не сохранилось на диске.");
    // Cleared by hand so that the last check of the test sees only what set_pref itself might
    // leave behind.
    std::filesystem::remove_all(dir_ / "drelt" / "prefs.tmp");

    const auto lines = journal.taken();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "настройка компьютера «size» сохранена"), 1);
    // Two lines for "look": one for storing it and one for removing it with null. "size" was
    // written once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "настройка компьютера «look» сохранена"), 2);
    // Only the start is compared, as the rest of the line gives the cause. The one match comes
    // from the blocked temporary file; the unknown key "theme" adds none.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("! настройки компьютера не записались: ", 0) == 0;
                            }),
              1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "drelt" / "prefs.tmp"));
}
