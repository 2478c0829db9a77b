// The helper-service request over real HTTPS against the test environment's stand-in service, which can
// be told how to answer next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "drelt/core/groups/group_service.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/testsupport/http.hpp"
#include "../support.hpp"

namespace drelt::core::group {
namespace {

namespace ts = drelt::testsupport;
using nlohmann::json;

// Collects 6 bits per character and emits a byte whenever at least 8 are waiting. For "TWE=", T
// and W (19, 22) give 1238 with 12 bits; shifting right by 4 gives 77, M, and 4 bits remain. E
// makes 10 bits and yields a, then "=" is not in the alphabet and ends the loop.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) break;
        value = (value << 6) | static_cast<unsigned>(at);
        // Both changes to bits happen inside the expressions: the condition adds 6 even when no
        // byte is ready, and the shift takes 8 off first. Old high bits in value do no harm, as
        // the mask drops them and unsigned overflow is defined.
        if ((bits += 6) >= 8) out += static_cast<char>((value >> (bits -= 8)) & 0xFF);
    }
    return out;
}

// This is form encoding, not plain URL escaping: a space becomes "+", "~" is escaped while "*" is
// not, and other characters go out as their UTF-8 bytes, so é is %C3%A9. A path that already has a
// "?" is continued with "&", and an empty query adds nothing.
TEST(GroupServiceAddress, FormEncodedQueryAfterThePathsOwn) {
    EXPECT_EQ(form_encode({{"q", "a b"}, {"room", "!:"}, {"x y", "*-._~é"}}),
              "q=a+b&room=%21%3A&x+y=*-._%7E%C3%A9");
    const std::string base = "https://svc:8795";
    EXPECT_EQ(service_address(base, "/group/face", {{"room", "!r:own"}}), base + "/group/face?room=%21r%3Aown");
    EXPECT_EQ(service_address(base, "/a?x=1", {{"y", "2"}}), base + "/a?x=1&y=2");
    EXPECT_EQ(service_address(base, "/a", {}), base + "/a");
    // Anything but a path could name another host or port.
    for (const char* bad : {"@evil.org/x", ".evil.org/x", ":9999/x", "", "/a b", "/a\nb"})
        EXPECT_EQ(service_address(base, bad, {}), std::nullopt) << bad;
}

class GroupService : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fake = std::getenv("DRELT_TEST_FAKE");
        const char* ca = std::getenv("DRELT_TEST_CA");
        // Skipping in SetUp also keeps the test body from running, so no test meets an empty
        // address.
        if (!fake || !ca) GTEST_SKIP() << "needs the test environment's fake service (tests/env/session)";
        fake_ = fake;
        ca_file_ = ca;
        base_.emplace("DRELT_SERVICE_URL", fake_);
        ca_.emplace("DRELT_CA_FILE", ca_file_);
        // The stand-in keeps scripts and what it saw per room: one room per test, so tests run side by side.
        room_ = "!" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(getpid()) + ":localhost";
        core_ = Core::create({});
        // The lambda captures nothing and takes both pointers by value: parameters are copied into
        // the coroutine's frame and live as long as it does, whereas captures would live in the
        // lambda object.
        auto put = [](std::shared_ptr<Core> c, std::shared_ptr<Client> client) -> boost::asio::awaitable<void> {
            co_await c->put_client(std::move(client));
        };
        // Without a client the core counts as signed out, and service_request returns "ещё не
        // вошли" before sending.
        test::run(put(core_, std::make_shared<test::MemoryClient>()));
    }

    // The stand-in answers the next request to the face path like this.
    void next_answer(json answer) {
        answer["path"] = "/group/face";
        answer["room"] = room_;
        auto r = ts::http(fake_ + "/_test/next", {.method = "POST", .body = answer.dump(), .ca_file = ca_file_});
        // In a helper a failed ASSERT leaves just the helper; the calling test goes on and would
        // then meet an unscripted answer.
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }
    // What the stand-in last received on the face path, with how many requests it has had there.
    json seen() {
        // The room holds "!" and ":" and has to be escaped; the path is written already escaped.
        // The check below is an EXPECT because ASSERT macros cannot be used in a function that
        // returns a value.
        auto r = ts::http(fake_ + "/_test/seen?path=%2Fgroup%2Fface&room=" + ts::url_escape(room_), {.ca_file = ca_file_});
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        return r.json();
    }
    Result<json, std::string> put_face() { return put_face({{"room", room_}}); }
    // The JSON argument stays empty and the picture goes in as raw bytes, which is what selects
    // image/jpeg over application/json.
    Result<json, std::string> put_face(QueryPairs query) {
        return test::run(service_request(*core_, "PUT", "/group/face", std::move(query), std::nullopt,
                                         std::string("\xFF\xD8\xFF\xE0 jpeg")));
    }
    // Keeps the helper service's lines, so whatever else the core writes to the journal does not
    // upset the counts.
    static std::vector<std::string> service_lines(std::size_t mark) {
        std::vector<std::string> out;
        for (const auto& line : test::journal_lines_since(mark))
            if (line.find("служба Дрелта") != std::string::npos) out.push_back(line);
        return out;
    }

    std::string fake_, ca_file_, room_;
    // Members are destroyed in reverse order, so the core goes first, while both variables are
    // still set.
    std::optional<test::ScopedEnv> base_, ca_;
    std::shared_ptr<Core> core_;
};

// Without an answer the user reads one sentence; the journal says why.
const std::string no_answer_line = "служба Дрелта /group/face: нет ответа: ";

