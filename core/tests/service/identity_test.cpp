// Reading the helper service's "/me" answer, and the `Who` record the page gets from it.
#include <gtest/gtest.h>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/state/identity.hpp"

namespace drelt::core::brain {
namespace {

using nlohmann::json;

// Each reply goes through `read_me`, which has to turn any of these JSON values, even an array, a
// string or null, into a complete record. A field that is absent or of the wrong type falls back
// to its own default and leaves the other fields alone. Only a real JSON `true` makes an owner,
// and an empty tier stays empty while null or a number becomes "none".
TEST(ReadMe, EachFieldByTheServicesRules) {
    struct Case {
        const char* reply;
        Me me;
    };
    // A port counts only as a JSON integer from 0 to 65535 inside `brain`. So 65536 must give no
    // port instead of wrapping round to 0, and 80.0 is refused because the parser stores it as a
    // floating-point number. Features are filtered one by one, keeping order and repeats: "a", 1,
    // null, "b", an object, "a" leaves a, b, a.
    const std::vector<Case> cases = {
        {R"({"owner":true,"tier":"gold","brain":{"port":8123},"features":["astro","vault"]})",
         {true, "gold", 8123, {"astro", "vault"}}},
        {R"({})", {false, "none", std::nullopt, {}}},
        {R"({"tier":null})", {false, "none", std::nullopt, {}}},
        {R"({"tier":""})", {false, "", std::nullopt, {}}},
        {R"({"tier":7})", {false, "none", std::nullopt, {}}},
        {R"({"owner":"true"})", {false, "none", std::nullopt, {}}},
        {R"({"owner":1})", {false, "none", std::nullopt, {}}},
        {R"({"owner":false})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":65535}})", {false, "none", 65535, {}}},
        {R"({"brain":{"port":0}})", {false, "none", 0, {}}},
        {R"({"brain":{"port":65536}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":18446744073709551615}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":-1}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":80.5}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":80.0}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":"8123"}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":{"port":null}})", {false, "none", std::nullopt, {}}},
        {R"({"brain":8123})", {false, "none", std::nullopt, {}}},
        {R"({"port":8123})", {false, "none", std::nullopt, {}}},
        {R"({"features":["a",1,null,"b",{"c":1},"a"]})", {false, "none", std::nullopt, {"a", "b", "a"}}},
        {R"({"features":"astro"})", {false, "none", std::nullopt, {}}},
        {R"([{"owner":true}])", {false, "none", std::nullopt, {}}},
        {R"("owner")", {false, "none", std::nullopt, {}}},
        {R"(null)", {false, "none", std::nullopt, {}}},
    };
    for (const auto& c : cases) {
        Me got = read_me(json::parse(c.reply));
        EXPECT_EQ(got.owner, c.me.owner) << c.reply;
        EXPECT_EQ(got.tier, c.me.tier) << c.reply;
        EXPECT_EQ(got.port, c.me.port) << c.reply;
        EXPECT_EQ(got.features, c.me.features) << c.reply;
    }
}

// The dumped text is compared, not the parsed value, so the order of keys counts too. A plain
// `nlohmann::json` object would sort them and put "features" first.
TEST(WhoRecord, KeysInTheirOrderAndNullWithoutAPort) {
    EXPECT_EQ(who_json({true, "gold", 8123, {"astro"}}).dump(),
              R"({"owner":true,"tier":"gold","port":8123,"features":["astro"]})");
    EXPECT_EQ(who_json(Me{}).dump(), R"({"owner":false,"tier":"none","port":null,"features":[]})");
    // Port 0 must come out as 0 and not as null: what decides is whether the optional holds a
    // value, not whether the number is zero.
    EXPECT_EQ(who_json({false, "", 0, {"b", "a"}}).dump(), R"({"owner":false,"tier":"","port":0,"features":["b","a"]})");
}

}  // namespace
}  // namespace drelt::core::brain
