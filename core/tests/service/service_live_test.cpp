// The client for the maker's services, the identity and the AI server's helpers against the test
// environment: the fake helper service and AI server (tests/env/fake), accounts of the real homeserver.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/scan.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/identity.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "support.hpp"

namespace drelt::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Counts lines, not occurrences: a line that holds the text twice adds one. Tests use this on the
// journal to tell one request from two or none.
std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

// The first text begins the line written once the service has answered, the second the line of a
// failed request. Counting the first therefore misses failures. Both contain "служба Дрелта", so a
// search for that part alone finds either kind.
constexpr const char* asked_line = "служба Дрелта: хозяин ";
constexpr const char* failed_line = "! служба Дрелта не сказала, кто я: ";

// Every test here runs with the environment pointing at the fake service and its certificate
// authority. The overrides sit in optionals so that a test can move the service to another address
// halfway through while the core or client it made earlier stays in use.
class ServiceLive : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip inside `SetUp` also keeps the test body from running, so no test sees the
        // overrides below unset.
        if (!std::getenv("DRELT_TEST_FAKE_AI") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake services (tests/env/session)";
        service_.emplace("DRELT_SERVICE_URL", ts::fake_service());
        ca_.emplace("DRELT_CA_FILE", ts::test_ca());
        ai_ = port_of(ts::fake_ai());
    }

    // `emplace` destroys the former override before it builds the new one, so the two do not nest.
    // Tests call this after their core exists, which works only if the address is read again for
    // each request.
    void service_at(const std::string& url) { service_.emplace("DRELT_SERVICE_URL", url); }
    // Nothing is expected to listen on port 1 of the loopback address, so a connection fails
    // quickly instead of running into the timeout.
    void service_down() { service_at("https://127.0.0.1:1"); }
    void service_back() { service_at(ts::fake_service()); }

    // A core whose client holds the account's real access token.
    static std::shared_ptr<Core> core_of(const ts::Account& account, MonotonicClock clock = {}) {
        // The client has to be in place before the identity is asked for, because the access token
        // comes from it. A core without a client answers `not_signed_in`.
        auto core = Core::create({}, std::move(clock));
        auto client = std::make_shared<test::MemoryClient>();
        client->token = account.access_token;
        test::run(core->put_client(client));
        return core;
    }

    // Uses `EXPECT` because the `ASSERT` macros return without a value and do not compile in a
    // function that returns one. A failed request is recorded as a test failure and yields an
    // empty reply, so the caller's checks still run.
    static lib::ServiceReply get(const std::string& url, std::chrono::seconds timeout = 20s) {
        auto client = lib::service_client(timeout);
        EXPECT_TRUE(client) << client.error();
        auto reply = test::run((*client)->send({.url = url}));
        EXPECT_TRUE(reply) << url << ": " << reply.error();
        return reply ? *reply : lib::ServiceReply{};
    }

    std::optional<test::ScopedEnv> service_, ca_;
    std::uint16_t ai_ = 0;
};

// The prefix of the account name selects what the fake service answers. A guest has a port without
// being the owner, so the two facts must be read separately.
TEST_F(ServiceLive, MeAnswersEachAccountByWhatTheServiceKnows) {
    struct Case {
        std::string prefix;
        bool owner;
        std::string tier;
        bool port;
        std::vector<std::string> features;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {"owner", true, "owner", true, {"astro"}, "служба Дрелта: хозяин true, мозг есть"},
             {"guest", false, "plus", true, {}, "служба Дрелта: хозяин false, мозг есть"},
             {"plain", false, "free", false, {}, "служба Дрелта: хозяин false, мозг нет"},
         }) {
        SCOPED_TRACE(c.prefix);
        auto account = ts::register_user(c.prefix);
        // The mark is taken after the registration and right before the call, so the count below
        // covers this one request.
        auto mark = test::journal_mark();
        auto me = test::run(brain::who_am_i(account.access_token));
        ASSERT_TRUE(me) << me.error();
        EXPECT_EQ(me->owner, c.owner);
        EXPECT_EQ(me->tier, c.tier);
        // The table only says whether there is a port, since its number depends on the
        // environment. A missing one must be an empty optional, not 0.
        EXPECT_EQ(me->port, c.port ? std::optional<std::uint16_t>(ai_) : std::nullopt);
        EXPECT_EQ(me->features, c.features);
        EXPECT_EQ(count(test::journal_lines_since(mark), c.line), 1u);
    }

    auto mark = test::journal_mark();
    // The caller gets one general text, while the status 401 goes to the journal alone.
    auto unknown = test::run(brain::who_am_i("syt_nobody_knows_this_token"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), brain::no_answer_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), std::string(failed_line) + "статус 401"), 1u);
}

