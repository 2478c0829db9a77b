// Account sections, birth data, contact cards and the administrator switches over real HTTPS against the
// test environment's stand-in helper service, as accounts of the test homeserver (the service knows an
// account by its token). The stand-in keeps a revision per section, refuses a stale one with 409, and
// lets a test write as another device of the account.
#include <gtest/gtest.h>

#include <cstdlib>

#include "drelt/core/account/account_sections.hpp"
#include "drelt/core/account/admin.hpp"
#include "drelt/core/account/contacts.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../support.hpp"

namespace drelt::core {
namespace {

namespace ts = drelt::testsupport;
using nlohmann::json;

// One account at the stand-in: a core whose client carries the account's token.
struct Signed {
    ts::Account who;
    std::shared_ptr<Core> core;
};

// Fixture for the tests below: SetUp points the core at the fake service and signs one account in
// as me_. Scripted answers, writes of another device and the list of seen requests are all looked
// up by user id, so what a test arranges for me_ does not touch a second account such as a peer or
// an administrator.
class AccountService : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so with either variable
    // unset fake_ stays empty and me_.core stays null without anything using them.
    void SetUp() override {
        if (!std::getenv("DRELT_TEST_FAKE") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        fake_ = ts::fake_service();
        // The address and the certificate file are put into the environment before account()
        // creates the first core.
        base_.emplace("DRELT_SERVICE_URL", fake_);
        ca_.emplace("DRELT_CA_FILE", ts::test_ca());
        me_ = account("acct");
    }

    Signed account(const std::string& prefix) {
        Signed s{ts::register_user(prefix), Core::create({})};
        auto client = std::make_shared<test::MemoryClient>();
        // Set before put_client hands the client to the core, so no request of this core can go
        // out without it.
        client->token = s.who.access_token;
        test::run(s.core->put_client(client));
        return s;
    }

    // ASSERT_EQ returns from this function alone. A refused control call marks the test as failed,
    // but the caller runs on, so later mismatches in the same test may only follow from this one.
    void control(const std::string& path, json body) {
        auto r = ts::http(fake_ + path, {.method = "POST", .body = body.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }
    // The account's next request of that method and path is answered so.
    void next_answer(const std::string& method, const std::string& path, long status, const std::string& body,
                     std::optional<std::string> content_type = "application/json") {
        // An absent content type goes out as JSON null and not as an empty string, which keeps "no
        // type" apart from a type that was given.
        control("/_test/account/next",
                {{"user", me_.who.user_id},
                 {"method", method},
                 {"path", path},
                 {"status", status},
                 {"body", body},
                 {"content_type", content_type ? json(*content_type) : json(nullptr)}});
    }
    // Another device of the account writes the section: now, or right after the account's next read.
    void other_device(const std::string& section, json data, bool now,
                      std::optional<std::uint64_t> rev = {}) {
        // With now set to false the write is held back until the account has read. That lands it
        // between the read and the PUT of one write, which is how the tests below bring about a
        // conflict.
        json body = {
            {"user", me_.who.user_id}, {"section", section}, {"data", std::move(data)}, {"now", now}};
        // The revision is left out of the request unless the test fixes it. Given 12, the next PUT
        // must carry base 12, and the section stands at 13 afterwards.
        if (rev) body["rev"] = *rev;
        control("/_test/account/other", std::move(body));
    }
    // EXPECT and not ASSERT, because an ASSERT needs a function returning void. After a bad status
    // the body is still parsed, so the parse may report a second failure.
    json fake_get(const std::string& what, const ts::Account& who) {
        auto r = ts::http(fake_ + "/_test/account/" + what + "?user=" + ts::url_escape(who.user_id),
                          {.ca_file = ts::test_ca()});
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        return r.json();
    }
    // What the account sent, from the index on: "METHOD url body".
    std::vector<std::string> sent_since(std::size_t from, const ts::Account& who) {
        std::vector<std::string> out;
        const json seen = fake_get("seen", who);
        // The service returns the account's whole list, so the index has to come from sent_count()
        // before the action. With 3 requests seen before and 2 sent since, the loop takes items 3
        // and 4.
        for (std::size_t i = from; i < seen.size(); ++i) {
            std::string line = seen[i]["method"].get<std::string>() + " " + seen[i]["url"].get<std::string>();
            // A request without a body gets no trailing blank, so a read compares equal to
            // read_url as it stands.
            if (!seen[i]["body"].get<std::string>().empty()) line += " " + seen[i]["body"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> sent_since(std::size_t from) { return sent_since(from, me_.who); }
    // Counts the requests of me_ and nobody else. The lookup itself does not enter the list,
    // otherwise the "nothing sent" check further down could not hold.
    std::size_t sent_count() { return fake_get("seen", me_.who).size(); }
    json section_at_fake(const std::string& name) { return fake_get("state", me_.who)["sections"][name]; }

    // Cuts the first 20 characters off each journal line, so that texts can be compared exactly. A
    // line shorter than that would make substr throw. Take the mark before the action, or older
    // lines come along.
    static std::vector<std::string> said(std::size_t mark) {
        std::vector<std::string> out;
        for (const auto& l : test::journal_lines_since(mark)) out.push_back(l.substr(20));
        return out;
    }

    Result<json, std::string> part(const std::string& name) {
        return test::run(settings::account_part(*me_.core, name));
    }
    // Reads the object, changes one member and writes the whole object back; an empty field name
    // with null clears it instead. put() differs in that the caller's object replaces the section
    // and the read serves only to learn the revision.
    Result<json, std::string> birth(const std::string& field, json value) {
        return test::run(settings::set_birth(*me_.core, field, std::move(value)));
    }
    Status put(const std::string& section, json data) {
        return test::run(settings::account_section_put(*me_.core, section, std::move(data)));
    }

    std::string fake_;
    // Held in optionals so that they can be set in SetUp and replaced inside a test. Members are
    // destroyed in reverse order, so me_ with its core goes before these two.
    std::optional<test::ScopedEnv> base_, ca_;
    Signed me_;
};

// The read that birth() and put() make before they write. The tests compare it as exact text,
// query included.
const std::string read_url = "GET /account?since=0";

TEST_F(AccountService, AWriteSendsTheReadRevisionAsBaseByteForByte) {
    // Revision 12 is fixed here so that the base in the PUT can be told from a default of 0.
    other_device("birth", {{"time", "?"}, {"place", {{"name", "Казань"}, {"lat", 55.7887}}}}, true, 12);
    const auto from = sent_count();
    auto written = birth("date", "1990-02-03");
    ASSERT_TRUE(written) << written.error();
    // The JSON library keeps object keys sorted, hence date, place, time, and lat before name,
    // whatever order they were set in. As text is compared, the number must print as 55.7887 and
    // the Cyrillic must stay unescaped.
    const std::string data = R"({"date":"1990-02-03","place":{"lat":55.7887,"name":"Казань"},"time":"?"})";
    EXPECT_EQ(written->dump(), data) << "the whole object as written";
    EXPECT_EQ(sent_since(from),
              (std::vector<std::string>{read_url, "PUT /account/birth {\"base\":12,\"data\":" + data + "}"}));
    EXPECT_EQ(fake_get("seen", me_.who).back()["content_type"], "application/json");
    // An accepted write raises the revision by one: base 12 gives 13.
    EXPECT_EQ(section_at_fake("birth")["rev"], 13);
    EXPECT_EQ(part("birth")->dump(), data);

    // A whole replacement reads the revision first, then sends the caller's object unchanged.
    const auto again = sent_count();
    // The section has not been written yet, so its base is 0. In the initializer, {1, 2} becomes
    // an array, since its elements are not pairs that start with a string.
    ASSERT_TRUE(put("name", {{"name", "Анна"}, {"x", {1, 2}}}));
    EXPECT_EQ(sent_since(again),
              (std::vector<std::string>{read_url,
                                        R"(PUT /account/name {"base":0,"data":{"name":"Анна","x":[1,2]}})"}));
}

// A damaged answer to a read is not an error. A revision that is negative, fractional or a string
// counts as 0 while the data beside it is still used; data that is not an object, or a body that
// is not JSON, gives an empty object.
TEST_F(AccountService, OddRevisionsAndContentReadAsZeroAndEmpty) {
    struct Case {
        std::string body;
        std::optional<std::string> content_type;
    };
    const Case cases[] = {
        {R"({"sections":{"birth":{"data":{"date":"1990-02-03"},"rev":-1}}})", "application/json"},
        {R"({"sections":{"birth":{"data":{"date":"1990-02-03"},"rev":2.5}}})", "application/json"},
        {R"({"sections":{"birth":{"data":{"date":"1990-02-03"},"rev":"7"}}})", "application/json"},
        {R"({"sections":{"birth":{"data":[],"rev":0}}})", "application/json"},
        {"всё хорошо", "text/plain"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A scripted answer serves a single request, so it is queued here for part() and once more
        // below for the read inside put().
        next_answer("GET", "/account", 200, c.body, c.content_type);
        auto got = part("birth");
        ASSERT_TRUE(got) << got.error();
        // Picks the expected value from the text of the case: the first three rows carry an object
        // as data, the fourth an array, and the last two no data at all.
        if (c.body.find("data\":{") != std::string::npos)
            EXPECT_EQ(*got, json::parse(R"({"date":"1990-02-03"})"));
        else
            EXPECT_EQ(*got, json::object());
        // The write after such a read starts from revision 0.
        next_answer("GET", "/account", 200, c.body, c.content_type);
        // Taken after part(), so the list starts with the read that belongs to the write.
        const auto from = sent_count();
        ASSERT_TRUE(put("birth", json::object()));
        const auto sent = sent_since(from);
        // At least two, not exactly two. The first case leaves the section at revision 1, so from
        // the second case on base 0 is stale, is refused with 409, and a real read and a second
        // PUT follow. The first PUT is the one that shows the revision read from the odd answer.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[1], R"(PUT /account/birth {"base":0,"data":{}})");
    }
}

TEST_F(AccountService, ThreeConflictsInARowGiveUp) {
    // Each queued write lands after one read. The first read sees revision 0, the other device
    // makes it 1, and the PUT with base 0 is refused; the next two rounds go the same way with 1
    // and 2.
    for (int i = 0; i < 3; ++i) other_device("name", {{"name", "с телефона " + std::to_string(i)}}, false);
    const auto from = sent_count();
    const auto mark = test::journal_mark();
    auto refused = put("name", {{"name", "Анна"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Раздел всё время меняется на другом устройстве — попробуй ещё раз.");
    const auto sent = sent_since(from);
    // Three rounds of read and PUT, and no fourth read after the last refusal.
    ASSERT_EQ(sent.size(), 6u);
    for (std::size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(sent[i], read_url);
        // i runs over 0, 2, 4, so i / 2 gives the bases 0, 1, 2: the revision is read anew in each
        // round, while the caller's data stays the same.
        EXPECT_EQ(sent[i + 1],
                  R"(PUT /account/name {"base":)" + std::to_string(i / 2) + R"(,"data":{"name":"Анна"}})");
    }
    // One line for each refused PUT, the third included, and none that says the section was
    // written.
    EXPECT_EQ(said(mark),
              std::vector<std::string>(3, "раздел name: правка с другого устройства, пишу снова"));
    EXPECT_EQ(section_at_fake("name")["data"]["name"], "с телефона 2") << "the other device's write stands";
}

// The other device's write in between is kept: our change is made again on what it wrote.
TEST_F(AccountService, AConflictAppliesTheChangeToTheOtherDevicesWrite) {
    // The section starts at revision 5 with a date. The second write adds a time and lands right
    // after our first read, which makes it 6 before our PUT with base 5 arrives.
    other_device("birth", {{"date", "1980-01-01"}}, true, 5);
    other_device("birth", {{"date", "1980-01-01"}, {"time", "12:30"}}, false);
    const auto from = sent_count();
    const auto mark = test::journal_mark();
    auto written = birth("date", "1990-02-03");
    ASSERT_TRUE(written) << written.error();
    // The date is ours and the time is the other device's. Sending the first object again with a
    // newer base would have lost the time.
    EXPECT_EQ(*written, json::parse(R"({"date":"1990-02-03","time":"12:30"})"));
    EXPECT_EQ(sent_since(from),
              (std::vector<std::string>{
                  read_url,
                  R"(PUT /account/birth {"base":5,"data":{"date":"1990-02-03"}})",
                  read_url,
                  R"(PUT /account/birth {"base":6,"data":{"date":"1990-02-03","time":"12:30"}})",
              }));
    // The line about a written section comes once, after the PUT that was accepted and not after
    // the refused one.
    EXPECT_EQ(said(mark), (std::vector<std::string>{"раздел birth: правка с другого устройства, пишу снова",
                                                    "раздел birth записан"}));
    EXPECT_EQ(section_at_fake("birth")["data"], *written);
}

TEST_F(AccountService, ARefusedWriteNamesTheStatusOnly) {
    // Unlike 409, a 500 does not start another round. The body's own text "x" reaches neither the
    // user's sentence nor the journal.
    next_answer("PUT", "/account/birth", 500, R"({"error":"x"})");
    const auto mark = test::journal_mark();
    auto refused = birth("time", "?");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Не сохранилось: служба Дрелта ответила 500.");
    EXPECT_EQ(said(mark), (std::vector<std::string>{"! раздел birth: служба ответила 500"}));

    // A refused read inside a write is the read's failure, with the request's own line.
    next_answer("GET", "/account", 403, R"({"error":"нет доступа"})");
    const auto read_mark = test::journal_mark();
    // put() reads first, so it meets the 403 before there is a PUT. For a refused read the
    // service's own error text is handed to the user unchanged.
    EXPECT_EQ(put("name", {{"name", "А"}}).error(), "нет доступа");
    // The journal names the path without the query, so since=0 is missing here.
    EXPECT_EQ(said(read_mark), (std::vector<std::string>{"! служба Дрелта /account: ответ 403"}));
}

// The user reads one sentence; the journal has only each request's own line with the cause.
TEST_F(AccountService, NoServiceIsNoConnectionAndOnlyTheRequestsLine) {
    // Replacing the variable takes effect although the core already exists, so the address is
    // looked up when a request is made. The old guard is destroyed before the new one is built.
    base_.emplace("DRELT_SERVICE_URL", "https://127.0.0.1:1");
    const auto mark = test::journal_mark();
    EXPECT_EQ(part("name").error(), "Нет соединения с Дрелтой.");
    EXPECT_EQ(put("name", {{"name", "А"}}).error(), "Нет соединения с Дрелтой.");
    EXPECT_EQ(birth("city", "Казань").error(), "Нет соединения с Дрелтой.")
        << "the read fails before the field";
    EXPECT_EQ(test::run(settings::birth_cities(*me_.core, "Каз")).error(), "Нет соединения с Дрелтой.");
    std::vector<std::string> lines;
    // The cause after the separator is the network layer's wording and may vary, so it is cut off.
    // If the separator is missing, find gives npos, the whole line stays and the comparison below
    // fails.
    for (const auto& l : said(mark)) lines.push_back(l.substr(0, l.find(": нет ответа: ")));
    EXPECT_EQ(lines, (std::vector<std::string>{"! служба Дрелта /account", "! служба Дрелта /account",
                                               "! служба Дрелта /account", "! служба Дрелта /astro/cities"}));
}

TEST_F(AccountService, UnknownSectionsAndFieldsAskNothingOrWriteNothing) {
    const auto from = sent_count();
    // Names are matched exactly, upper and lower case included. An unknown name is refused before
    // a request is made.
    for (const char* name : {"archive", "Name", ""})
        EXPECT_EQ(part(name).error(), "такого раздела не прошу") << name;
    EXPECT_EQ(put("archive", json::object()).error(), "такого раздела не прошу");
    // A known section whose data is not an object is refused with the same sentence, also before
    // the read.
    EXPECT_EQ(put("birth", json::array()).error(), "такого раздела не прошу");
    EXPECT_EQ(put("birth", "1990").error(), "такого раздела не прошу");
    EXPECT_EQ(sent_count(), from) << "nothing sent";

    // Field names are checked later than section names: the read has already gone out when the
    // field is refused, so one request is expected here and none above.
    for (const char* field : {"Date", "city"}) {
        const auto before = sent_count();
        EXPECT_EQ(birth(field, "x").error(), "неизвестное поле") << field;
        EXPECT_EQ(sent_since(before), std::vector<std::string>{read_url}) << "read, then nothing written";
    }
}

TEST_F(AccountService, BirthMembersAndClearing) {
    ASSERT_TRUE(birth("date", "1990-02-03"));
    ASSERT_TRUE(birth("place", {{"name", "Минск"}, {"where", "Беларусь"}, {"tz", "Europe/Minsk"}}));
    // This place has no member in common with the first that keeps its value, and an empty "where"
    // is stored as given and not dropped.
    auto place = birth(
        "place",
        {{"name", "Казань"}, {"where", ""}, {"lat", 55.7887}, {"lon", 49.1221}, {"tz", "Europe/Moscow"}});
    ASSERT_TRUE(place);
    EXPECT_EQ((*place)["place"],
              json::parse(R"({"name":"Казань","where":"","lat":55.7887,"lon":49.1221,"tz":"Europe/Moscow"})"))
        << "replaced whole";
    // "?" is stored as an ordinary value of time; the other members stay as they were.
    auto unknown_time = birth("time", "?");
    EXPECT_EQ(
        *unknown_time,
        json::parse(
            R"({"date":"1990-02-03","time":"?","place":{"name":"Казань","where":"","lat":55.7887,"lon":49.1221,"tz":"Europe/Moscow"}})"));
    // Null clears the section only together with an empty field name. With a named field it is a
    // value like others and the member stays in the object.
    auto nulled = birth("time", nullptr);
    EXPECT_TRUE(nulled->contains("time") && (*nulled)["time"].is_null()) << "a null member is kept as null";

    const auto from = sent_count();
    auto cleared = birth("", nullptr);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, json::object());
    const auto sent = sent_since(from);
    // Clearing does not need the old object, so it goes straight to a whole replacement: one read
    // for the revision, then the PUT.
    ASSERT_EQ(sent.size(), 2u) << "no read of its own: only the write's";
    EXPECT_EQ(sent[0], read_url);
    // The last 10 characters are exactly "data":{}} with its quotes. The base before them depends
    // on the five writes made earlier in this test, so it is not compared.
    EXPECT_EQ(sent[1].substr(sent[1].size() - 10), R"("data":{}})");
    EXPECT_EQ(*part("birth"), json::object());
}

TEST_F(AccountService, BirthPlacesAreSearchedTrimmed) {
    const auto from = sent_count();
    const auto mark = test::journal_mark();
    // A plain space in front and a no-break space behind are both removed. Had the second stayed,
    // the query would end in %C2%A0 after the twelve encoded bytes of the six letters.
    auto rows = test::run(settings::birth_cities(*me_.core, " Казань\u00A0"));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(sent_since(from),
              std::vector<std::string>{"GET /astro/cities?q=%D0%9A%D0%B0%D0%B7%D0%B0%D0%BD%D1%8C"});
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(
        (*rows)[0],
        json::parse(
            R"({"name":"Казань","country":"Россия","lat":55.7887,"lon":49.1221,"tz":"Europe/Moscow"})"));
    EXPECT_EQ(said(mark), std::vector<std::string>{"места рождения: найдено 1"});

    // A lower-case beginning of the name is enough to match. The row without tz is passed on
    // without the member being filled in.
    auto two = test::run(settings::birth_cities(*me_.core, "каз"));
    ASSERT_EQ(two->size(), 2u) << "in the service's order, a row without tz too";
    EXPECT_FALSE((*two)[1].contains("tz"));

    // An object in place of the list, a missing list and a body that is not JSON all count as a
    // successful search with no results, and the journal says 0.
    for (const char* answer : {R"({"cities":{"name":"Казань"}})", R"({"found":[]})", "не json"}) {
        next_answer("GET", "/astro/cities", 200, answer);
        const auto none_mark = test::journal_mark();
        auto none = test::run(settings::birth_cities(*me_.core, "Казань"));
        ASSERT_TRUE(none) << answer;
        EXPECT_EQ(*none, json::array()) << answer;
        EXPECT_EQ(said(none_mark), std::vector<std::string>{"места рождения: найдено 0"});
    }
}

TEST_F(AccountService, ContactCardsTravelAsTheyAre) {
    // A second account with a core of its own, so that contact_of is answered from the peer's side
    // and not from the owner's.
    auto peer = account("acctpeer");
    const auto from = sent_count();
    const auto mark = test::journal_mark();
    auto saved = test::run(settings::contact_save(*me_.core, "+7 900 000-00-00", "", ""));
    ASSERT_TRUE(saved) << saved.error();
    // A single PUT without a read before it: cards carry no revision, unlike the sections.
    EXPECT_EQ(sent_since(from),
              std::vector<std::string>{R"(PUT /contact/me {"about":"","phone":"+7 900 000-00-00","tg":""})"});
    // "find" was not in the request, so the result is the service's answer and not an echo of what
    // was sent.
    EXPECT_EQ(*saved, json::parse(R"({"phone":"+7 900 000-00-00","about":"","tg":"","find":"all"})"));
    EXPECT_EQ(said(mark), std::vector<std::string>{"телефон, Telegram и «о себе» сохранены"});
    EXPECT_EQ(*test::run(settings::contact_me(*me_.core)), *saved);

    // What the peer sees: nothing at first, then the phone alone once it is allowed.
    EXPECT_EQ(*test::run(settings::contact_of(*peer.core, me_.who.user_id)), json::object());
    // Counts the owner's requests, so the peer's contact_of calls made in between do not appear in
    // the three lines expected below.
    const auto show_from = sent_count();
    const auto show_mark = test::journal_mark();
    auto shown =
        test::run(settings::contact_show(*me_.core, peer.who.user_id, std::vector<std::string>{"phone"}));
    EXPECT_EQ(*shown, std::vector<std::string>{"phone"});
    EXPECT_EQ(said(show_mark), std::vector<std::string>{"что видит собеседник: полей 1"});
    EXPECT_EQ(*test::run(settings::contact_of(*peer.core, me_.who.user_id)),
              json::parse(R"({"phone":"+7 900 000-00-00"})"));
    // No list at all asks for the present choice with a GET. An empty list, as in the next call,
    // is a POST that hides everything; mixing up the two would change what the peer sees.
    EXPECT_EQ(*test::run(settings::contact_show(*me_.core, peer.who.user_id, std::nullopt)),
              std::vector<std::string>{"phone"});
    auto hidden = test::run(settings::contact_show(*me_.core, peer.who.user_id, std::vector<std::string>{}));
    EXPECT_TRUE(hidden->empty());
    EXPECT_EQ(sent_since(show_from),
              (std::vector<std::string>{
                  R"(POST /contact/show {"fields":["phone"],"user":")" + peer.who.user_id + R"("})",
                  "GET /contact/show?user=" + ts::url_escape(peer.who.user_id),
                  R"(POST /contact/show {"fields":[],"user":")" + peer.who.user_id + R"("})",
              }));

    // The 7 is not a string and is skipped, while the strings around it keep their order.
    next_answer("GET", "/contact/show", 200, R"({"fields":["phone",7,"tg"]})");
    EXPECT_EQ(*test::run(settings::contact_show(*me_.core, peer.who.user_id, std::nullopt)),
              (std::vector<std::string>{"phone", "tg"}));
    next_answer("GET", "/contact/show", 200, R"({"visible":["phone"]})");
    EXPECT_TRUE(test::run(settings::contact_show(*me_.core, peer.who.user_id, std::nullopt))->empty());
    next_answer("GET", "/contact/of", 200, "", std::nullopt);
    // An empty body reads as JSON null, which differs from the empty object the peer got above
    // when nothing was shown.
    EXPECT_EQ(*test::run(settings::contact_of(*me_.core, peer.who.user_id)), nullptr);
}

TEST_F(AccountService, AFailedCardRequestSaysWhyAndWritesNoLineOfItsOwn) {
    next_answer("PUT", "/contact/me", 400, R"({"error":"Телефон не похож на телефон."})");
    const auto mark = test::journal_mark();
    // The service's sentence goes to the user as it is. The journal has the path and the status
    // but neither that sentence nor the phone number.
    EXPECT_EQ(test::run(settings::contact_save(*me_.core, "x", "", "")).error(),
              "Телефон не похож на телефон.");
    EXPECT_EQ(said(mark), std::vector<std::string>{"! служба Дрелта /contact/me: ответ 400"});
}

TEST_F(AccountService, TheAdministratorSwitches) {
    // The service lets this account use the /admin requests; the next test shows the same list
    // refused to me_.
    auto admin = account("owneracct");
    ASSERT_TRUE(test::run(settings::contact_me(*me_.core)));  // the service knows an account once it asked
    const auto mark = test::journal_mark();
    auto users = test::run(settings::drelt_users(*admin.core));
    ASSERT_TRUE(users) << users.error();
    // Stays null unless a row matches, so the is_object check fails with a clear message before
    // the members are looked at.
    json mine;
    for (const auto& row : *users)
        if (row["user"] == me_.who.user_id) mine = row;
    ASSERT_TRUE(mine.is_object()) << "an account that used the service is listed";
    EXPECT_EQ(mine["ai"], false);
    EXPECT_EQ(mine["features"], json::array());

    EXPECT_EQ(*test::run(settings::drelt_ai(*admin.core, me_.who.user_id, true)), true);
    EXPECT_EQ(*test::run(settings::drelt_feature(*admin.core, me_.who.user_id, "astro", true)),
              json::array({"astro"}));
    // Asked directly with the account's token and not through a core, so the effect is seen
    // independently of the code under test and adds no journal line.
    auto me = ts::http(fake_ + "/me", {.token = me_.who.access_token, .ca_file = ts::test_ca()}).json();
    EXPECT_EQ(me["features"], json::array({"astro"})) << "the switch reaches the account's own record";
    EXPECT_TRUE(me.contains("brain"));
    EXPECT_EQ(*test::run(settings::drelt_feature(*admin.core, me_.who.user_id, "astro", false)),
              json::array());

    const auto lines = said(mark);
    // One line for the list and one for each of the three switches.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("пользователи Дрелта: ") && lines[0].ends_with(" в списке")) << lines[0];
    EXPECT_EQ(lines[1], "пользователи Дрелта: нейросеть включена");
    EXPECT_EQ(lines[2], "пользователи Дрелта: функция astro включена");
    EXPECT_EQ(lines[3], "пользователи Дрелта: функция astro выключена");
    // The full lines are searched, prefix included. The localpart is a piece of the user id, so
    // its absence rules out the whole id too.
    for (const auto& l : test::journal_lines_since(mark))
        EXPECT_EQ(l.find(me_.who.localpart), std::string::npos) << "no user id: " << l;
}

TEST_F(AccountService, OddAdministratorAnswersAndARefusal) {
    const auto refused_mark = test::journal_mark();
    EXPECT_EQ(test::run(settings::drelt_users(*me_.core)).error(), "Это может только администратор Дрелта.");
    EXPECT_EQ(said(refused_mark), std::vector<std::string>{"! служба Дрелта /admin/users: ответ 403"});

    // The scripted answer stands in for the 403 that me_ would otherwise get, so the odd shapes
    // can be tried without an administrator account.
    next_answer("GET", "/admin/users", 200, R"({"users":null})");
    const auto mark = test::journal_mark();
    EXPECT_EQ(*test::run(settings::drelt_users(*me_.core)), json::array());
    EXPECT_EQ(said(mark), std::vector<std::string>{"пользователи Дрелта: 0 в списке"});
    next_answer("POST", "/admin/ai", 200, "{}");
    // Neither this answer nor the next holds a boolean, and in both cases the result equals the
    // value that was asked for.
    EXPECT_EQ(*test::run(settings::drelt_ai(*me_.core, "@x:localhost", false)), false);
    next_answer("POST", "/admin/ai", 200, R"({"ai":"yes"})");
    EXPECT_EQ(*test::run(settings::drelt_ai(*me_.core, "@x:localhost", true)), true);
    next_answer("POST", "/admin/feature", 200, "{}");
    EXPECT_EQ(*test::run(settings::drelt_feature(*me_.core, "@x:localhost", "astro", true)), json::array());
    // The list is passed on with its number, whereas contact_show above drops whatever is not a
    // string. A missing list becomes an empty array.
    next_answer("POST", "/admin/feature", 200, R"({"features":["astro",1]})");
    EXPECT_EQ(*test::run(settings::drelt_feature(*me_.core, "@x:localhost", "astro", true)),
              json::parse(R"(["astro",1])"))
        << "as it came";
}

}  // namespace
}  // namespace drelt::core
