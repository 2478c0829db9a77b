// Account data loaded as an object to edit, over an in-memory account.
#include <gtest/gtest.h>

#include "drelt/core/groups/group_state.hpp"
#include "../support.hpp"

namespace drelt::core::group {
namespace {

using nlohmann::json;

// Loads account data through an in-memory client and expects an object that can be edited and
// written back, whatever was stored; a failed read is an error with one journal line.
TEST(GroupAccount, WhatIsStoredBecomesAnObjectToEdit) {
    struct Case {
        std::map<std::string, std::string> server;
        json want;
    };
    // Nothing stored, an array and a text all give an empty object. In the last case only the
    // `qavu` type holds data, and it is read from there although `drelt` was asked for.
    const Case cases[] = {
        {{}, json::object()},
        {{{"ru.dastrin.drelt.privacy", R"({"rooms":{"!a:own":"all"},"calls":"contacts"})"}},
         {{"rooms", {{"!a:own", "all"}}}, {"calls", "contacts"}}},
        {{{"ru.dastrin.drelt.privacy", R"(["a"])"}}, json::object()},
        {{{"ru.dastrin.drelt.privacy", R"("text")"}}, json::object()},
        {{{"ru.dastrin.qavu.privacy", R"({"from":"phone"})"}}, {{"from", "phone"}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A new client for each case, so nothing stored by one is seen by the next.
        test::MemoryClient client;
        client.account.server = cases[i].server;
        auto got = test::run(load_account_object(client, "ru.dastrin.drelt.privacy"));
        ASSERT_TRUE(got) << i << ": " << got.error();
        EXPECT_EQ(*got, cases[i].want) << i;
    }
}

TEST(GroupAccount, AFailedReadIsJournalledWithTheType) {
    test::MemoryClient client;
    client.account.server["ru.dastrin.drelt.privacy"] = R"({"a":1})";
    // The data exists but cannot be read. This must not pass for an empty object, or an edit
    // written back would replace the stored settings.
    client.account.fetch_errors["ru.dastrin.drelt.privacy"] = "M_UNKNOWN (HTTP 500)";
    const auto mark = test::journal_mark();
    auto got = test::run(load_account_object(client, "ru.dastrin.drelt.privacy"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Не прочиталось — попробуй позже.");
    const auto lines = test::journal_lines_since(mark);
    // Exactly one line, so the failure is not journalled a second time on its way up.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("! ru.dastrin.drelt.privacy не прочиталось: M_UNKNOWN (HTTP 500)"), std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace drelt::core::group
