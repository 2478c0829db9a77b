// Events hidden on this computer: hide.json loading, the 5000-id file and its safe rewrite.
#include "drelt/core/chat/hidden.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace drelt::core::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own directory, named by process and test, so tests running side by side do
// not share a hide.json.
class Hidden : public ::testing::Test {
protected:
    // Clears what an earlier process with the same number may have left. The file itself is not
    // created, so a test starts without one unless it calls put.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("drelt-hidden-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "hide.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string& text) { std::ofstream(file) << text; }
    json read() {
        std::ifstream in(file);
        return json::parse(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    fs::path dir;
    fs::path file;
};

// One entry that is no string, as in ["$a",5], rejects the whole list and not just that entry.
// Broken or empty text gives an empty set and no exception.
TEST_F(Hidden, FileShapesThatLoad) {
    const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
        {R"(["$a","$b","$a"])", {"$a", "$b"}},
        {R"([])", {}},
        {R"({"$a":true})", {}},
        {R"(["$a",5])", {}},
        {R"(["$a")", {}},
        {"", {}},
    };
    for (const auto& [text, ids] : cases) {
        SCOPED_TRACE(text);
        put(text);
        EXPECT_EQ(HiddenEvents(file).copy(), ids);
    }
}

TEST_F(Hidden, NothingWrittenUntilTheFirstHideThenKeptAcrossRestart) {
    {
        // The inner block ends this set before the file is read again, so the second set can know
        // "$x" only from disk.
        HiddenEvents set(file);
        EXPECT_TRUE(set.copy().empty());
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(set.hide("$x").ok());
        EXPECT_TRUE(set.contains("$x"));
    }
    EXPECT_EQ(read(), json::array({"$x"}));
    HiddenEvents again(file);
    EXPECT_TRUE(again.contains("$x"));
    EXPECT_FALSE(fs::exists(fs::path(file).concat(".tmp")));
}

TEST_F(Hidden, PastTheLimitTheOldestLeaveTheFileNeverTheNewest) {
    json ids = json::array();
    for (int i = 0; i < 5000; ++i) ids.push_back("$" + std::to_string(i));
    put(ids.dump());
    HiddenEvents set(file);
    // 5000 loaded ids and a new one make 5001, one over the limit, so a single id leaves the front
    // of the file.
    ASSERT_TRUE(set.hide("$new").ok());
    json written = read();
    ASSERT_EQ(written.size(), 5000u);
    EXPECT_EQ(written.front(), "$1");  // "$0" was hidden longest ago
    EXPECT_EQ(written.back(), "$new");
    EXPECT_TRUE(set.contains("$0"));  // still hidden until the program ends

    // Hiding an id again makes it the newest, so it survives the next cut too.
    ASSERT_TRUE(set.hide("$1").ok());
    // "$1" moved from the front to the back: "$2" to "$4999", "$new" and "$1" are again 5000 ids.
    written = read();
    EXPECT_EQ(written.back(), "$1");
    EXPECT_EQ(written.front(), "$2");
    EXPECT_EQ(written.size(), 5000u);
}

// Hiding "$a" again moves it behind "$b" and adds no second entry.
TEST_F(Hidden, RepeatedHideIsWrittenOnceAsTheNewest) {
    HiddenEvents set(file);
    ASSERT_TRUE(set.hide("$a").ok());
    ASSERT_TRUE(set.hide("$b").ok());
    ASSERT_TRUE(set.hide("$a").ok());
    EXPECT_EQ(read(), json::array({"$b", "$a"}));
}

TEST_F(Hidden, FailedWriteKeepsTheIdHiddenAndTheOldFile) {
    put(R"(["$old"])");
    HiddenEvents set(file);
    // A directory stands where the temporary file would go, and its child keeps a plain remove
    // from clearing it away.
    fs::create_directories(fs::path(file).concat(".tmp") / "blocker");  // the temporary name cannot be opened
    auto result = set.hide("$y");
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(set.contains("$y"));
    EXPECT_EQ(read(), json::array({"$old"}));
}

TEST_F(Hidden, EmptyPathKeepsTheSetInMemoryOnly) {
    HiddenEvents set{fs::path{}};
    // With no path there is nowhere to write, so hide reports failure, yet the id is hidden all
    // the same.
    EXPECT_FALSE(set.hide("$z").ok());
    EXPECT_TRUE(set.contains("$z"));
}

}  // namespace
}  // namespace drelt::core::chat