// The hand-driven clock lets the test cross the 600 seconds without waiting. The limit is
// exclusive: at 599,999 ms the answer still comes from memory, and one millisecond later a new
// request goes out and its answer starts a new period.
TEST_F(ServiceLive, IdentityIsKeptFor600SecondsAndAskedAgainAtOnceAfterAFailure) {
    auto owner = ts::register_user("owner");
    test::ManualClock clock;
    // The lambda holds the clock by reference, so each `advance` is seen by the core. The clock is
    // declared first and therefore outlives the core.
    auto core = core_of(owner, [&] { return clock.now; });
    // Runs one call and reports how many answered requests it caused. A failed request writes a
    // different line and would count as 0 here, which is why the outage below takes its own mark.
    auto ask = [&](std::size_t* requests) {
        auto mark = test::journal_mark();
        auto me = test::run(core->identity());
        *requests = count(test::journal_lines_since(mark), asked_line);
        return me;
    };
    std::size_t requests = 0;

    auto first = ask(&requests);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->owner);
    EXPECT_EQ(requests, 1u);

    clock.advance(599'999ms);
    auto kept = ask(&requests);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *first);
    EXPECT_EQ(requests, 0u) << "an answer younger than 600 s comes from memory";

    clock.advance(1ms);
    ASSERT_TRUE(ask(&requests));
    EXPECT_EQ(requests, 1u) << "at 600 s the service is asked again";

    // The answer fetched just before is fresh for another 600 seconds. Without this step the core
    // would answer from memory and the outage would go unnoticed.
    clock.advance(600s);
    service_down();
    auto mark = test::journal_mark();
    auto failed = test::run(core->identity());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), brain::no_answer_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), failed_line), 1u);

    service_back();
    // The clock has not moved since the failure, so the new request can only come from the failure
    // not being kept.
    auto again = ask(&requests);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(requests, 1u) << "a failure leaves no fresh answer behind: the next call asks at once";
    ASSERT_TRUE(ask(&requests));
    EXPECT_EQ(requests, 0u);

    // The sign-out forgets it: the next account asks afresh.
    test::run(core->forget_identity());
    // The clock stands still here too and the call before was served from memory, so only the
    // forgetting can explain a request.
    ASSERT_TRUE(ask(&requests));
    EXPECT_EQ(requests, 1u);
}

// Six callers on three threads ask one core at about the same time. A caller who comes during the
// request waits for it, and one who comes later is served from memory, so the count is one
// whatever the timing.
TEST_F(ServiceLive, CallersMeanwhileWaitForTheOneRequest) {
    auto owner = ts::register_user("owner");
    auto core = core_of(owner);
    asio::io_context io;
    // Without the guard `io.run()` would return at once, since the threads start before any
    // coroutine has been queued.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    // The core is a parameter and not a capture, because a coroutine copies its parameters into
    // its own frame, while captures stay in the lambda object.
    auto tier = [](std::shared_ptr<Core> c) -> asio::awaitable<std::string> {
        auto me = co_await c->identity();
        co_return me ? me->tier : "error: " + me.error();
    };
    auto mark = test::journal_mark();
    std::vector<std::future<std::string>> pending;
    for (int i = 0; i < 6; ++i) pending.push_back(asio::co_spawn(io, tier(core), asio::use_future));
    // `get` blocks until each caller has its answer. Only then may the guard go, which lets `run`
    // return and the threads be joined.
    for (auto& f : pending) EXPECT_EQ(f.get(), "owner");
    work.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(count(test::journal_lines_since(mark), asked_line), 1u);
}

