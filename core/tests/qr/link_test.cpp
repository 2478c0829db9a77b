// The QR sign-in's meetings against the fake helper service over real HTTPS, each test in a scope of its
// own. The pause between polls is a step the test lets pass, and the deadlines run on a clock the test
// moves, so a case of minutes runs at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "drelt/core/session/link.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "../support.hpp"

namespace drelt::core::link {
namespace {

namespace asio = boost::asio;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// The pauses the poll task asked for; each waits until the test lets it pass.
struct Steps {
    std::mutex m;
    // The lengths in the order asked. A pause's number is its position counted from 1, and entries
    // are not removed, so the size is also the number of pauses begun.
    std::vector<std::chrono::milliseconds> asked;
    // Pauses with a number up to this one may pass.
    std::size_t allowed = 0;

    std::size_t entered() {
        std::lock_guard lk(m);
        return asked.size();
    }
    // Zero stands for no pause asked yet.
    std::chrono::milliseconds last() {
        std::lock_guard lk(m);
        return asked.empty() ? std::chrono::milliseconds(0) : asked.back();
    }
    // Takes an absolute number, not an increment. The maximum keeps a smaller later call from
    // taking a permission back, and a huge number lets future pauses through as well.
    void allow(std::size_t n) {
        std::lock_guard lk(m);
        allowed = std::max(allowed, n);
    }
};

// Takes the next pause number, then looks every 2 ms whether it is allowed. The lock is held in
// short blocks that close before each co_await, because a coroutine must not keep a mutex while
// suspended: it may resume on another thread. `steps` must outlive the coroutine.
asio::awaitable<void> wait_step(Steps* steps, std::chrono::milliseconds length) {
    std::size_t me = 0;
    {
        std::lock_guard lk(steps->m);
        steps->asked.push_back(length);
        // Read after the push, so the first pause is number 1 and waits while `allowed` is 0.
        me = steps->asked.size();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lk(steps->m);
            if (steps->allowed >= me) co_return;
        }
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Measures the limit on the real clock, not on the one the test moves. The condition is tried once
// more after the deadline, so a change during the last sleep still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// Ends in "_", which the URL-safe alphabet has and the standard Base64 one lacks, so an id check
// with the wrong alphabet would refuse it.
std::string url_safe_id(char fill = 'A') {
    return std::string(id_bytes - 1, fill) + "_";
}

// The QR text's key, back to bytes.
std::vector<std::uint8_t> key_of(const std::string& qr) {
    // The name after the last colon holds no colon itself, so the key is the 43 characters before
    // it. A 32-byte key takes 44 characters in Base64 with one "=" at the end; the code leaves
    // that out, so it is put back after the alphabet is changed to the standard one. Text that
    // does not decode gives an empty vector.
    const auto end = qr.rfind(':');
    std::string b64 = qr.substr(end - 43, 43);
    for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    auto bytes = vaultdata::base64_decode(b64 + "=");
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

std::string meeting_of(const std::string& qr) {
    return qr.substr(qr_prefix.size(), id_bytes);
}

// The phone's answer {pub, ct} sealed for the code, as the phone writes it.
json sealed_answer(const std::string& qr, const std::string& plain, const vaultdata::KeyPair& phone,
                   std::optional<std::string> id = {}) {
    // The meeting's id is bound into the sealed box as associated data. Passing another `id` makes
    // a box that is well formed but does not open for this code.
    const std::string aad = std::string(label) + ":" + id.value_or(meeting_of(qr));
    const std::array<std::uint8_t, 12> nonce{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    auto ct = vaultdata::seal_box(phone, key_of(qr), nonce, vaultdata::view(plain), vaultdata::view(label),
                                  vaultdata::view(aad));
    return {{"pub", vaultdata::base64_encode(phone.public_key)}, {"ct", ct ? vaultdata::base64_encode(*ct) : ""}};
}

// The command's answer, or its error text as a JSON string.
asio::awaitable<json> answer_of(std::shared_ptr<Core> core, bool again) {
    auto got = co_await link::start(std::move(core), again);
    // The two outcomes differ by type, an object for an answer and a string for an error, and
    // start() below relies on that.
    co_return got ? *got : json(got.error());
}

// Runs the core's coroutines on a thread of its own while the test body drives them from outside:
// it moves the clock, lets pauses pass and scripts the service's answers. A running task holds a
// shared pointer to the core, so the reference count tells whether one is still alive. A test must
// therefore not keep a copy of `core_` itself.
class LinkFake : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp skips the test body, but TearDown still runs, then with no core and no
        // thread.
        if (!std::getenv("DRELT_TEST_FAKE")) GTEST_SKIP() << "needs the fake services (tests/env/session)";
        scope_ = ts::unique_name("link");
        fake_ = ts::fake_service();
        // The scope is part of the service's base address, and the control requests name the same
        // one, so tests do not see each other's meetings.
        service_.emplace("DRELT_SERVICE_URL", fake_ + "/t/" + scope_);
        ca_.emplace("DRELT_CA_FILE", ts::test_ca());
        data_.emplace("XDG_DATA_HOME", dir_.path().string());
        core_ = Core::create({});
        core_->set_no_session();
        // The clock and the pause are replaced before the thread starts, so no task can read them
        // while they change.
        auto& t = core_->link().timing;
        t.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load())); };
        t.pause = [s = &steps_](std::chrono::milliseconds d) { return wait_step(s, d); };
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (!core_) return;
        // The order matters. Closing the meeting makes the tasks want to end, allowing all pauses
        // lets them wake and notice it, and the wait gives them time to drop the core. Only then
        // is the loop stopped and joined; a thread destroyed unjoined would end the whole program.
        link::stop(*core_);
        steps_.allow(1'000'000);
        eventually([&] { return core_.use_count() == 1; }, 15s);
        work_.reset();
        io_.stop();
        thread_.join();
        for (auto& t : more_) t.join();
    }