// A success whose body is not JSON is a null value, not an error. A failure uses the service's own
// "error" if that is text inside an object; with 5, an array, HTML or nothing, the sentence names
// the status instead.
TEST_F(GroupService, AnswersBecomeJsonOrOneSentence) {
    struct Case {
        json answer;
        std::optional<json> value;  // none: an error
        std::string error;
        bool journalled;
    };
    const Case cases[] = {
        {{{"status", 204}}, json(nullptr), "", false},
        {{{"status", 200}, {"body", "ok"}, {"content_type", "text/plain"}}, json(nullptr), "", false},
        {{{"status", 200}, {"body", R"({"url":"https://x/f.jpg"})"}}, json{{"url", "https://x/f.jpg"}}, "", false},
        {{{"status", 200}, {"body", ""}}, json(nullptr), "", false},
        {{{"status", 403}, {"body", R"({"error":"нет"})"}}, std::nullopt, "нет", true},
        {{{"status", 500}, {"body", R"({"error":5})"}}, std::nullopt, "Служба Дрелта ответила 500.", true},
        {{{"status", 404}, {"body", "<html><body>no</body></html>"}, {"content_type", "text/html"}},
         std::nullopt,
         "Служба Дрелта ответила 404.",
         true},
        {{{"status", 401}, {"body", ""}}, std::nullopt, "Служба Дрелта ответила 401.", true},
        {{{"status", 502}, {"body", R"(["error"])"}}, std::nullopt, "Служба Дрелта ответила 502.", true},
        // The head said 200, then the connection dropped: no answer, not an empty one.
        {{{"status", 200}, {"body", R"({"url":)"}, {"cut", 40}}, std::nullopt, "Нет соединения с Дрелтой.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        next_answer(c.answer);
        const auto mark = test::journal_mark();
        auto got = put_face();
        if (c.value) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
        const auto lines = service_lines(mark);
        if (c.journalled) {
            ASSERT_EQ(lines.size(), 1u);
            // ends_with pins the status as the last thing on the line, so the service's own
            // message, such as "нет", does not get into the journal.
            EXPECT_TRUE(lines[0].ends_with("! служба Дрелта /group/face: ответ " +
                                           std::to_string(c.answer["status"].get<int>())))
                << lines[0];
        } else if (c.error == "Нет соединения с Дрелтой.") {
            // This case has journalled set to false because its line has another form: the cause
            // of the lost connection instead of a status.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("! " + no_answer_line), std::string::npos) << lines[0];
            EXPECT_FALSE(lines[0].ends_with(no_answer_line)) << "the cause follows: " << lines[0];
        } else {
            // The message after << is evaluated only if the check fails, and then there is a first
            // line to print.
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

TEST_F(GroupService, TheRequestCarriesTokenQueryAndBody) {
    ASSERT_TRUE(put_face({{"room", room_}, {"q", "a b"}, {"id", "!:"}}));
    json last = seen()["last"];
    EXPECT_EQ(last["method"], "PUT");
    // An empty key encodes to "=" and the value; substr(1) drops the "=", leaving the escaped
    // room. The pairs must arrive in the order given.
    EXPECT_EQ(last["url"], "/group/face?room=" + form_encode({{"", room_}}).substr(1) + "&q=a+b&id=%21%3A");
    EXPECT_EQ(last["authorization"], "Bearer syt_test_token");
    EXPECT_EQ(last["content_type"], "image/jpeg");
    EXPECT_EQ(base64_decode(last["body"]), std::string("\xFF\xD8\xFF\xE0 jpeg"));

    // The stand-in takes pictures only, and says so.
    auto refused =
        test::run(service_request(*core_, "PUT", "/group/face", {{"room", room_}}, json{{"b", "ж"}, {"a", 1}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "нужна картинка JPEG");
    last = seen()["last"];
    EXPECT_EQ(last["content_type"], "application/json");
    // nlohmann::json keeps object keys sorted, so "a" comes before "b" although it was given
    // second, and ж is sent as UTF-8, not as an escape.
    EXPECT_EQ(base64_decode(last["body"]), R"({"a":1,"b":"ж"})");

    EXPECT_TRUE(test::run(service_request(*core_, "DELETE", "/group/face", {{"room", room_}})));
    last = seen()["last"];
    EXPECT_EQ(last["method"], "DELETE");
    EXPECT_EQ(last["content_type"], nullptr);
    EXPECT_EQ(last["body"], "");
}

TEST_F(GroupService, NothingIsSentWithoutASessionOrToAnythingButAPath) {
    // The count is kept per room, so tests running alongside do not change it. An equal count at
    // the end proves that the refusals came from the client itself; the error texts alone would
    // not.
    const auto count = seen()["count"].get<int>();
    auto out = Core::create({});
    auto signed_out =
        test::run(service_request(*out, "PUT", "/group/face", {{"room", room_}}, std::nullopt, "jpeg"));
    EXPECT_EQ(signed_out.error(), "ещё не вошли");
    for (const char* path : {"group/face", "@127.0.0.1:1/group/face", ""}) {
        auto refused = test::run(service_request(*core_, "DELETE", path, {{"room", room_}}));
        EXPECT_EQ(refused.error(), "Неверный адрес службы Дрелта.") << path;
    }
    EXPECT_EQ(seen()["count"].get<int>(), count);
}

TEST_F(GroupService, AnUnreachableServiceIsNoConnection) {
    // The core already exists by now, so this works because the address is read for each request,
    // not once at creation. emplace destroys the previous setting before it makes the new one.
    base_.emplace("DRELT_SERVICE_URL", "https://127.0.0.1:1");
    const auto mark = test::journal_mark();
    auto got = put_face();
    EXPECT_EQ(got.error(), "Нет соединения с Дрелтой.");
    const auto lines = service_lines(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("! " + no_answer_line), std::string::npos) << lines[0];
    EXPECT_FALSE(lines[0].ends_with(no_answer_line)) << "the cause follows: " << lines[0];
}

}  // namespace
}  // namespace drelt::core::group