// Without a client the refusal comes before any network use, and `who` and `talk::available` pass
// the same error on unchanged. The search text is the part shared by the success and failure
// lines, so zero means that neither was written.
TEST_F(ServiceLive, NobodySignedInAsksNothing) {
    auto core = Core::create({});
    auto mark = test::journal_mark();
    auto me = test::run(core->identity());
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), not_signed_in);
    auto who = test::run(brain::who(*core));
    ASSERT_FALSE(who);
    EXPECT_EQ(who.error(), not_signed_in);
    auto talk = test::run(talk::available(*core));
    ASSERT_FALSE(talk);
    EXPECT_EQ(talk.error(), not_signed_in);
    EXPECT_EQ(count(test::journal_lines_since(mark), "служба Дрелта"), 0u);
}

TEST_F(ServiceLive, WhoAnswersTheRecordInItsKeyOrder) {
    auto owner = core_of(ts::register_user("owner"));
    auto who = test::run(brain::who(*owner));
    ASSERT_TRUE(who) << who.error();
    // The port is spliced into the expected text because it depends on the environment. Comparing
    // text also fixes the order of the keys.
    EXPECT_EQ(who->dump(),
              R"({"owner":true,"tier":"owner","port":)" + std::to_string(ai_) + R"(,"features":["astro"]})");
    auto plain = core_of(ts::register_user("plain"));
    auto none = test::run(brain::who(*plain));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->dump(), R"({"owner":false,"tier":"free","port":null,"features":[]})");
}

// The plain account is neither the owner nor has a port, yet it gets the text about the missing
// server. So the port is checked before ownership, and the guest, who has a port, is the one told
// that he is not the owner.
TEST_F(ServiceLive, ConversationsAreForTheServersOwnerOnly) {
    struct Case {
        std::string prefix;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Case>{{"owner", std::nullopt},
                                           {"guest", std::string(talk::not_owner_text)},
                                           {"plain", std::string(talk::no_brain_text)}}) {
        SCOPED_TRACE(c.prefix);
        auto core = core_of(ts::register_user(c.prefix));
        auto port = test::run(talk::available(*core));
        if (c.error) {
            ASSERT_FALSE(port);
            EXPECT_EQ(port.error(), *c.error);
        } else {
            ASSERT_TRUE(port) << port.error();
            EXPECT_EQ(*port, ai_);
        }
    }
}

