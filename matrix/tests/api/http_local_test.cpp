// The HTTP client and the client's request path against a scripted local server: reuse, concurrency,
// time-outs, cancellation, files and progress, rate-limit retries, the session broadcast, token refresh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <thread>

#include "drelt/matrix/api/auth.hpp"
#include "drelt/matrix/client.hpp"
#include "local_server.hpp"
#include "run_sync.hpp"

using namespace drelt::matrix;
using namespace drelt::matrix::testing;
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Drives HttpClient, and the Client built on it, against a LocalServer whose callback scripts each
// answer and whose seen() and connections() show what really arrived. Where one exchange is
// enough, rt.run blocks the test until the coroutine is done. Where a request must be in flight
// while something else happens, spawn_future starts it, and server_saw or a delayed answer makes
// sure that it is still waiting. The first tests cover the transport: reuse, time-outs,
// cancellation, files and refusals. The ClientLocal ones cover retries, token refresh and the
// session broadcast.
std::shared_ptr<http::HttpClient> make_http(Runtime& rt, http::HttpSettings settings = {}) {
    auto client = http::HttpClient::create(rt.executor(), std::move(settings));
    EXPECT_TRUE(client) << (client ? "" : client.error().describe());
    return client.value();
}

// The session has an access token but no refresh token, so a refused token cannot be renewed and
// ends in a broadcast. The default RetryPolicy does not retry, which the rate-limit test relies
// on.
std::shared_ptr<Client> make_client(Runtime& rt, const std::string& url, RetryPolicy retry = {}) {
    auto client = Client::restore(rt.executor(), {.homeserver = url, .rate_limit = retry},
                                  Session{"@me:localhost", "DEV", "old-token"});
    EXPECT_TRUE(client);
    return client.value();
}

// The process id keeps parallel test runs apart. Within one process the same name gives the same
// path, so each use needs a name of its own.
std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

}  // namespace

TEST(HttpClientLocal, SendsRequestAndReadsAnswer) {
    LocalServer server([](const SeenRequest&) {
        return Reply{201, {{"X-Thing", "one"}, {"Content-Type", "text/plain"}}, "created"};
    });
    Runtime rt;
    auto http = make_http(rt);
    auto answer = rt.run(http->perform({.method = "PUT",
                                        .url = server.url() + "/a/b?c=d",
                                        .headers = {{"X-Mine", "yes"}},
                                        .body = "payload"}));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "created");
    // Header lookup ignores case, and a missing header gives nullopt, not an empty string.
    EXPECT_EQ(answer->header("x-THING"), "one");
    EXPECT_EQ(answer->header("absent"), std::nullopt);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/a/b?c=d");
    // The server keys its headers in lower case, so X-Mine has to be looked up as x-mine.
    EXPECT_EQ(seen[0].headers["x-mine"], "yes");
    EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpClientLocal, SequentialRequestsReuseOneConnection) {
    LocalServer server([](const SeenRequest& r) { return Reply{200, {}, r.target}; });
    Runtime rt;
    auto http = make_http(rt);
    for (int i = 0; i < 20; ++i) {
        auto answer = rt.run(http->perform({.url = server.url() + "/n/" + std::to_string(i)}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "/n/" + std::to_string(i));
    }
    // Both ends are asked: the server counts what it accepted, the client what it believes it
    // opened.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(http->stats().connections_opened, 1u);
}

TEST(HttpClientLocal, ManyRequestsInFlightAllComplete) {
    // The 20 ms delay keeps the requests overlapping; instant answers could finish one by one and
    // prove nothing.
    LocalServer server([](const SeenRequest& r) { return Reply{200, {}, r.target, milliseconds(20)}; });
    Runtime rt(4);
    auto http = make_http(rt);
    // The lambda is a temporary that lives until the end of this statement, and run returns only
    // once the coroutine has its result, so the captured references stay valid throughout.
    auto bodies = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<std::optional<MxResult<http::HttpResponse>>>> pending;
        for (int i = 0; i < 16; ++i)
            pending.push_back(
                spawn_future(ex, http->perform({.url = server.url() + "/" + std::to_string(i)})));
        std::vector<std::string> out;
        for (auto& f : pending) {
            // Poll without blocking the run time the transfers need.
            while (f.wait_for(milliseconds(0)) != std::future_status::ready) {
                asio::steady_timer t(ex, milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
            // Futures are read in the order they were made, not the order they finished, so index
            // i must hold the answer to path i. A failed request puts its description in that
            // place, which then shows in the comparison.
            auto r = std::move(*f.get());
            out.push_back(r ? r->body : r.error().describe());
        }
        co_return out;
    }());
    ASSERT_EQ(bodies.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bodies[i], "/" + std::to_string(i));
}

TEST(HttpClientLocal, ARequestMadeBeforeTheClientIsDroppedStillRuns) {
    LocalServer server([](const SeenRequest&) { return Reply{200, {}, "still here"}; });
    Runtime rt;
    auto http = make_http(rt);
    auto pending = spawn_future(rt.executor(), http->perform({.url = server.url()}));
    // Only the test's own reference goes here; the request made above must hold the client itself
    // until its answer is in.
    http.reset();
    auto answer = std::move(*pending.get());
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->body, "still here");
}