    // Moves only the time the core reads. A task notices a passed deadline on its next pass, so a
    // step() has to follow.
    void advance(std::chrono::seconds s) { clock_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(s).count(); }

    // Adds the test's scope to the body, so a scripted answer or a release reaches only this
    // test's meetings.
    void control(const std::string& path, json body) {
        body["scope"] = scope_;
        auto r = ts::http(fake_ + path, {.method = "POST", .body = body.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }
    // Scripts one answer for "start" (a new meeting) or "poll"; the requests after it get the
    // service's normal answers again.
    void next(const std::string& route, json answer) {
        answer["route"] = route;
        control("/_test/link/next", std::move(answer));
    }
    std::vector<std::string> seen() {
        auto r = ts::http(fake_ + "/_test/link/seen?scope=" + scope_, {.ca_file = ts::test_ca()});
        return r.json().get<std::vector<std::string>>();
    }
    // Counts exact matches. Requests about an existing meeting carry its id in the path and are
    // not counted.
    std::size_t meetings_asked() {
        const auto all = seen();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "POST /link"));
    }
    // The phone hands its answer to the service.
    void hand_over(const std::string& qr, const json& answer) {
        auto r = ts::http(fake_ + "/link/" + meeting_of(qr),
                          {.method = "POST", .body = answer.dump(), .ca_file = ts::test_ca()});
        ASSERT_EQ(r.status, 200) << r.body << r.error;
    }

    // The command's answer, once its poll task waits in its first pause.
    json start(bool again) {
        // Counted before the command runs, because the poll task may enter its pause before the
        // answer is fetched. The call blocks on the loop's work, so it must not be made from a
        // thread that runs `io_`.
        const std::size_t before = steps_.entered();
        const json got = asio::co_spawn(io_, answer_of(core_, again), asio::use_future).get();
        // An error text means no poll task was started, so there is no pause to wait for.
        if (got.is_string()) return got;
        EXPECT_TRUE(eventually([&] { return steps_.entered() > before; }));
        return got;
    }
    // Lets every waiting pause pass and waits until the live poll task pauses again or every task ended;
    // false when they ended.
    bool step() {
        // Only the pauses already begun are allowed. The task makes one pass and is held again at
        // pause n + 1, which gives the tests one poll or one renewal per step.
        const std::size_t n = steps_.entered();
        steps_.allow(n);
        eventually([&] { return steps_.entered() > n || ended(); });
        return steps_.entered() > n;
    }
    // One reference left is the fixture's own, so neither a command nor a poll task is running.
    bool ended() { return core_.use_count() == 1; }
    bool wait_ended() { return eventually([&] { return ended(); }); }
    json view() { return link::view(*core_); }