TEST_F(ServiceLive, BrainHelpersReachTheOwnersServer) {
    const std::string token = ts::register_user("owner").access_token;

    auto chats = test::run(brain::get(ai_, "/chats", {}, token));
    ASSERT_TRUE(chats) << chats.error().chain();
    EXPECT_EQ(json::parse(*chats)["items"][0]["id"], "c1");

    auto picture = test::run(brain::get(ai_, "/thumb/t1", {}, token));
    ASSERT_TRUE(picture) << picture.error().chain();
    // The length is given because the ninth byte is zero: built from the bare literal, the string
    // would end after the 8 bytes before it.
    EXPECT_EQ(*picture, std::string("\x89PNG\r\n\x1a\n\x00\xff\x42", 11)) << "bytes come back as they were sent";

    auto missing = test::run(brain::get(ai_, "/thumb/nope", {}, token));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "мозг ответил 404");

    // The query reaches the server: asked for what came after all but the newest post, it sends that one.
    auto all = test::run(brain::get(ai_, "/feed", {}, token));
    ASSERT_TRUE(all) << all.error().chain();
    json every = json::parse(*all)["posts"];
    // With a single post, a server that ignored the query would give the same answer as one that
    // obeyed it.
    ASSERT_GT(every.size(), 1u);
    // The feed's order is not relied on: the newest post is found by its date. Asking for what
    // came after that date minus one must then leave exactly this post, which requires that no
    // other post has the same date.
    json newest = every[0];
    for (const auto& p : every)
        if (p["date"].get<long long>() > newest["date"].get<long long>()) newest = p;
    const std::string after = std::to_string(newest["date"].get<long long>() - 1);
    auto newer = test::run(brain::get(ai_, "/feed", {{"after", after}}, token));
    ASSERT_TRUE(newer) << newer.error().chain();
    json posts = json::parse(*newer)["posts"];
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["id"], newest["id"]);

    // This refusal has a text of its own, separate from the general one with the status number
    // that the 404 above produced.
    auto refused = test::run(brain::get(ai_, "/ws", {}, token));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, brain::refused_text);

    // Without a body the helper asks with GET: the AI server has "/memory" for GET only.
    auto memory = test::run(brain::post(ai_, "/memory", token, std::nullopt, 30s));
    ASSERT_TRUE(memory) << memory.error().chain();
    EXPECT_EQ(memory->status, 200);
    EXPECT_EQ(memory->json["items"].size(), 2u);

    // The reply is the list after the removal: of the two items counted above, "m1" is named in
    // the body and "m2" is left.
    auto removed = test::run(brain::post(ai_, "/memory/remove", token,
                                         brain::Body{R"({"id":"m1"})", "application/json"}, 30s));
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_EQ(removed->status, 200);
    ASSERT_EQ(removed->json["items"].size(), 1u);
    EXPECT_EQ(removed->json["items"][0]["id"], "m2");

    // The status is the caller's to judge, and a body that is no JSON is null.
    const std::string guest = ts::register_user("guest").access_token;
    // Here `post` differs from `get`, which turned the 404 above into an error. A 403 still counts
    // as an answer, and its JSON body reaches the caller along with the status.
    auto foreign = test::run(brain::post(ai_, "/memory/on", guest, brain::Body{R"({"on":false})", "application/json"}, 30s));
    ASSERT_TRUE(foreign) << foreign.error().chain();
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->json["error"], "это не твой мозг");
    auto picture_post = test::run(brain::post(ai_, "/thumb/t1", token, std::nullopt, 30s));
    ASSERT_TRUE(picture_post);
    EXPECT_TRUE(picture_post->json.is_null());

    // Only when no answer comes at all does `post` fail. The error then has a fixed text and keeps
    // the underlying reason separately in `cause`.
    auto silent = test::run(brain::post(1, "/memory", token, std::nullopt, 30s));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text, brain::silent_text);
    EXPECT_FALSE(silent.error().cause.empty());
}

// The two sources of trust are not added together. As soon as the built-in list holds an
// authority, the system roots are ignored, even when they know the server, as the second and third
// rows show. Only an empty list brings the system roots in.
TEST_F(ServiceLive, TrustIsExactlyTheBuiltInAuthoritiesAndTheSystemRootsOnlyWhenThatIsEmpty) {
    test::TempDir dir;
    const fs::path empty = dir.path() / "none.pem";
    test::write_file(empty, "");
    // An empty folder stands in for the system's certificate directory, so the machine's own
    // certificates have no say and the file named in each row alone decides.
    fs::create_directories(dir.path() / "no-system-dir");
    const std::string helper = ts::fake_service() + "/health";
    const std::string other = ts::fake_other_ca() + "/health";
    struct Case {
        const char* name;
        std::string setting;  // the built-in authorities
        std::string system;   // what the system roots hold
        std::string url;
        bool connects;
    };
    const std::string test_ca = ts::test_ca(), other_ca = ts::other_ca();
    for (const auto& c : std::vector<Case>{
             {"built-in authority signs the server", test_ca, other_ca, helper, true},
             {"only the system roots know the server", test_ca, other_ca, other, false},
             {"built-in is another authority, the system knows the server", other_ca, test_ca, helper, false},
             {"no built-in authorities: the system roots", empty.string(), other_ca, other, true},
             {"no built-in authorities, the system does not know the server", empty.string(), other_ca, helper, false},
         }) {
        SCOPED_TRACE(c.name);
        // These settings are made before the client is created, and each row gets a new client, so
        // the roots of one row do not carry over to the next. The first one covers the fixture's
        // value for this row.
        test::ScopedEnv setting("DRELT_CA_FILE", c.setting);
        test::ScopedEnv system_file("SSL_CERT_FILE", c.system);
        test::ScopedEnv system_dir("SSL_CERT_DIR", (dir.path() / "no-system-dir").string());
        auto client = lib::service_client(20s);
        ASSERT_TRUE(client) << client.error();
        auto reply = test::run((*client)->send({.url = c.url}));
        EXPECT_EQ(reply.ok(), c.connects) << (reply ? "answered " + std::to_string(reply->status) : reply.error());
        if (reply) {
            EXPECT_EQ(reply->status, 200);
        } else if (!c.connects) {
            // The reason is checked as well, because a server that was simply down would also fail
            // to connect.
            EXPECT_NE(reply.error().find("secure connection refused"), std::string::npos) << reply.error();
        }
    }
}