TEST(HttpClientLocal, WholeRequestTimeOut) {
    LocalServer server([](const SeenRequest&) { return Reply{200, {}, "late", milliseconds(1500)}; });
    Runtime rt;
    auto http = make_http(rt);
    // The time-out of 200 ms runs out long before the server answers at 1500 ms.
    auto answer = rt.run(http->perform({.url = server.url() + "/slow", .timeout = milliseconds(200)}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
    EXPECT_TRUE(answer.error().is_transport());
}

TEST(HttpClientLocal, ConnectTimeOut) {
    // A listener that never accepts, with its queue filled: further connection attempts go unanswered.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero so that the system picks a free one; getsockname reads it back once
    // the socket is bound.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Eight attempts are more than a queue of length zero holds. The sockets are non-blocking
    // because connect would otherwise hang here as soon as the queue is full.
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    Runtime rt;
    auto http = make_http(rt);
    auto started = std::chrono::steady_clock::now();
    // The two limits lie far apart, 300 ms and 20 s, and the bound of 10 s checked below falls
    // between them, so the elapsed time shows which one fired.
    auto answer =
        rt.run(http->perform({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                              .timeout = milliseconds(20'000),
                              .connect_timeout = milliseconds(300)}));
    auto took = std::chrono::steady_clock::now() - started;
    // Closed before the first ASSERT, which returns from the test on failure and would leave the
    // sockets open.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Timeout) << answer.error().describe();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the connect time-out, not the whole-request one, ended it";
}

TEST(HttpClientLocal, CancellationEndsTheRequestAndTheClientGoesOn) {
    using namespace asio::experimental::awaitable_operators;
    LocalServer server([](const SeenRequest& r) {
        return r.target == "/hang" ? Reply{.hang = true} : Reply{200, {}, "ok"};
    });
    Runtime rt;
    auto http = make_http(rt);
    auto outcome = rt.run([&]() -> asio::awaitable<std::optional<MxResult<http::HttpResponse>>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(100));
        http::HttpRequest hang{.url = server.url() + "/hang"};
        // This only creates the coroutine; it starts when it is awaited together with the timer.
        auto request = http->perform(std::move(hang));
        // The first to finish wins. The operator cancels the other and waits for it to end, so
        // getting past this line already shows that the hanging request reacted to cancellation.
        auto winner = co_await (std::move(request) || timer.async_wait(asio::use_awaitable));
        // Index 0 means that the request ended before the timer, with an answer or an error;
        // either fails the check below.
        if (winner.index() == 0) co_return std::get<0>(std::move(winner));
        co_return std::nullopt;
    }());
    EXPECT_FALSE(outcome.has_value()) << "the hanging request must not have answered";
    // The same client is used again, to show that the cancelled request left it in working order.
    auto after = rt.run(http->perform({.url = server.url() + "/fine"}));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "ok");
}