    test::TempDir dir_;
    std::optional<test::ScopedEnv> service_, ca_, data_;
    std::string scope_, fake_;
    // Atomic, because the loop's threads read it while the test moves it.
    std::atomic<std::int64_t> clock_ms_{3'600'000};
    // Declared before `io_`, so it is destroyed after it: a coroutine still suspended in the loop
    // does not outlast the steps it points to.
    Steps steps_;
    std::shared_ptr<Core> core_;
    asio::io_context io_;
    // Keeps run() from returning while no coroutine is pending, as between two starts. It is built
    // from `io_` and so has to be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::vector<std::thread> more_;
};

bool journal_has(std::size_t mark, const std::string& text) {
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(LinkText, TheNameTheCodeCarriesAndTheViewsKeys) {
    // ASCII letters, digits, "-", "_" and "." stay and the rest is dropped, the colon included, as
    // it separates the parts of the code. A name with nothing left becomes "computer", and a long
    // one is cut to 32 characters.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Desk top:1", "Desktop1"},
        {"Рабочий", "computer"},
        {"", "computer"},
        {std::string(40, 'a'), std::string(32, 'a')},
        {"Ноут-Vasya_1.local", "-Vasya_1.local"},
    };
    for (const auto& [name, carried] : names) EXPECT_EQ(qr_name(name), carried) << name;

    auto pair = vaultdata::key_pair();
    ASSERT_TRUE(pair);
    const std::string id = url_safe_id();
    const std::string text = qr_text(id, *pair, "computer");
    // The parts before the name take 80 characters: a prefix of 13, an id of 22, a key of 43 and
    // two colons. With the 8 of "computer" that is 88, with a name of 32 it is 112.
    EXPECT_EQ(text.size(), 88u);
    EXPECT_EQ(qr_text(id, *pair, std::string(32, 'x')).size(), 112u);
    EXPECT_EQ(key_of(text), std::vector<std::uint8_t>(pair->public_key.begin(), pair->public_key.end()));

    auto core = Core::create({});
    EXPECT_EQ(link::view(*core).dump(), R"({"left":0,"note":null,"state":"","text":null})");
}

