// Reading error answers: the kind, the Matrix fields, and what describe() may show.
#include "drelt/matrix/error.hpp"

#include <gtest/gtest.h>

using namespace drelt::matrix;

// Checks how error_from_answer turns a status, a body and an optional retry header into an Error,
// and how that Error then classifies and describes itself. Each AnswerCase holds one set of inputs
// with the fields expected from it; ReadsKindAndFields runs once per row, and the row's name
// becomes the test's suffix. The plain tests further down cover what a row has no column for: the
// parsed body, the cutting of long text, errors made without an answer, describe() and
// not_found().
struct AnswerCase {
    const char* name;
    long status;
    const char* body;
    const char* retry_after_header;
    ErrorKind kind;
    const char* errcode;
    const char* message;
    bool soft_logout;
    std::optional<int64_t> retry_after_ms;
};

class ErrorFromAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ErrorFromAnswer, ReadsKindAndFields) {
    const auto& c = GetParam();
    // A null header pointer has to become nullopt here, because building a string_view from a null
    // char pointer is undefined.
    auto e = error_from_answer(
        c.status, c.body,
        c.retry_after_header ? std::optional<std::string_view>(c.retry_after_header) : std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.errcode, c.errcode);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.soft_logout, c.soft_logout);
    EXPECT_EQ(e.retry_after_ms, c.retry_after_ms);
}

// The body's wait beats the header's: 1500 ms stands although the header says 9. The header counts
// seconds, so "2" gives 2000 ms. A wait of 15.5 or -5 is dropped, not rounded or clamped, and a
// header of "x" gives none. Only a JSON boolean sets soft_logout. Without a textual errcode the
// kind is Http, yet an "error" text still becomes the message, as "odd" shows. Row names must be
// unique and made of letters, digits and underscores, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorFromAnswer,
    ::testing::Values(
        AnswerCase{"forbidden", 403, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})", nullptr,
                   ErrorKind::Matrix, "M_FORBIDDEN", "Invalid password", false, std::nullopt},
        AnswerCase{"soft_logout", 401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"x","soft_logout":true})",
                   nullptr, ErrorKind::Matrix, "M_UNKNOWN_TOKEN", "x", true, std::nullopt},
        AnswerCase{"hard_logout", 401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"x","soft_logout":false})",
                   nullptr, ErrorKind::Matrix, "M_UNKNOWN_TOKEN", "x", false, std::nullopt},
        AnswerCase{"limit_body", 429,
                   R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow","retry_after_ms":1500})", "9",
                   ErrorKind::Matrix, "M_LIMIT_EXCEEDED", "slow", false, 1500},
        AnswerCase{"limit_header_only", 429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow"})", "2",
                   ErrorKind::Matrix, "M_LIMIT_EXCEEDED", "slow", false, 2000},
        AnswerCase{"limit_float_ignored", 429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":15.5})",
                   nullptr, ErrorKind::Matrix, "M_LIMIT_EXCEEDED", "", false, std::nullopt},
        AnswerCase{"limit_negative_ignored", 429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":-5})",
                   "x", ErrorKind::Matrix, "M_LIMIT_EXCEEDED", "", false, std::nullopt},
        AnswerCase{"soft_logout_not_bool", 401, R"({"errcode":"M_UNKNOWN_TOKEN","soft_logout":"true"})",
                   nullptr, ErrorKind::Matrix, "M_UNKNOWN_TOKEN", "", false, std::nullopt},
        AnswerCase{"html_page", 502, "<html>Bad gateway</html>", nullptr, ErrorKind::Http, "",
                   "<html>Bad gateway</html>", false, std::nullopt},
        AnswerCase{"json_without_errcode", 401, R"({"flows":[],"session":"s"})", nullptr, ErrorKind::Http, "",
                   "", false, std::nullopt},
        AnswerCase{"errcode_not_text", 400, R"({"errcode":5,"error":"odd"})", nullptr, ErrorKind::Http, "",
                   "odd", false, std::nullopt},
        AnswerCase{"empty", 500, "", nullptr, ErrorKind::Http, "", "", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Error, UiaBodyIsKept) {
    // This answer has no errcode, so its session can be had only from the parsed body.
    auto e = error_from_answer(401, R"({"flows":[{"stages":["m.login.password"]}],"session":"abc"})");
    ASSERT_TRUE(e.body.is_object());
    EXPECT_EQ(e.body["session"], "abc");
}