// Waits until the server has read a request for this target.
static bool server_saw(const LocalServer& server, const std::string& target) {
    // 400 rounds of 25 ms give up after about 10 s, half the 20 s time-out of the held requests,
    // so those cannot run out during the wait.
    for (int i = 0; i < 400; ++i) {
        for (const auto& r : server.seen())
            if (r.target == target) return true;
        std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
}

// A plain-HTTP connection can carry one request at a time: a request made while another waits for its
// answer goes out on a connection of its own instead of queueing behind the first.
TEST(HttpClientLocal, ARequestBesideAnUnansweredOneGoesOutAtOnce) {
    LocalServer server([](const SeenRequest& r) {
        return r.target == "/hang" ? Reply{.hang = true} : Reply{200, {}, "ok"};
    });
    Runtime rt(2);
    auto http = make_http(rt);
    http::HttpRequest hang{.url = server.url() + "/hang", .timeout = milliseconds(20'000)};
    auto first = spawn_future(rt.executor(), http->perform(std::move(hang)));
    // Without this wait the second request might go out first and find no busy connection to
    // avoid.
    ASSERT_TRUE(server_saw(server, "/hang"));
    auto answer = rt.run(http->perform({.url = server.url() + "/next", .timeout = milliseconds(20'000)}));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->body, "ok");
    // The first request must still be pending; otherwise its end might be what let the second one
    // through.
    EXPECT_NE(first.wait_for(milliseconds(0)), std::future_status::ready)
        << "the second request waited for the first to end";
}

// A run time that ends while a request waits for its answer abandons it, as it does its own pending
// operations: the waiting coroutine goes, and with it the last hold on the client.
TEST(HttpClientLocal, ARunTimeEndingWithARequestInFlightLetsTheClientGo) {
    LocalServer server([](const SeenRequest&) { return Reply{.hang = true}; });
    std::weak_ptr<http::HttpClient> weak;
    {
        Runtime rt(2);
        auto http = make_http(rt);
        // The weak pointer watches the client without keeping it alive.
        weak = http;
        auto waiting = spawn_future(rt.executor(), http->perform({.url = server.url() + "/hang",
                                                                  .timeout = milliseconds(20'000)}));
        ASSERT_TRUE(server_saw(server, "/hang"));
        // From here the waiting coroutine has the last hold on the client, so it is the end of the
        // run time, at the closing brace, that has to free both.
        http.reset();
    }
    EXPECT_TRUE(weak.expired()) << "the client and the request waiting in it keep each other alive";
}

// Beside a request the server holds unanswered, another request's own time-out still ends it.
TEST(HttpClientLocal, TimeOutHoldsBesideAnUnansweredRequest) {
    LocalServer server([](const SeenRequest&) { return Reply{.hang = true}; });
    Runtime rt(2);
    auto http = make_http(rt);
    http::HttpRequest hang{.url = server.url() + "/hang", .timeout = milliseconds(20'000)};
    auto first = spawn_future(rt.executor(), http->perform(std::move(hang)));
    ASSERT_TRUE(server_saw(server, "/hang"));
    // The 300 ms limit belongs to this request alone. The held one has 20 s, so a client that
    // waited for it would take far longer to answer.
    auto answer = rt.run(http->perform({.url = server.url() + "/also", .timeout = milliseconds(300)}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Timeout) << answer.error().describe();
    EXPECT_NE(first.wait_for(milliseconds(0)), std::future_status::ready)
        << "the second request's time-out waited for the first request to end";
}

TEST(HttpClientLocal, NothingListeningIsATransportFailure) {
    int port;
    {
        // This server exists only to find a free port. Leaving the block closes it, so a
        // connection to that port is then refused.
        LocalServer gone([](const SeenRequest&) { return Reply{}; });
        port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    Runtime rt;
    auto http = make_http(rt);
    auto answer = rt.run(http->perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Transport);
    // Status 0 says that no HTTP answer was received at all.
    EXPECT_EQ(answer.error().status, 0);
    EXPECT_NE(answer.error().describe().find("connect"), std::string::npos) << answer.error().describe();
}

TEST(HttpClientLocal, OnlyHttpAndHttpsAreSpoken) {
    Runtime rt;
    auto http = make_http(rt);
    // A file address must be refused as an invalid request, or a caller's URL could read from the
    // local disk.
    auto answer = rt.run(http->perform({.url = "file:///etc/passwd"}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Invalid);
}

TEST(HttpClientLocal, HttpsOnlyRefusesPlainHttpBeforeAnythingIsSent) {
    LocalServer server([](const SeenRequest&) { return Reply{}; });
    Runtime rt;
    auto http = make_http(rt, {.https_only = true});
    auto answer = rt.run(http->perform({.url = server.url() + "/x", .headers = {{"Authorization", "Bearer t"}}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Invalid) << answer.error().describe();
    // Counting connections is stricter than counting requests: not even a socket was opened, so
    // the bearer token never left.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClientLocal, ARedirectIsTheAnswerAndIsNeverFollowed) {
    LocalServer server([](const SeenRequest& r) {
        // If the client did follow, the second answer would say "followed", and the bearer token
        // would have been sent to an address the server chose.
        if (r.target == "/from") return Reply{302, {{"Location", "/to"}}, "moved"};
        return Reply{200, {}, "followed"};
    });
    Runtime rt;
    auto http = make_http(rt);
    auto answer = rt.run(http->perform({.url = server.url() + "/from", .headers = {{"Authorization", "Bearer t"}}}));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->body, "moved");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/from");
}

TEST(HttpClientLocal, DownloadedFileIsPrivateAndALinkAtItsNameIsNotFollowed) {
    LocalServer server([](const SeenRequest&) { return Reply{200, {}, "secret bytes"}; });
    Runtime rt;
    auto http = make_http(rt);
    auto down = temp_file("private");
    // A mask of 0022 still lets group and others read new files, so the owner-only mode checked
    // below has to come from the client and not from a strict mask in the environment. The mask
    // belongs to the whole process, hence the restore right after the download.
    auto old_mask = ::umask(0022);
    auto got = rt.run(http->perform({.url = server.url(), .download_file = down}));
    ::umask(old_mask);
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(std::filesystem::status(down).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A link planted where the download goes must not carry the bytes elsewhere.
    auto target = temp_file("elsewhere");
    std::ofstream(target) << "untouched";
    // The first download still has this name, and create_symlink fails if the name is taken.
    std::filesystem::remove(down);
    std::filesystem::create_symlink(target, down);
    auto linked = rt.run(http->perform({.url = server.url(), .download_file = down}));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, ErrorKind::File);
    std::ifstream in(target);
    // The old text must survive whole: opening the link for writing could have emptied the target
    // even if no byte followed.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "untouched");
    std::filesystem::remove(down);
    std::filesystem::remove(target);
}

TEST(HttpClientLocal, HeaderWithLineBreakIsRefused) {
    LocalServer server([](const SeenRequest&) { return Reply{}; });
    Runtime rt;
    auto http = make_http(rt);
    // Sent as it stands, the CR LF would end the X-A header and turn the rest of the value into a
    // header of its own.
    auto answer = rt.run(http->perform({.url = server.url(), .headers = {{"X-A", "b\r\nX-Evil: 1"}}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Invalid);
    EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClientLocal, HeadGivesHeadersOfA404) {
    LocalServer server([](const SeenRequest&) {
        return Reply{404, {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "nope"};
    });
    Runtime rt;
    auto http = make_http(rt);
    auto answer = rt.run(http->head(server.url() + "/x", milliseconds(3000)));
    // A 404 is still an answer, so the result holds a response; errors are for exchanges that gave
    // none.
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(server.seen().at(0).method, "HEAD");
}

TEST(HttpClientLocal, FileUploadAndDownloadWithProgress) {
    std::string content(300'000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values, zero and line breaks included. Code
    // that treats the content as text, or stops at a zero byte, would change it.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    LocalServer server([&](const SeenRequest& r) {
        // The server compares the upload itself and answers "1" for equal and "0" for different,
        // so the content need not travel back.
        if (r.method == "POST") return Reply{200, {}, std::to_string(r.body == content)};
        return Reply{200, {}, content};
    });
    auto up = temp_file("up");
    auto down = temp_file("down");
    std::ofstream(up, std::ios::binary) << content;
    Runtime rt;
    auto http = make_http(rt);

    // Atomic because the progress callbacks may run on another thread than the one that reads the
    // values here.
    std::atomic<uint64_t> up_done{0}, up_total{0}, down_done{0};
    auto sent = rt.run(http->perform({.method = "POST",
                                      .url = server.url() + "/up",
                                      .upload_file = up,
                                      .upload_progress = [&](http::Progress p) {
                                          up_done = p.done;
                                          up_total = p.total;
                                      }}));
    ASSERT_TRUE(sent) << sent.error().describe();
    EXPECT_EQ(sent->body, "1");
    // Each report overwrites the one before, so this checks that the last one reached the full
    // size.
    EXPECT_EQ(up_done, content.size());
    EXPECT_EQ(up_total, content.size());

    auto got = rt.run(http->perform({.url = server.url() + "/down",
                                     .download_file = down,
                                     .download_progress = [&](http::Progress p) { down_done = p.done; }}));
    ASSERT_TRUE(got) << got.error().describe();
    // The bytes went to the file, so none of them may also be kept in memory as the body.
    EXPECT_TRUE(got->body.empty());
    std::ifstream in(down, std::ios::binary);
    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read.size(), content.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing 300,000 raw bytes.
    EXPECT_TRUE(read == content) << "the downloaded bytes differ";
    EXPECT_EQ(down_done, content.size());
    std::filesystem::remove(up);
    std::filesystem::remove(down);
}

TEST(HttpClientLocal, ErrorAnswerOfADownloadStaysOutOfTheFile) {
    LocalServer server([](const SeenRequest&) { return matrix_error(404, "M_NOT_FOUND", "no media"); });
    auto down = temp_file("down404");
    Runtime rt;
    auto http = make_http(rt);
    auto got = rt.run(http->perform({.url = server.url() + "/x", .download_file = down}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404);
    // The error text arrives in the body even though a file was asked for, so the caller can still
    // read the errcode; no file is left behind.
    EXPECT_NE(got->body.find("M_NOT_FOUND"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(down));
}

TEST(HttpClientLocal, AnswersLargerThanAllowedAreRefused) {
    LocalServer server([](const SeenRequest&) { return Reply{200, {}, std::string(100'000, 'x')}; });
    Runtime rt;
    auto http = make_http(rt);
    // The answer has 100,000 bytes against a limit of 1000. The request fails as a whole; it does
    // not return the first 1000.
    auto got = rt.run(http->perform({.url = server.url(), .max_body = 1000}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Transport);
}

TEST(HttpClientLocal, BadCertificateTextIsRefusedAtCreation) {
    Runtime rt;
    // The text is checked when the client is made, so a bad certificate does not first show up as
    // a failed request.
    auto http =
        http::HttpClient::create(rt.executor(), {.trust = http::TlsTrust::exactly({"not a certificate"})});
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error().kind, ErrorKind::Invalid);
}

TEST(ClientLocal, RateLimitIsWaitedOutOnlyWhenAsked) {
    std::atomic<int> calls{0};
    LocalServer server([&](const SeenRequest&) {
        // Calls come in rounds of three: two refusals, then an answer. The patient client uses
        // calls 0, 1 and 2 and leaves the counter at 3. The impatient one then meets the start of
        // a new round, is refused once and leaves it at 4.
        if (calls++ % 3 < 2)
            return matrix_error(429, "M_LIMIT_EXCEEDED", "Too Many Requests", R"("retry_after_ms":50)");
        return Reply{200, {{"Content-Type", "application/json"}}, R"({"user_id":"@me:localhost"})"};
    });
    Runtime rt;
    auto patient = make_client(rt, server.url(), {.max_retries = 3});
    auto ok = rt.run(patient->send(api::Whoami{}));
    ASSERT_TRUE(ok) << ok.error().describe();
    EXPECT_EQ(ok->user_id, "@me:localhost");
    EXPECT_EQ(calls, 3);

    auto impatient = make_client(rt, server.url());
    auto refused = rt.run(impatient->send(api::Whoami{}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is("M_LIMIT_EXCEEDED"));
    EXPECT_EQ(refused.error().retry_after_ms, 50);
    EXPECT_EQ(calls, 4);

    // A wait longer than the policy allows is not waited for.
    calls = 0;
    // The server asks for 50 ms and the policy allows 10, so the first refusal is final although
    // three retries remain.
    auto capped = make_client(rt, server.url(), {.max_retries = 3, .max_wait = milliseconds(10)});
    EXPECT_FALSE(rt.run(capped->send(api::Whoami{})));
    EXPECT_EQ(calls, 1);
}

TEST(ClientLocal, RefusedTokenReachesEverySubscriber) {
    LocalServer server([](const SeenRequest&) {
        return matrix_error(401, "M_UNKNOWN_TOKEN", "Access token has been revoked",
                            R"("soft_logout":false)");
    });
    Runtime rt;
    auto client = make_client(rt, server.url());
    // Both subscribe before the request goes out, so the change happens while they are listening.
    auto first = client->subscribe_session_changes();
    auto second = client->subscribe_session_changes();
    auto answer = rt.run(client->send(api::Whoami{}));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is("M_UNKNOWN_TOKEN"));
    EXPECT_FALSE(answer.error().soft_logout);
    // Each subscriber reads the change for itself; the first one taking it must not use it up for
    // the second.
    for (auto* r : {&first, &second})
        EXPECT_EQ(r->try_next(), (SessionChange{SessionChange::Kind::UnknownToken, false}));
    // The subscriptions outlive the client. They do not keep it alive, and its end reaches them as
    // Closed.
    client.reset();
    EXPECT_EQ(first.try_next()->kind, SessionChange::Kind::Closed);
}

TEST(ClientLocal, ExpiredTokenIsRefreshedOnceAndTheRequestRepeated) {
    LocalServer server([](const SeenRequest& r) {
        if (r.target == "/_matrix/client/v3/refresh") {
            // The refresh works only with the stored token ref-1 in the body; anything else gets a
            // 401, and the test fails.
            if (r.body.find("\"ref-1\"") == std::string::npos)
                return matrix_error(401, "M_UNKNOWN_TOKEN", "bad refresh");
            return Reply{
                200, {}, R"({"access_token":"new-token","refresh_token":"ref-2","expires_in_ms":60000})"};
        }
        auto auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
        // The first call carries old-token and is refused, the refresh gives new-token, and the
        // repeated call gets through. The caller sees only the last answer.
        if (auth != "Bearer new-token")
            return matrix_error(401, "M_UNKNOWN_TOKEN", "expired", R"("soft_logout":true)");
        return Reply{200, {}, R"({"user_id":"@me:localhost","device_id":"DEV"})"};
    });
    Runtime rt;
    auto client = Client::restore(rt.executor(), {.homeserver = server.url()},
                                  Session{"@me:localhost", "DEV", "old-token", "ref-1"})
                      .value();
    auto changes = client->subscribe_session_changes();
    auto answer = rt.run(client->send(api::Whoami{}));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(client->session()->access_token, "new-token");
    // The refresh token is replaced as well; keeping ref-1 would make the next refresh use a token
    // the server has already exchanged.
    EXPECT_EQ(client->session()->refresh_token, "ref-2");
    EXPECT_EQ(changes.try_next(), (SessionChange{SessionChange::Kind::TokensRefreshed}));
    // Nothing follows the refresh event: a refusal that the refresh has mended is not broadcast as
    // UnknownToken.
    EXPECT_EQ(changes.try_next(), std::nullopt);
    // The refresh request itself carried no access token.
    for (const auto& seen : server.seen())
        if (seen.target == "/_matrix/client/v3/refresh") {
            EXPECT_EQ(seen.headers.count("authorization"), 0u);
        }
}

TEST(ClientLocal, SoftLogoutWithoutRefreshTokenIsBroadcast) {
    LocalServer server([](const SeenRequest&) {
        return matrix_error(401, "M_UNKNOWN_TOKEN", "expired", R"("soft_logout":true)");
    });
    Runtime rt;
    auto client = make_client(rt, server.url());
    auto changes = client->subscribe_session_changes();
    EXPECT_FALSE(rt.run(client->send(api::Whoami{})));
    // The true is the server's soft_logout flag passed on, so a subscriber can tell this case from
    // the revoked token above, which carries false.
    EXPECT_EQ(changes.try_next(), (SessionChange{SessionChange::Kind::UnknownToken, true}));
}

TEST(ClientLocal, NoSessionSendsNothing) {
    LocalServer server([](const SeenRequest&) { return Reply{}; });
    Runtime rt;
    // Made with create and not restore, so there is no token to send and no user to take a server
    // name from.
    auto client = Client::create(rt.executor(), {.homeserver = server.url()}).value();
    auto answer = rt.run(client->send(api::Whoami{}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Invalid);
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(client->server_name(), "");
}

TEST(ClientLocal, HomeserverAddressIsChecked) {
    Runtime rt;
    // In turn these have no http or https scheme, a scheme that is not spoken, and a query.
    for (const char* bad : {"localhost:8448", "ftp://x", "https://x/?a=b"})
        EXPECT_FALSE(Client::create(rt.executor(), {.homeserver = bad})) << bad;
    auto ok = Client::create(rt.executor(), {.homeserver = "https://x:8448/"});
    ASSERT_TRUE(ok);
    // The trailing slash is dropped, so request paths, which begin with a slash, can follow the
    // address directly.
    EXPECT_EQ(ok.value()->homeserver(), "https://x:8448");
}

TEST(ClientLocal, RestoredSessionGivesUserAndServer) {
    Runtime rt;
    auto client =
        Client::restore(rt.executor(), {.homeserver = "https://x"}, Session{"@a:example.org", "D", "t"});
    ASSERT_TRUE(client);
    EXPECT_EQ(client.value()->user_id()->str(), "@a:example.org");
    // The server name is the part of the user id after the colon, not the host of the address,
    // which is x here.
    EXPECT_EQ(client.value()->server_name(), "example.org");
    // A user id of "a" has neither the leading @ nor a server part, so restore fails at once and
    // not at the first request.
    EXPECT_FALSE(Client::restore(rt.executor(), {.homeserver = "https://x"}, Session{"a", "D", "t"}));
}

TEST(ClientLocal, ACallInFlightOutlivesTheLastOtherReference) {
    LocalServer server([](const SeenRequest&) {
        // The delay of 200 ms keeps the call unanswered while the test drops its reference.
        return Reply{200, {}, R"({"user_id":"@me:localhost"})", milliseconds(200)};
    });
    Runtime rt;
    auto client = make_client(rt, server.url());
    auto changes = client->subscribe_session_changes();
    auto pending = spawn_future(rt.executor(), client->send(api::Whoami{}));
    // The running call now has to keep the client alive by itself, as the caller holds nothing but
    // the future and the subscription.
    client.reset();
    auto answer = std::move(*pending.get());
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->user_id, "@me:localhost");
    // Once the call is over the client is gone, and its broadcast says so.
    EXPECT_EQ(changes.try_next()->kind, SessionChange::Kind::Closed);
}
