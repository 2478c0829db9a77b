/*
 * Pins down the exact bytes that signatures are computed over, then signs and verifies with them.
 * Canonical text must be identical on every implementation, so the first tests compare whole
 * strings and refuse values with no agreed form. The signing tests then check the result against a
 * stored signature and change signed and unsigned parts in turn.
 */
#include "drelt/matrix/secrets/canonical_json.hpp"

#include <gtest/gtest.h>

#include "drelt/matrix/secrets/signed_json.hpp"
#include "vectors.hpp"

namespace drelt::matrix::secrets {
namespace {

using nlohmann::json;
using test::key_from_hex;
using test::vectors;

TEST(CanonicalJson, FormsOfTheProtocolsExamples) {
    struct Case {
        const char* input;
        const char* canonical;
    } cases[] = {
        {"{}", "{}"},
        {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
        {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
        {R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile": {"display_name": "John Doe",
            "three_pids": [{"medium": "email", "address": "john.doe@example.org"}, {"medium": "msisdn",
            "address": "123456789"}]}}})",
         R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
        {R"({"a": "日本語"})", R"({"a":"日本語"})"},
        {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
        {R"({"a": "\u65E5"})", R"({"a":"日"})"},
        {R"({"a": null})", R"({"a":null})"},
        {R"({"a": "\u0000\u001f\"\\\n"})", R"({"a":"\u0000\u001f\"\\\n"})"},
        {R"({"é": 1, "z": 2, "Z": 3})", R"({"Z":3,"z":2,"é":1})"},
        {R"({"n": -9007199254740991, "m": 9007199254740991})",
         R"({"m":9007199254740991,"n":-9007199254740991})"},
    };
    for (const auto& c : cases) {
        auto out = canonical_json(json::parse(c.input));
        ASSERT_TRUE(out) << c.input;
        EXPECT_EQ(*out, c.canonical);
    }
}

TEST(CanonicalJson, RefusesWhatHasNoCanonicalForm) {
    // Integers are limited to 2^53 - 1 either way, so 9007199254740992 is one too large. The value
    // 1e3 is a whole number, but the parser stores it as floating point, and it is refused even
    // when nested.
    for (const char* bad : {R"({"a": 1.5})", R"({"a": [9007199254740992]})", R"({"a": -9007199254740992})",
                            R"([{"x": {"y": 1e3}}])"}) {
        EXPECT_FALSE(canonical_json(json::parse(bad))) << bad;
    }
    // Invalid UTF-8 is put in directly because json::parse would reject such text before
    // canonical_json saw it.
    EXPECT_FALSE(canonical_json(json{{"a", std::string("\xff\xfe")}}));
}

TEST(SignedJson, MatchesAnIndependentSignature) {
    const auto& v = vectors()["primitives"]["signing"];
    auto text = signable_text(v["object"]);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, v["signable"].get<std::string>());

    Key32 seed = key_from_hex(v["seed"]);
    auto signed_obj = sign_json(v["object"], "@alice:example.org", "ed25519:DEV", seed);
    ASSERT_TRUE(signed_obj);
    // Exact comparison works because Ed25519 gives the same signature for the same key and text.
    // Signing must also keep the other user's existing entry and the unsigned part.
    EXPECT_EQ((*signed_obj)["signatures"]["@alice:example.org"]["ed25519:DEV"], v["signature"]);
    EXPECT_EQ((*signed_obj)["signatures"]["@other:example.org"]["ed25519:X"], "kept");
    EXPECT_EQ((*signed_obj)["unsigned"], v["object"]["unsigned"]);

    auto pub = decode_public_key(v["public"].get<std::string>(), "key");
    ASSERT_TRUE(pub);
    EXPECT_TRUE(verify_json_signature(*signed_obj, "@alice:example.org", "ed25519:DEV", *pub));
}

TEST(SignedJson, SignatureBreaksWhenSignedPartsChange) {
    const auto& v = vectors()["primitives"]["signing"];
    Key32 seed = key_from_hex(v["seed"]);
    auto pub = decode_public_key(v["public"].get<std::string>(), "key");
    auto signed_obj = *sign_json(v["object"], "@alice:example.org", "ed25519:DEV", seed);

    json changed_unsigned = signed_obj;
    // The unsigned member is left out of the signed text, so servers may change it without
    // breaking the signature.
    changed_unsigned["unsigned"]["age"] = 99;
    EXPECT_TRUE(verify_json_signature(changed_unsigned, "@alice:example.org", "ed25519:DEV", *pub));

    json changed = signed_obj;
    changed["a"] = "日本";
    json added = signed_obj;
    added["c"] = 1;
    json wrong_user = signed_obj;
    // Altering a signed value and adding a new member both change the canonical text, so both must
    // fail.
    for (const auto& tampered : {changed, added}) {
        auto r = verify_json_signature(tampered, "@alice:example.org", "ed25519:DEV", *pub);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fault, Fault::bad_signature);
    }
    // The first two lookups find no signature under that user or key id. The third finds the entry
    // "kept", which decodes to 3 bytes instead of the 64 of an Ed25519 signature.
    EXPECT_FALSE(verify_json_signature(signed_obj, "@bob:example.org", "ed25519:DEV", *pub));
    EXPECT_FALSE(verify_json_signature(signed_obj, "@alice:example.org", "ed25519:OTHER", *pub));
    EXPECT_FALSE(verify_json_signature(signed_obj, "@other:example.org", "ed25519:X", *pub));
}

}  // namespace
}  // namespace drelt::matrix::secrets