// Outside the login phase nothing is asked of the service.
TEST_F(LinkFake, StartOutsideTheLoginPhaseIsRefused) {
    for (const auto& phase : {"starting", "syncing", "need_key", "ready"}) {
        core_->update_state([&](CoreSnapshot& s) { s.phase = phase; });
        // The refusal comes as a plain error text, and the view stays as if nothing had been
        // started.
        EXPECT_EQ(start(false), json(signed_in_already)) << phase;
        EXPECT_EQ(view()["state"], "") << phase;
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(LinkFake, AMeetingIdThatIsNot22UrlSafeCharactersIsAnError) {
    // Two wrong lengths, two ids of 22 characters with one outside the URL-safe alphabet, a number
    // and null. The number 22 shows that the type is checked too.
    const std::vector<json> ids = {std::string(21, 'a'), std::string(23, 'a'), std::string(21, 'a') + "/",
                                   std::string(21, 'a') + "=", 22, nullptr};
    for (const auto& id : ids) {
        const auto mark = test::journal_mark();
        next("start", {{"json", {{"id", id}, {"ttl", 180}}}});
        const std::size_t asked = meetings_asked();
        // Started with `again`, so each id has a fresh allowance and the renewal below is not
        // refused because of the rounds before.
        const json got = start(true);
        EXPECT_EQ(got, json({{"left", 0}, {"note", no_service_note}, {"state", "error"}, {"text", nullptr}})) << id;
        EXPECT_TRUE(journal_has(mark, "вход по QR: встречу не завести: служба не дала номер встречи")) << id;
        // The poll task tries again as a renewal after its pause.
        ASSERT_TRUE(step()) << id;
        EXPECT_EQ(steps_.last(), 1500ms);
        // One request came from the start with the bad id and one from the renewal, which got a
        // usable id from the service.
        EXPECT_EQ(meetings_asked(), asked + 2) << id;
        EXPECT_EQ(view()["state"], "wait") << id;
        for (const auto& s : seen()) EXPECT_EQ(s.find("/link/" + id.dump()), std::string::npos) << "not polled";
    }
}

TEST_F(LinkFake, TheServicesTtlSetsTheDeadline) {
    // The code is given up 5 seconds early, so 180 leaves 175 and 5 leaves 0; 3 also leaves 0, not
    // a negative number. A string, a fraction, a negative number or a missing field counts as 180.
    // The ttl of 3 stands last because the check after the loop needs a meeting already at its
    // deadline.
    const std::vector<std::pair<json, int>> cases = {{180, 175}, {5, 0},     {"180", 175}, {180.5, 175},
                                                     {-1, 175},  {nullptr, 175}, {3, 0}};
    for (const auto& [ttl, left] : cases) {
        json answer = {{"id", url_safe_id('B')}};
        if (!ttl.is_null()) answer["ttl"] = ttl;
        next("start", {{"json", answer}});
        const json got = start(false);
        EXPECT_EQ(got["state"], "wait") << ttl;
        EXPECT_EQ(got["left"], left) << ttl;
        EXPECT_EQ(got["text"].get<std::string>().substr(0, qr_prefix.size() + id_bytes),
                  std::string(qr_prefix) + url_safe_id('B'));
    }
    // A deadline of now: the first pass already renews instead of polling.
    const std::size_t asked = meetings_asked();
    ASSERT_TRUE(step());
    EXPECT_EQ(meetings_asked(), asked + 1);
}

// Six meetings that run out end in "old" with the note the last attempt left; `again` allows six more,
// a start without it one.
TEST_F(LinkFake, SixMeetingsRunOutThenTheCodeIsOld) {
    EXPECT_EQ(start(false)["left"], 175);
    // The start made the first meeting and each renewal makes one more, six in all. 176 seconds is
    // just past the 175 a meeting has.
    for (int renewal = 1; renewal <= 5; ++renewal) {
        advance(176s);
        // The last permitted renewal fails, so its note is the one that has to remain once the
        // code is old.
        if (renewal == 5) next("start", {{"status", 503}, {"json", {{"error", "down"}}}});
        ASSERT_TRUE(step()) << renewal;
    }
    EXPECT_EQ(meetings_asked(), 6u);
    EXPECT_EQ(view()["state"], "error");
    const auto mark = test::journal_mark();
    // The clock need not move here: a failed attempt has no meeting to wait for, so the next pass
    // finds the allowance spent and ends the task.
    steps_.allow(steps_.entered());
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(view(), json({{"left", 0}, {"note", no_service_note}, {"state", "old"}, {"text", nullptr}}));
    EXPECT_TRUE(journal_has(mark, "вход по QR: QR устарел, новый — кнопкой"));
    EXPECT_EQ(meetings_asked(), 6u);

    EXPECT_EQ(start(true)["state"], "wait");
    for (int renewal = 1; renewal <= 5; ++renewal) {
        advance(176s);
        ASSERT_TRUE(step());
    }
    // This time the sixth meeting was made, so it has to run out before the task ends, and no note
    // is left.
    advance(176s);
    steps_.allow(steps_.entered());
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(meetings_asked(), 12u);
    EXPECT_EQ(view()["state"], "old");
    EXPECT_EQ(view()["note"], nullptr);

    EXPECT_EQ(start(false)["state"], "wait");
    ASSERT_TRUE(step()) << "the meeting is still live: a poll";
    advance(176s);
    // The allowance was used up before this start, so its single meeting is not renewed when it
    // runs out: 13 requests, not 14.
    steps_.allow(steps_.entered());
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(meetings_asked(), 13u);
    EXPECT_EQ(view()["state"], "old");
}

TEST_F(LinkFake, AFailedPollKeepsTheCodeAndA404DropsItUntilTheNextPass) {
    const json first = start(false);
    const std::string qr = first["text"];
    const auto mark = test::journal_mark();
    next("poll", {{"status", 500}, {"json", {{"error", "busy"}}}});
    ASSERT_TRUE(step());
    EXPECT_EQ(view()["text"], qr);
    EXPECT_TRUE(journal_has(mark, "вход по QR: служба не ответила: статус 500"));
    // A success status with an unreadable body is treated like a failed poll: the code stays on
    // screen.
    next("poll", {{"status", 200}, {"body", "not json"}});
    ASSERT_TRUE(step());
    EXPECT_EQ(view()["text"], qr);

    next("poll", {{"status", 404}, {"json", {{"error", "gone"}}}});
    ASSERT_TRUE(step());
    // Between the 404 and the next pass there is no code to show, yet the state stays "wait", as
    // the renewal is still to come.
    EXPECT_EQ(view(), json({{"left", 0}, {"note", nullptr}, {"state", "wait"}, {"text", nullptr}}));
    EXPECT_TRUE(journal_has(mark, "вход по QR: служба встречу не знает — новая"));
    ASSERT_TRUE(step());
    EXPECT_EQ(view()["state"], "wait");
    EXPECT_NE(view()["text"], nullptr);
    EXPECT_NE(view()["text"], qr);
    EXPECT_EQ(meetings_asked(), 2u);
}

// What the phone answered cannot be used: the code is spent either way.
TEST_F(LinkFake, AnAnswerThatDoesNotOpenOrReadEndsOld) {
    auto phone = vaultdata::key_pair();
    ASSERT_TRUE(phone);
    // A phone key whose Base64 holds "+" or "/", so the URL-safe alphabet differs from the standard one.
    while (vaultdata::base64_encode(phone->public_key).find_first_of("+/") == std::string::npos) phone = vaultdata::key_pair();
    // A complete and valid content, so that the cases using it fail only for the encoding, the
    // meeting's id or the text added behind it.
    const std::string good = R"({"v":1,"user":"@a:localhost","token":"t"})";
    struct Case {
        const char* what;
        std::function<json(const std::string& qr)> answer;
        bool from_service = false;  // the service's own answer to the poll, not one the phone handed over
    };
    // The cases fail at different stages: an answer of the service with neither a wait nor a box,
    // a public key not in standard padded Base64, a box bound to another meeting, and boxes that
    // open onto unusable content. All must end alike, so the user sees one note whatever went
    // wrong.
    const std::vector<Case> cases = {
        {"wait false", [](const std::string&) { return json{{"wait", false}}; }, true},
        {"empty object", [](const std::string&) { return json::object(); }, true},
        {"url-safe pub",
         [&](const std::string& qr) {
             json a = sealed_answer(qr, good, *phone);
             std::string p = a["pub"];
             for (auto& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
             a["pub"] = p;
             return a;
         }},
        {"unpadded pub",
         [&](const std::string& qr) {
             json a = sealed_answer(qr, good, *phone);
             std::string p = a["pub"];
             // The Base64 of a 32-byte key has a single "=" at its end, so cutting there removes
             // just the padding.
             a["pub"] = p.substr(0, p.find('='));
             return a;
         }},
        {"another meeting's id", [&](const std::string& qr) { return sealed_answer(qr, good, *phone, url_safe_id()); }},
        {"v 2", [&](const std::string& qr) { return sealed_answer(qr, R"({"v":2,"user":"@a:b","token":"t"})", *phone); }},
        {"no token", [&](const std::string& qr) { return sealed_answer(qr, R"({"v":1,"user":"@a:b"})", *phone); }},
        {"key a number",
         [&](const std::string& qr) { return sealed_answer(qr, R"({"v":1,"user":"@a:b","token":"t","key":5})", *phone); }},
        {"text after the object", [&](const std::string& qr) { return sealed_answer(qr, good + " x", *phone); }},
    };
    for (const auto& c : cases) {
        const auto mark = test::journal_mark();
        const std::string qr = start(false)["text"];
        if (c.from_service)
            next("poll", {{"json", c.answer(qr)}});
        else
            hand_over(qr, c.answer(qr));
        steps_.allow(steps_.entered());
        // The task ends at once instead of renewing, even in the first case, where renewals are
        // still left.
        ASSERT_TRUE(wait_ended()) << c.what;
        EXPECT_EQ(view(), json({{"left", 0}, {"note", bad_answer_note}, {"state", "old"}, {"text", nullptr}}))
            << c.what;
        EXPECT_TRUE(journal_has(mark, "вход по QR: шифр с телефона не раскрылся")) << c.what;
        EXPECT_FALSE(core_->take_phone_key()) << c.what;
    }
}

TEST_F(LinkFake, StopDuringTheMeetingRequestThrowsTheMeetingAway) {
    // The service holds its reply back until the release, which keeps the start suspended in its
    // request while the test stops it.
    next("start", {{"hold", true}, {"json", {{"id", url_safe_id()}, {"ttl", 180}}}});
    auto f = asio::co_spawn(io_, answer_of(core_, false), asio::use_future);
    // Without this wait the stop could come before the request was sent, and a different path
    // would be tested.
    ASSERT_TRUE(eventually([&] { return meetings_asked() == 1; }));
    const auto mark = test::journal_mark();
    link::stop(*core_);
    control("/_test/link/release", json::object());
    // The late reply carries a good id, but the meeting was closed meanwhile, so the command
    // answers with the empty view instead of a code.
    EXPECT_EQ(f.get(), json({{"left", 0}, {"note", nullptr}, {"state", ""}, {"text", nullptr}}));
    EXPECT_FALSE(journal_has(mark, "встреча заведена"));
    ASSERT_TRUE(eventually([&] { return steps_.entered() == 1; }));
    EXPECT_FALSE(step()) << "the poll task ends after its first pause";
    // The meeting thrown away is not polled, so the request that created it is the only one sent.
    EXPECT_EQ(seen(), std::vector<std::string>{"POST /link"});
}

// The sign-out leaves no meeting, note, count or handed key behind.
TEST_F(LinkFake, TheSignOutsClearLeavesNothingOfTheHandover) {
    // Begins with a failure so that there is a note to clear, as well as a state and a count.
    next("start", {{"status", 500}, {"json", json::object()}});
    EXPECT_EQ(start(false)["state"], "error");
    // Uses up all five renewals; if clear() kept the count, the second loop below could not renew
    // again.
    for (int i = 0; i < 5; ++i) {
        advance(176s);
        ASSERT_TRUE(step());
    }
    core_->keep_phone_key("EsTz 1234");
    link::clear(*core_);
    EXPECT_EQ(view(), json({{"left", 0}, {"note", nullptr}, {"state", ""}, {"text", nullptr}}));
    EXPECT_FALSE(core_->take_phone_key());
    EXPECT_FALSE(step()) << "the poll task of before ends";
    // The count starts afresh: a start without `again` gets its five renewals again.
    EXPECT_EQ(start(false)["state"], "wait");
    for (int i = 0; i < 5; ++i) {
        advance(176s);
        // The state alone would not show a leftover count, so all five renewals are made once
        // more.
        ASSERT_TRUE(step()) << i;
    }
}

}  // namespace
}  // namespace drelt::core::link

namespace drelt::core::link {
namespace {

// Starts and stops from the page's thread race the poll tasks of four threads, which poll without pausing:
// every task ends once the meeting is closed, and nothing of them is left in the state.
TEST_F(LinkFake, StartsAndStopsRacingThePollTasksLeaveNothingBehind) {
    // With the fixture's own thread, four now run the loop, so a task may resume on a different
    // thread after each wait. TearDown joins these too.
    for (int i = 0; i < 3; ++i) more_.emplace_back([this] { io_.run(); });
    // Allows far more pauses than are asked here, so the tasks go round without the test letting
    // them pass.
    steps_.allow(1'000'000);
    for (int round = 0; round < 24; ++round) {
        auto f = asio::co_spawn(io_, answer_of(core_, round % 2 == 0), asio::use_future);
        // Every third round stops at once, without waiting for the start, so the stop may fall
        // before, during or after the request for a meeting.
        if (round % 3 == 0) link::stop(*core_);
        const json v = view();
        // Holds at every moment of the race: a code's text is shown only together with "wait".
        EXPECT_TRUE(v["text"].is_null() || v["state"] == "wait") << v;
        const json got = f.get();
        // A stop in between does not turn the answer into an error; the command still returns a
        // view.
        EXPECT_TRUE(got.is_object()) << got;
    }
    // Closes what the last rounds left open. After it, tasks from all the rounds must end,
    // including those whose meeting a later start replaced.
    link::stop(*core_);
    ASSERT_TRUE(wait_ended()) << "a poll task outlived its meeting";
    EXPECT_EQ(view(), json({{"left", 0}, {"note", nullptr}, {"state", ""}, {"text", nullptr}}));
}

}  // namespace
}  // namespace drelt::core::link
