// The expenses view's data taken out of the helper service's account sections.
#include <gtest/gtest.h>

#include "drelt/core/lists/spend.hpp"

namespace drelt::core::lists {
namespace {

using nlohmann::json;

TEST(SpendView, SectionsTable) {
    struct Case {
        const char* answer;
        const char* view;
        std::size_t purchases, categories;
    };
    const Case cases[] = {
        // History and catalogue as the phone writes them; each purchase is passed on untouched.
        {R"({"since":0,"sections":{"archive":{"data":{"p":[{"at":1,"name":"Хлеб","x":[1]},5]},"rev":3},
             "cats":{"data":{"хлеб":"Хлеб и выпечка"},"rev":1}}})",
         R"({"cats":{"хлеб":"Хлеб и выпечка"},"p":[{"at":1,"name":"Хлеб","x":[1]},5]})", 2, 1},
        // No cats section at all, or one whose data is empty or no object.
        {R"({"sections":{"archive":{"data":{"p":[]}}}})", R"({"cats":{},"p":[]})", 0, 0},
        {R"({"sections":{"archive":{"data":{"p":[{}]}},"cats":{"data":{}}}})", R"({"cats":{},"p":[{}]})", 1, 0},
        {R"({"sections":{"cats":{"data":["Сладкое"]}}})", R"({"cats":{},"p":[]})", 0, 0},
        // A history that is no array, an archive without data, no sections, no object.
        {R"({"sections":{"archive":{"data":{"p":{"at":1}}}}})", R"({"cats":{},"p":[]})", 0, 0},
        {R"({"sections":{"archive":{"rev":2}}})", R"({"cats":{},"p":[]})", 0, 0},
        {R"({"sections":[]})", R"({"cats":{},"p":[]})", 0, 0},
        {"null", R"({"cats":{},"p":[]})", 0, 0},
    };
    for (const auto& c : cases) {
        const SpendView got = spend_view(json::parse(c.answer));
        EXPECT_EQ(got.view, json::parse(c.view)) << c.answer;
        EXPECT_EQ(got.purchases, c.purchases) << c.answer;
        EXPECT_EQ(got.categories, c.categories) << c.answer;
    }
}

}  // namespace
}  // namespace drelt::core::lists
