// The plain form inside sealed values: exact field counts, and malformed input refused.
#include <gtest/gtest.h>

#include "codec.hpp"

namespace drelt::matrix::store::test {
namespace {

using detail::pack;
using detail::unpack;

TEST(StoreCodec, FieldsRoundTripIncludingEmptyAndBinaryOnes) {
    // The explicit length keeps the bytes after the embedded zero; without it the string would end
    // at "a".
    const std::string binary("a\0b\xff", 4);
    auto fields = unpack(pack({"", binary, "plain"}), 3);
    ASSERT_TRUE(fields.ok());
    EXPECT_EQ(*fields, (std::vector<std::string>{"", binary, "plain"}));
}

TEST(StoreCodec, MalformedInputIsCorrupt) {
    const std::string two = pack({"one", "two"});
    struct Case {
        const char* name;
        std::string input;
        std::size_t count;
    };
    // The first two cases are well-formed input with a wrong count; the others damage the bytes
    // themselves. The last one announces a length far larger than the three bytes that follow.
    const Case cases[] = {
        {"fewer fields than expected", two, 3},
        {"more fields than expected", two, 1},
        {"cut inside a length", two.substr(0, 9), 2},
        {"cut inside a field", two.substr(0, two.size() - 1), 2},
        {"trailing byte", two + "x", 2},
        {"length beyond the end", std::string("\xff\xff\xff\x7f", 4) + "abc", 1},
    };
    for (const auto& c : cases) {
        auto r = unpack(c.input, c.count);
        // This must stop the test, since the next line reads an error that a successful result
        // doesn't have.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, StoreErrorKind::corrupt) << c.name;
    }
}

TEST(StoreCodec, AValueThatGainedAFieldReadsInBothForms) {
    struct Case {
        std::size_t fields;
        bool ok;
    };
    for (const Case c : {Case{1, false}, Case{2, true}, Case{3, true}, Case{4, false}}) {
        std::vector<std::string> in(c.fields, "f");
        std::string packed;
        // Packing fields one at a time and joining the results must equal packing them together,
        // so the packed form can carry no overall header or count.
        for (const auto& f : in) packed += pack({f});
        // Two to three fields are accepted, both ends included: 1 and 4 fail, 2 and 3 pass.
        auto r = unpack(packed, 2, 3);
        EXPECT_EQ(r.ok(), c.ok) << c.fields;
        if (r.ok()) {
            EXPECT_EQ(r->size(), c.fields);
        }
    }
}

}  // namespace
}  // namespace drelt::matrix::store::test