// The fixture's authority stays the built-in one while the service address moves to a server
// signed by the other. Every route to that server, from the bare client up to the scan and the AI
// helpers, then has to fail in its own way.
TEST_F(ServiceLive, ACertificateFromASecondAuthorityFailsEveryRequest) {
    const std::string other = ts::fake_other_ca();
    const std::string token = ts::register_user("owner").access_token;
    // Even a system that trusted the second authority would not help.
    test::ScopedEnv system_file("SSL_CERT_FILE", ts::other_ca());
    service_at(other);

    auto client = lib::service_client(20s);
    ASSERT_TRUE(client);
    // The certificate is judged before any request is sent, so the path makes no difference, not
    // even one that would answer with a redirect.
    for (const char* path : {"/health", "/me", "/test/moved"}) {
        auto reply = test::run((*client)->send({.url = other + path, .headers = {lib::bearer_header(token)}}));
        EXPECT_FALSE(reply) << path;
    }
    auto mark = test::journal_mark();
    auto me = test::run(brain::who_am_i(token));
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), brain::no_answer_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), "secure connection refused"), 1u);
    // A scan that cannot reach the service reports an unknown verdict instead of an error.
    EXPECT_EQ(test::run(scan::scan_bytes("plain text", token)), scan::ScanVerdict::unknown());
    auto got = test::run(brain::get(port_of(other), "/chats", {}, token));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text.find("secure connection refused"), std::string::npos) << got.error().chain();
    // `get` puts the certificate problem into its text, while `post` gives the same text as for a
    // server that does not answer.
    auto posted = test::run(brain::post(port_of(other), "/memory", token, std::nullopt, 20s));
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().text, brain::silent_text);
}

// The client hands a 302 back as the answer, without a second request. The homeserver is used for
// the other half because it does listen on plain HTTP, so the failure cannot be blamed on a dead
// port.
TEST_F(ServiceLive, ARedirectIsTheAnswerAndPlainHttpIsNeverSpoken) {
    auto moved = get(ts::fake_service() + "/test/moved");
    EXPECT_EQ(moved.status, 302) << "following it would have reached /me";
    EXPECT_TRUE(moved.body.empty());

    auto client = lib::service_client(20s);
    ASSERT_TRUE(client);
    auto plain = test::run((*client)->send({.url = ts::homeserver() + "/health"}));
    EXPECT_FALSE(plain) << "the homeserver's plain HTTP listener answered " << (plain ? plain->status : 0);
}