TEST(Error, LongNonJsonBodyIsCutAndFlattened) {
    std::string body(1000, 'a');
    // The break sits near the front, so cutting the tail alone would not remove it; it has to be
    // replaced.
    body[3] = '\n';
    auto e = error_from_answer(500, body);
    EXPECT_LT(e.message.size(), 220u);
    EXPECT_EQ(e.message.find('\n'), std::string::npos);
}

TEST(Error, MatchingByKindAndCode) {
    auto limit = error_from_answer(429, R"({"errcode":"M_LIMIT_EXCEEDED"})");
    EXPECT_TRUE(limit.is("M_LIMIT_EXCEEDED"));
    EXPECT_FALSE(limit.is("M_FORBIDDEN"));
    EXPECT_EQ(limit.matrix_code(), "M_LIMIT_EXCEEDED");
    EXPECT_FALSE(limit.is_transport());

    auto refused = Error::transport(ErrorKind::Transport, "Failed to connect to 127.0.0.1 port 1");
    EXPECT_TRUE(refused.is_transport());
    EXPECT_EQ(refused.matrix_code(), "");
    EXPECT_TRUE(Error::transport(ErrorKind::Tls, "x").is_transport());
    EXPECT_TRUE(Error::transport(ErrorKind::Timeout, "x").is_transport());
    // The same factory made this one, so is_transport() goes by the kind and not by how the Error
    // came about.
    EXPECT_FALSE(Error::transport(ErrorKind::Cancelled, "x").is_transport());
}

TEST(Error, DescriptionsAreReadable) {
    auto forbidden = error_from_answer(403, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})");
    EXPECT_EQ(forbidden.describe(), "M_FORBIDDEN (HTTP 403): Invalid password");
    auto limit =
        error_from_answer(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many","retry_after_ms":800})");
    // The wait is added only when there is one; the 403 above ends after its message.
    EXPECT_EQ(limit.describe(), "M_LIMIT_EXCEEDED (HTTP 429): Too many, retry after 800 ms");
    auto refused = Error::transport(ErrorKind::Transport, "Failed to connect to 127.0.0.1 port 1");
    // Callers tell "no connection" apart by the word the description carries.
    EXPECT_NE(refused.describe().find("connect"), std::string::npos);
    // With neither a code nor a message, the status alone has to make a readable sentence.
    EXPECT_EQ(error_from_answer(502, "").describe(), "server answered HTTP 502");
}

TEST(Error, NotFoundCoversSynapsesProfileAnswerButNotMissingEndpoints) {
    EXPECT_TRUE(error_from_answer(404, R"({"errcode":"M_NOT_FOUND","error":"x"})").not_found());
    // The delimiter j is needed because the text contains a parenthesis followed by a quote, which
    // would end a plain raw string.
    EXPECT_TRUE(
        error_from_answer(404, R"j({"errcode":"M_UNKNOWN","error":"No row found (profiles)"})j").not_found());
    // Status 404 is not enough by itself, and neither is M_UNKNOWN, which counts above with 404
    // but not below with 403.
    EXPECT_FALSE(error_from_answer(404, R"({"errcode":"M_UNRECOGNIZED","error":"x"})").not_found());
    EXPECT_FALSE(error_from_answer(403, R"({"errcode":"M_UNKNOWN","error":"x"})").not_found());
    EXPECT_FALSE(error_from_answer(404, "<html>").not_found());
}