// Provokes failures on each route that carries the token and collects their texts. The token is
// then searched for in those texts, in the journal lines written since the mark and in the files
// of the data folder.
TEST_F(ServiceLive, TheTokenReachesNoJournalLineErrorTextOrFile) {
    const std::string token = ts::register_user("owner").access_token;
    auto mark = test::journal_mark();
    std::vector<std::string> errors;

    service_down();
    auto me_down = test::run(brain::who_am_i(token));
    // A call that unexpectedly succeeds adds an empty string, which the loop over the errors
    // reports as a failure.
    errors.push_back(me_down ? "" : me_down.error());
    EXPECT_EQ(test::run(scan::scan_bytes("text", token)), scan::ScanVerdict::unknown());
    service_at(ts::fake_other_ca());
    auto me_untrusted = test::run(brain::who_am_i(token));
    errors.push_back(me_untrusted ? "" : me_untrusted.error());
    service_back();
    // The three rows fail differently: a 404, a refusal and a port without a server. The whole
    // chain is kept, since an inner cause could quote the request.
    for (auto [port, path] : {std::pair<std::uint16_t, std::string>{ai_, "/thumb/nope"}, {ai_, "/ws"}, {1, "/chats"}}) {
        auto got = test::run(brain::get(port, path, {}, token));
        ASSERT_FALSE(got) << path;
        errors.push_back(got.error().chain());
    }
    auto posted = test::run(brain::post(1, "/memory", token, std::nullopt, 20s));
    ASSERT_FALSE(posted);
    errors.push_back(posted.error().chain());
    auto client = lib::service_client(20s);
    ASSERT_TRUE(client);
    // A line break inside a header value would begin a second header, so the client has to refuse
    // the request. Its error must not quote the value, which contains the token.
    auto smuggled = test::run((*client)->send({.url = ts::fake_service() + "/me",
                                               .headers = {lib::bearer_header(token) + "\r\nX-Extra: 1"}}));
    ASSERT_FALSE(smuggled);
    errors.push_back(smuggled.error());

    for (const auto& e : errors) {
        EXPECT_FALSE(e.empty());
        EXPECT_EQ(e.find(token), std::string::npos) << e;
    }
    auto lines = test::journal_lines_since(mark);
    // Makes sure there is something to search: with an empty journal the loop below would pass
    // without checking a line.
    EXPECT_GE(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
    for (const auto& entry : fs::recursive_directory_iterator(lib::data_dir())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(test::read_file(entry.path()).find(token), std::string::npos) << entry.path();
    }
}

// A transfer never holds the thread: other work on the same single thread goes on meanwhile.
TEST_F(ServiceLive, ClientReportsProgressKeepsToTheBodyLimitAndLeavesTheThreadFree) {
    auto client = lib::service_client(20s);
    ASSERT_TRUE(client) << client.error();
    std::uint64_t last = 0;
    // The request is used twice, so its callback and the variable it writes to have to live until
    // the end of the test.
    lib::ServiceRequest request{.url = ts::fake_service() + "/health",
                                .progress = [&](std::uint64_t received, std::uint64_t) { last = received; }};
    int turns = 0;
    bool done = false;
    // Starts a second coroutine on the same executor and then sends. The flag and the counter can
    // be plain variables because both coroutines share one thread.
    auto both = [&]() -> asio::awaitable<Result<lib::ServiceReply, std::string>> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                while (!done) {
                    ++turns;
                    // Posting puts the loop at the back of the queue, which gives the transfer its
                    // turn. Without this the loop would hold the thread and `done` would never be
                    // set.
                    co_await asio::post(ex, asio::use_awaitable);
                }
            },
            asio::detached);
        auto reply = co_await (*client)->send(request);
        done = true;
        co_return reply;
    };
    auto reply = test::run(both());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["ok"], true);
    EXPECT_EQ(last, reply->body.size());
    EXPECT_EQ(reply->announced_length, reply->body.size());
    // One turn may happen before the transfer begins, so only a second one shows that the thread
    // was free during it.
    EXPECT_GT(turns, 1);

    // The health answer holds at least `{"ok":true}`, which is 11 bytes, so a limit of 5 must fail
    // the request and not return a shortened body.
    request.max_body = 5;
    auto limited = test::run((*client)->send(request));
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().find("larger than allowed"), std::string::npos) << limited.error();
}

}  // namespace
}  // namespace drelt::core
