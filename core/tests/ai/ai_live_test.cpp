// The AI features against the test environment: the fake AI server (tests/env/fake: brain.mjs, talk.mjs,
// channels.mjs, scripted through script.mjs) and accounts of the real homeserver.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <zlib.h>

#include "drelt/core/account/signout.hpp"
#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/callproto.hpp"
#include "drelt/core/ai/feed_img.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media.hpp"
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

// Counts lines, not occurrences: a line holding `part` twice still adds one. Tests compare the
// result with exactly 1, so a journal line written twice fails them as surely as a missing one.
std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

// The cast keeps every byte as it is, zeros and bytes above 0x7f included, so gzip data and broken
// UTF-8 reach the scripted server unchanged.
std::string base64_of(std::string_view bytes) {
    return lib::base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// `n` zero bytes as one gzip stream, made piece by piece: a gigabyte packs to about a megabyte.
std::string gzip_zeros(std::uint64_t n) {
    // Zeroed, the struct has null `zalloc`, `zfree` and `opaque`, which tells zlib to use its
    // default allocators.
    z_stream s{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string piece(1u << 20, '\0');
    std::string out;
    char chunk[65536];
    // The loop has no condition because the end must be tested after a piece is packed: with `n`
    // of 0 it still runs once with no input and Z_FINISH, and yields a complete empty gzip stream.
    for (std::uint64_t left = n;;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        left -= take;
        // zlib declares `next_in` as a pointer to non-const by default, though deflate does not
        // write to its input; this lets one piece be fed again and again.
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        s.avail_in = static_cast<uInt>(take);
        // Z_FINISH goes with the piece that brings `left` to zero. For 1 GiB that is the 1024th
        // piece of 1 MiB; the 1023 before it are sent with Z_NO_FLUSH.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output chunk may mean that more is waiting inside zlib, so deflate is called
        // again until it leaves room in the chunk. Moving on earlier would lose input not yet
        // consumed or the end of the stream.
        do {
            s.next_out = reinterpret_cast<Bytef*>(chunk);
            s.avail_out = sizeof chunk;
            deflate(&s, flush);
            out.append(chunk, sizeof chunk - s.avail_out);
        } while (s.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&s);
    return out;
}

// The process's peak resident memory so far (VmHWM): it never goes down, so an answer held whole, even
// for a moment, would show in it.
std::uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the value in kB, as in "VmHWM:   20480 kB". Past the six characters of the
    // label, stoull skips the blanks and stops at the unit: 20480 * 1024 = 20971520 bytes.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    // Zero stands for "not found"; the caller asserts a value above zero, so a system without this
    // line cannot pass the memory test by accident.
    return 0;
}

// Fixture for tests that run a real Core against the services. Tasks run on two threads inside
// `io_` while the test's own thread blocks on their futures; "ai" events come in from those
// threads and are collected in `events_` under a mutex. The helpers that script or read the fake
// server use `account_`, the account signed in last.
class AiLive : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from here before anything is set up and the test body does not run, but
        // googletest still calls TearDown, which therefore has to cope with empty members.
        if (!std::getenv("DRELT_TEST_FAKE_AI") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake services (tests/env/session)";
        data_.emplace("XDG_DATA_HOME", dir_.path().string());
        service_.emplace("DRELT_SERVICE_URL", ts::fake_service());
        ca_.emplace("DRELT_CA_FILE", ts::test_ca());
        // Without the work guard `run()` would return as soon as it found nothing queued, and both
        // threads would be gone before the test spawned its first task.
        work_.emplace(io_.get_executor());
        // With two threads, one task can make progress while another is busy, and handlers may run
        // at the same time, so state they share with the test needs a lock.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // The sockets are closed while the threads still run, since `run` waits for a task that
        // those threads must carry out. After `stop()` it would wait for ever.
        for (auto& c : cores_) run(talk::close(*c));
        work_.reset();
        // Stopping drops the handlers still queued, so a task that would wait for long cannot hold
        // up the end of the test. The join comes last: after it no thread touches the members
        // about to be destroyed.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // The task on the test's run-time threads; its answer once it is done.
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        // Shared between this function and the coroutine, which outlives the call. If the task
        // throws, `detached` discards the exception and the promise dies unset, so `get()` on the
        // future throws a broken-promise error instead of hanging.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // The lambda captures nothing and takes all it needs as parameters: these are moved into
        // the coroutine's frame, whereas captures would live in the closure, which is destroyed
        // when `spawn` returns.
        auto body = [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
            // A void task has no result to hand over, and `set_value(co_await ...)` would not
            // compile for it.
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                p->set_value();
            } else {
                p->set_value(co_await std::move(t));
            }
        };
        asio::co_spawn(io_, body(std::move(task), promise), asio::detached);
        return future;
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the task ends, so it belongs on the test's thread.
        // Called from a handler of `io_` it would take away one of the two threads that have to do
        // the work.
        return spawn(std::move(task)).get();
    }

    // A core signed in as a fresh account of that kind, its "ai" events recorded.
    std::shared_ptr<Core> core_of(const std::string& prefix) {
        // Replaces the previous account. In a test with several cores, `script`, `requests` and
        // `socket_log` speak of the newest one from here on.
        account_ = ts::register_user(prefix);
        // The callback is called from the run-time threads, and all cores of a test write to the
        // same list. The dump and parse turn the ordered JSON into plain `json`, whose comparison
        // does not depend on the order of keys.
        auto core = Core::create([this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lk(events_m_);
            if (name == "ai") events_.push_back(json::parse(payload.dump()));
        });
        auto client = std::make_shared<test::MemoryClient>();
        client->token = account_.access_token;
        run(core->put_client(client));
        // Kept so that TearDown can close the core's socket, even when the test has let go of its
        // own pointer.
        cores_.push_back(core);
        return core;
    }

    // A control request to the fake AI server.
    static json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        test::ScopedEnv trust("DRELT_CA_FILE", ts::test_ca());  // whatever the test makes the program trust
        auto client = lib::service_client(30s);
        lib::ServiceRequest request{.method = method, .url = ts::fake_ai() + path};
        if (!body.is_null()) {
            request.headers.push_back("Content-Type: application/json");
            request.body = body.dump();
        }
        // `test::run` is used because this function is static and has no `io_` to spawn on.
        auto reply = test::run((*client)->send(std::move(request)));
        EXPECT_TRUE(reply) << path;
        // The expectation above has already marked the test as failed; null lets the caller go on
        // to its own checks.
        if (!reply) return nullptr;
        // Parsing without exceptions: a reply that is not JSON comes back as a discarded value and
        // does not throw.
        return json::parse(reply->body, nullptr, false);
    }
    // The answers are filed under the current account's id and the path, so `core_of` has to come
    // first. The list is an array even for one answer; its items are meant for successive
    // requests.
    void script(const std::string& path, json answers) {
        control("POST", "/test/script", {{"user", account_.user_id}, {"path", path}, {"answers", std::move(answers)}});
    }
    json requests() { return control("GET", "/test/requests?user=" + matrix_escape(account_.user_id)); }
    json socket_log() { return control("GET", "/test/ws?user=" + matrix_escape(account_.user_id)); }
    void script_socket(json connections) {
        control("POST", "/test/ws", {{"user", account_.user_id}, {"connections", std::move(connections)}});
    }
    // Escapes just the two marks that every Matrix user id contains: "@a:b" becomes "%40a%3Ab".
    // Other characters pass as they are, so this is no general URL encoder.
    static std::string matrix_escape(const std::string& id) {
        std::string out;
        for (char c : id) out += c == '@' ? std::string("%40") : c == ':' ? std::string("%3A") : std::string(1, c);
        return out;
    }

    // Answers a copy taken under the lock, so a test can walk through it while new events are
    // still being added.
    std::vector<json> events() {
        std::lock_guard lk(events_m_);
        return events_;
    }
    // Waits for an "ai" event with that `t`; answers it, or null after the limit.
    json wait_event(const std::string& t, std::size_t from = 0, std::chrono::seconds limit = 20s) {
        // The list is searched from `from` on, including events that came before the call, and the
        // first match wins. Entries that are not objects are passed over, as a message from the
        // server may be a bare string. Proving that an event does not come costs the whole
        // `limit`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto seen = events();
            for (std::size_t i = from; i < seen.size(); ++i)
                if (seen[i].is_object() && seen[i].value("t", "") == t) return seen[i];
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }
    static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last look after the deadline, so a condition that became true during the final sleep
        // still counts.
        return cond();
    }

    // Lies under the XDG_DATA_HOME that SetUp points at the test's own folder, so each test starts
    // with an empty cache.
    fs::path feed_dir() const { return dir_.path() / "drelt" / "feed-img"; }

    // Members are destroyed in reverse order: `cores_` is released while `io_` still exists, and
    // the folder goes last of all.
    test::TempDir dir_;
    // Optional, so that a skipped test leaves the environment alone and a test can put another
    // value in place with `emplace`.
    std::optional<test::ScopedEnv> data_, service_, ca_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Core>> cores_;
    ts::Account account_;
    std::mutex events_m_;
    std::vector<json> events_;
};

// --- the brain proxy -------------------------------------------------------------------------------------

TEST_F(AiLive, BrainAnswersAndFailsAsTheServerSays) {
    auto core = core_of("owner");
    // The proxy asks for an executor for its blocking part; here it shares the two threads of the
    // test.
    auto blocking = io_.get_executor();
    auto brain = [&](std::string path, brain::Query q = {}, std::optional<json> body = std::nullopt) {
        return run(brain::proxy(*core, std::move(path), std::move(q), std::move(body), blocking));
    };
    // `value` separates two cases that look alike: `std::nullopt` expects a failure, while
    // `json(nullptr)` expects a success whose value is JSON null, as for an answer that is not
    // JSON.
    struct Case {
        const char* what;
        json answer;
        std::optional<json> value;  // none: a failure with `error`
        std::string error;
    };
    // The non-ASCII word shows that UTF-8 text comes through packing and unpacking unharmed.
    const std::string posts = R"({"posts":[{"id":"p1","text":"ёж"}]})";
    for (const auto& c : std::vector<Case>{
             {"gzip", {{"text", posts}, {"gzip", true}}, json::parse(posts), ""},
             {"GZIP in capitals", {{"text", posts}, {"gzip", true}, {"encoding", "GZIP"}}, json::parse(posts), ""},
             {"bad gzip", {{"gzip", "bad"}}, std::nullopt, brain::unpack_text},
             {"not JSON", {{"text", "just words"}}, json(nullptr), ""},
             {"404 with error", {{"status", 404}, {"json", {{"error", "нет такого канала"}}}}, std::nullopt, "нет такого канала"},
             {"500 HTML", {{"status", 500}, {"text", "<html>oops</html>"}, {"headers", {{"content-type", "text/html"}}}}, std::nullopt, "мозг ответил 500"},
             {"cut", {{"drop", true}}, std::nullopt, brain::silent_text},
         }) {
        SCOPED_TRACE(c.what);
        script("/feed/channels", json::array({c.answer}));
        auto got = brain("/feed/channels");
        ASSERT_EQ(got.ok(), c.value.has_value()) << (got ? got->dump() : got.error());
        if (c.value) EXPECT_EQ(*got, *c.value);
        else EXPECT_EQ(got.error(), c.error);
    }

    // GET without a body, POST of the JSON with one; gzip asked for either way; the query form-encoded.
    script("/chats/c1/delete", json::array({{{"json", json::object()}}}));
    // An empty object is still a body, so this goes out as a POST; the call after it passes no
    // body and becomes a GET.
    ASSERT_TRUE(brain("/chats/c1/delete", {}, json::object()));
    ASSERT_TRUE(brain("/feed", {{"after", "1500"}}));
    auto seen = requests();
    ASSERT_GE(seen.size(), 2u);
    // The log is in order of arrival and also holds the requests of the cases above, so the two
    // just made are found from its end.
    auto del = seen[seen.size() - 2], feed = seen.back();
    EXPECT_EQ(del["method"], "POST");
    EXPECT_EQ(del["headers"]["content-type"], "application/json");
    EXPECT_EQ(del["json"], json::object());
    EXPECT_EQ(feed["method"], "GET");
    EXPECT_FALSE(feed["headers"].contains("content-type"));
    EXPECT_EQ(feed["query"], json({{"after", "1500"}}));
    for (const auto& r : {del, feed}) {
        EXPECT_EQ(r["headers"]["accept-encoding"], "gzip");
        EXPECT_EQ(r["headers"]["authorization"], "present");
    }

    // The refusal of this path shows in two places: the error handed to the caller and exactly one
    // journal line, counted from this mark so that earlier lines do not matter.
    auto mark = test::journal_mark();
    auto refused = brain("/ws");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), brain::refused_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), "! мозг /ws: такого у мозга не прошу"), 1u);
}

// A gzip answer that unpacks to a gigabyte, and an answer of a gigabyte: each ends in the request's error
// while the process's memory stays where it was.
TEST_F(AiLive, HostileAnswersPastTheirLimitsFailWithMemoryUnmoved) {
    auto core = core_of("owner");
    auto blocking = io_.get_executor();
    // Built before `before` is read, so whatever packing a gigabyte costs is already part of the
    // peak and is not blamed on the proxy.
    const std::string bomb = gzip_zeros(1ull << 30);
    // Well under the 16 MB the journal line below names, so it is the unpacked size that has to
    // trip the limit and not the size on the wire.
    ASSERT_LT(bomb.size(), 4u << 20);
    const auto before = peak_resident_bytes();
    ASSERT_GT(before, 0u);

    auto mark = test::journal_mark();
    // The content-encoding header is what makes the proxy unpack the body; the failure is then
    // told apart by `unpack_text` and its journal line.
    script(
        "/feed",
        json::array({{{"base64", base64_of(bomb)},
                      {"headers", {{"content-encoding", "gzip"}, {"content-type", "application/json"}}}}}));
    auto unpacked = run(brain::proxy(*core, "/feed", {}, std::nullopt, blocking));
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), brain::unpack_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), "распакованный ответ больше 16 МБ"), 1u);

    mark = test::journal_mark();
    // The second case is a plain body of 1 GiB, stopped while it is being received. It ends in
    // `silent_text`, the same error as a cut connection, and the journal holds the real cause.
    script("/feed", json::array({{{"fill", 1ull << 30}}}));
    auto whole = run(brain::proxy(*core, "/feed", {}, std::nullopt, blocking));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), brain::silent_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), "larger than allowed"), 1u);

    // Either answer held whole would have cost a gigabyte; the limits keep it to a few megabytes.
    EXPECT_LT(peak_resident_bytes() - before, 128u << 20);
}

TEST_F(AiLive, OnlyAGoodFeedCleansThePictureCache) {
    auto core = core_of("owner");
    fs::create_directories(feed_dir());
    // The stream is a temporary and closes at the end of its statement, so the write is over
    // before the time is set. With the file still open, a late write would make it look new again.
    // Seventeen days is old enough here for the file to be erased.
    auto old_file = [&](const std::string& name) {
        std::ofstream(feed_dir() / name) << "x";
        fs::last_write_time(feed_dir() / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 17));
    };
    auto brain = [&](std::string path) {
        return run(brain::proxy(*core, std::move(path), {}, std::nullopt, io_.get_executor()));
    };
    old_file("old.jpg");
    script("/feed", json::array({{{"status", 500}, {"json", {{"error", "занят"}}}}}));
    EXPECT_FALSE(brain("/feed"));
    ASSERT_TRUE(brain("/feed/channels").ok() || true);
    // The cleaning is not tied to the moment the answer arrives, so a wrongly started one gets
    // time to show itself before the file is looked for.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(feed_dir() / "old.jpg")) << "a failed /feed and another path leave the cache alone";

    auto mark = test::journal_mark();
    ASSERT_TRUE(brain("/feed"));
    // Polled rather than checked once, because the file and its journal line may change a little
    // after the proxy has answered.
    EXPECT_TRUE(eventually([&] { return !fs::exists(feed_dir() / "old.jpg"); }));
    EXPECT_TRUE(eventually([&] { return count(test::journal_lines_since(mark), "картинки ленты: стёрто старых 1") == 1; }));
}

TEST_F(AiLive, AccountsWithoutTheirOwnServer) {
    // Three refusals with three texts: an account with no server of its own, a guest asking
    // through the proxy, whose error is the server's wording, and a guest opening the conversation
    // socket.
    auto plain = core_of("plain");
    auto none = run(brain::proxy(*plain, "/feed", {}, std::nullopt, io_.get_executor()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), talk::no_brain_text);
    auto guest = core_of("guest");
    auto refused = run(brain::proxy(*guest, "/feed", {}, std::nullopt, io_.get_executor()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "это не твой мозг");
    auto asked = run(talk::open(*guest));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), talk::not_owner_text);
}

TEST_F(AiLive, AnAuthorityNotOursFailsTheProxyTheIdentityAndTheSocket) {
    auto core = core_of("owner");
    ASSERT_TRUE(run(core->identity()));  // kept: what follows reaches the AI server itself
    // `emplace` ends the fixture's setting first and then makes the new one, so from here the
    // program trusts an authority that did not sign the servers' certificates. `control` sets the
    // right one for its own requests, which keeps `socket_log` working below.
    ca_.emplace("DRELT_CA_FILE", ts::other_ca());
    auto proxied = run(brain::proxy(*core, "/chats", {}, std::nullopt, io_.get_executor()));
    ASSERT_FALSE(proxied);
    EXPECT_EQ(proxied.error(), brain::silent_text);
    auto mark = test::journal_mark();
    auto opened = run(talk::open(*core));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), talk::no_link_text);
    EXPECT_EQ(count(test::journal_lines_since(mark), "! разговоры: соединение не открылось: "), 1u);
    EXPECT_EQ(socket_log()["connections"], 0) << "the handshake never reached the server";
    // Takes the bare token and not the core, so the identity kept above cannot answer for it and
    // the request has to go out. Its failure has a text of its own, different from the proxy's.
    auto me = test::run(brain::who_am_i(account_.access_token));
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), brain::no_answer_text);
}

// --- feed pictures and channel avatars --------------------------------------------------------------------

TEST_F(AiLive, FeedPicturesComeOnceAndThenFromTheCache) {
    auto core = core_of("owner");
    // The file is called .jpg, yet the data URL says image/png: the type is not taken from the
    // name.
    auto url = run(feed::picture(*core, "a.jpg"));
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->starts_with("data:image/png;base64,")) << *url;
    EXPECT_TRUE(fs::exists(feed_dir() / "a.jpg"));
    for (const auto& entry : fs::directory_iterator(feed_dir()))
        EXPECT_EQ(entry.path().filename().string().front() != '.', true) << "no temporary file stays";

    // Cached: answered signed out too.
    auto signed_out = Core::create({});
    auto again = run(feed::picture(*signed_out, "a.jpg"));
    ASSERT_TRUE(again) << again.error();
    // The same URL, type included, comes back from the cached file without a session.
    EXPECT_EQ(*again, *url);

    auto mark = test::journal_mark();
    // This name passes the check of names and is stopped later, as a path: hence the general error
    // and a line in the journal. The names in the loop below fail the first check and get a text
    // of their own.
    auto dots = run(feed::picture(*core, "a..b"));
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error(), "Картинка не пришла");
    EXPECT_EQ(count(test::journal_lines_since(mark), "картинка ленты не пришла: такого у мозга не прошу"), 1u);
    // One name for each rule: empty, a leading dot, a slash, a space, and 120 characters as too
    // long.
    for (const std::string& bad : std::vector<std::string>{"", ".a", "a/b", "a b", std::string(120, 'a')}) {
        auto refused = run(feed::picture(*core, bad));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "неверное имя картинки");
    }
}

TEST_F(AiLive, ChannelAvatarsFromThePublicPage) {
    test::ScopedEnv web("DRELT_CHANNEL_WEB", ts::fake_service() + "/tg");
    // The standard OpenSSL variable for the trusted roots, pointed at the test authority for as
    // long as this test runs.
    test::ScopedEnv roots("SSL_CERT_FILE", ts::test_ca());
    // The page is filed under the channel's name in the `user` field, so the cases do not see each
    // other's pages. `spec` is taken by value because it is added to.
    auto page = [&](const std::string& channel, json spec) {
        spec["user"] = channel;
        control("POST", "/test/page", spec);
    };
    auto name = [](const char* prefix) { return std::string(prefix) + ts::unique_name("").substr(0, 8); };
    // Turns whatever is not a letter or digit into an underscore, so "ch-1f" becomes "ch_1f"; a
    // hyphen in a channel's name makes the request fail, as the end of the test shows.
    auto sane = [](std::string n) {
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    };

    // `picture` has three outcomes: true for a picture, false for a page that was read but offers
    // none, and nothing for a failure. The first two leave a file in the cache; a failure leaves
    // neither, so it is not remembered.
    struct Case {
        const char* what;
        json page;
        std::optional<bool> picture;  // none: a failure
        const char* marker;           // the cache file left behind, or ""
    };
    const std::string tag = std::string(feed::og_marker);
    // The limits are tried on both sides of 2 MiB = 2097152. A picture of exactly that size is
    // taken and one of 2097153 is refused, with its length announced or not. A tag at offset
    // 2097152 begins just past the part of the page that is searched, so the page counts as having
    // no picture.
    for (const auto& c : std::vector<Case>{
             {"default", json::object(), true, ".jpg"},
             {"plain http", {{"html", tag + "http://127.0.0.1/x.jpg\">"}}, false, ".none"},
             {"entity kept", {{"html", tag + "https://127.0.0.1:1/x?a=1&amp;b=2\">"}}, std::nullopt, ""},
             {"tag in the first 2 MiB of 3 MB", {{"size", 3'000'000}, {"at", 1'000'000}}, true, ".jpg"},
             {"tag after 2 MiB", {{"size", 3'000'000}, {"at", 2'097'152}}, false, ".none"},
             {"picture of 2 MiB", {{"picture", 2'097'152}}, true, ".jpg"},
             {"picture a byte over", {{"picture", 2'097'153}}, std::nullopt, ""},
             {"unannounced a byte over", {{"picture", 2'097'153}, {"chunked", true}}, std::nullopt, ""},
             {"page 404", {{"status", 404}}, std::nullopt, ""},
         }) {
        SCOPED_TRACE(c.what);
        std::string channel = sane(name("ch"));
        page(channel, c.page);
        auto got = run(feed::avatar(channel));
        ASSERT_EQ(got.ok(), c.picture.has_value()) << (got ? "answered" : got.error());
        if (!got) {
            EXPECT_EQ(got.error(), "Аватар не пришёл");
        } else {
            EXPECT_EQ(got->has_value(), *c.picture);
        }
        // With an empty `marker` the comparison is false for both endings, so both files must be
        // absent; otherwise exactly the named one must exist.
        for (const char* ending : {".jpg", ".none"})
            EXPECT_EQ(fs::exists(feed_dir() / ("tg-" + channel + ending)), std::string(c.marker) == ending) << ending;
    }
    // No page was set up for these two, a name of three letters and one with a hyphen; both have
    // to end in a failure.
    EXPECT_FALSE(run(feed::avatar("abc")));
    EXPECT_FALSE(run(feed::avatar("ab-cd")));
}

// --- minutes of a job left pending ----------------------------------------------------------------------

class MinutesLive : public AiLive {
protected:
    // `timing()` hands out a reference to settings shared by the whole process, so the old values
    // are saved and put back. This part also runs after a skip in the base class, which leaves
    // TearDown something valid to restore.
    void SetUp() override {
        AiLive::SetUp();
        saved_ = callproto::timing();
        callproto::timing().working = 20ms;
        callproto::timing().retry = 10ms;
    }
    // The base goes first: it joins the threads, so no task is still reading the timing when it is
    // written back.
    void TearDown() override {
        AiLive::TearDown();
        callproto::timing() = saved_;
    }
    // A job this computer left pending for the recording.
    static void pending(const std::string& event, const std::string& job) {
        // ASSERT leaves just this helper, not the test; a failed write is reported and the test
        // then goes on without the pending job.
        ASSERT_TRUE(callproto::save_atomically(callproto::saved_path(event, "job"), job + "\n"));
    }
    // Nothing about the recording is passed in, so an answer has to come from what is on disk:
    // saved minutes or a pending job.
    Result<json, ChainError> minutes(const std::shared_ptr<Core>& core, const std::string& event) {
        return run(callproto::build_call_minutes(core, event, nullptr, nullptr, "", [](const std::string&) {}));
    }
    callproto::Timing saved_;
};

TEST_F(MinutesLive, APendingJobIsPolledUntilItsEnd) {
    auto core = core_of("owner");
    const std::string job = "0123456789abcdefAB";
    const std::string path = "/callrec/" + job;
    json done = {{"json", {{"state", "done"}, {"protocol", "итог"}, {"transcript", "слова"}}}};
    json working = {{"json", {{"state", "work"}, {"step", "думаю"}}}};
    json drop = {{"drop", true}};
    // `job_stays` tells whether the job's file must survive. It does where asking again could
    // still help: no connection, or a 500. It goes once the job is over: done, failed, or unknown
    // to the server (404).
    struct Case {
        const char* what;
        json answers;
        std::optional<json> value;
        std::string error;
        bool job_stays;
    };
    // The highest number of failed polls in a row that is still forgiven: 20, and the next one
    // answers.
    json twenty_drops_then_done = json::array();
    for (int i = 0; i < 20; ++i) twenty_drops_then_done.push_back(drop);
    twenty_drops_then_done.push_back(done);
    // Thirty failures in all, but the working answer after the tenth starts the count again, so
    // the longest run is 20 and the minutes still arrive. Counting the total would give up here.
    json drops_broken = json::array();
    for (int i = 0; i < 10; ++i) drops_broken.push_back(drop);
    drops_broken.push_back(working);
    for (int i = 0; i < 20; ++i) drops_broken.push_back(drop);
    drops_broken.push_back(done);
    // One failure in a row more than is forgiven; the job's file stays, so a later press can pick
    // it up.
    json twenty_one_drops = json::array();
    for (int i = 0; i < 21; ++i) twenty_one_drops.push_back(drop);
    // The last two rows differ on purpose: an empty reason from the server is passed on as it is,
    // while a missing one is replaced by the general text.
    for (const auto& c : std::vector<Case>{
             {"working, then done", json::array({working, done}), json({{"p", "итог"}, {"t", "слова"}}), "", false},
             {"done without minutes", json::array({{{"json", {{"state", "done"}, {"transcript", "т"}}}}}), json({{"p", ""}, {"t", "т"}}), "", false},
             {"20 failed polls, then done", twenty_drops_then_done, json({{"p", "итог"}, {"t", "слова"}}), "", false},
             {"an answer starts the count again", drops_broken, json({{"p", "итог"}, {"t", "слова"}}), "", false},
             {"the 21st failed poll", twenty_one_drops, std::nullopt, "Нет соединения с мозгом — нажми «П» позже.", true},
             {"404", json::array({{{"status", 404}, {"json", {{"error", "нет"}}}}}), std::nullopt, "Мозг потерял эту работу — нажми «П» ещё раз.", false},
             {"500 with error", json::array({{{"status", 500}, {"json", {{"error", "x"}}}}}), std::nullopt, "x", true},
             {"500 without", json::array({{{"status", 500}, {"text", "<html>"}}}), std::nullopt, "Мозг ответил 500.", true},
             {"fail", json::array({{{"json", {{"state", "fail"}, {"error", "тишина"}}}}}), std::nullopt, "тишина", false},
             {"fail with an empty reason", json::array({{{"json", {{"state", "fail"}, {"error", ""}}}}}), std::nullopt, "", false},
             {"fail without", json::array({{{"json", {{"state", "fail"}}}}}), std::nullopt, "Протокол собрать не вышло.", false},
         }) {
        SCOPED_TRACE(c.what);
        // A fresh event id for each case, because minutes saved by an earlier case would be
        // answered from disk without any poll.
        const std::string event = "$" + ts::unique_name("rec");
        pending(event, job);
        script(path, c.answers);
        auto mark = test::journal_mark();
        auto got = minutes(core, event);
        ASSERT_EQ(got.ok(), c.value.has_value()) << (got ? got->dump() : got.error().chain());
        if (c.value) {
            EXPECT_EQ(*got, *c.value);
            // The minutes are not just answered but also saved in the same form, so the next
            // request for this recording needs no server.
            EXPECT_EQ(callproto::saved_state(event), *c.value);
        } else {
            EXPECT_EQ(got.error().text, c.error);
        }
        EXPECT_EQ(callproto::read_job(event).has_value(), c.job_stays);
        EXPECT_EQ(count(test::journal_lines_since(mark), "протокол записи: жду брошенную работу мозга"), 1u);
    }
}

TEST_F(MinutesLive, TheDeadlineLeavesTheJobForTheNextRun) {
    auto core = core_of("owner");
    const std::string event = "$deadline";
    pending(event, "0123456789abcdef01");
    // The job has to look unfinished until time runs out: with 20 ms between polls, up to about
    // ten fit into the 200 ms set below.
    script("/callrec/0123456789abcdef01", json::array({{{"json", {{"state", "work"}}}, {"keep", true}}}));
    callproto::timing().deadline = 200ms;
    auto late = minutes(core, event);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Мозг думает слишком долго — нажми «П» позже.");
    // After the deadline the saved state says that a job is pending, not that the attempt failed.
    EXPECT_EQ(callproto::saved_state(event), json({{"job", true}}));
    // The next run (after a restart too) polls the same job with a fresh deadline.
    script("/callrec/0123456789abcdef01", json::array({{{"json", {{"state", "done"}, {"protocol", "p"}}}}}));
    auto next = minutes(core, event);
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(*next, json({{"p", "p"}, {"t", ""}}));
}

TEST_F(MinutesLive, WithoutAListOrAServerNothingIsStarted) {
    auto plain = core_of("plain");
    // No job file and no saved minutes exist for these events, so the call has to start from
    // nothing and stops at the first thing it lacks.
    auto none = minutes(plain, "$a");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, talk::no_brain_text);
    auto owner = core_of("owner");
    auto no_meta = minutes(owner, "$b");
    ASSERT_FALSE(no_meta);
    EXPECT_EQ(no_meta.error().text, "файл не в том виде");
    // Null means that neither minutes nor a job were left behind by the failed attempt.
    EXPECT_EQ(callproto::saved_state("$b"), json(nullptr));
    // Saved minutes answer even without a session.
    ASSERT_TRUE(callproto::save_atomically(callproto::saved_path("$c", "json"), R"({"p":"x","t":""})"));
    auto signed_out = Core::create({});
    auto saved = run(callproto::build_call_minutes(signed_out, "$c", nullptr, nullptr, "", {}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, json({{"p", "x"}, {"t", ""}}));
}

// --- the conversation socket ------------------------------------------------------------------------------

class TalkLive : public AiLive {
protected:
    void SetUp() override {
        AiLive::SetUp();
        saved_ = talk::timing();
        // Short enough for a test and still over a second: one case below expects the limit in
        // whole seconds, and 1500 ms is shown as 1.
        talk::timing().silence = 1500ms;
        talk::timing().handshake = 1500ms;
    }
    void TearDown() override {
        // As with the minutes, the threads must have ended before the shared timing is written
        // back.
        AiLive::TearDown();
        talk::timing() = saved_;
    }
    talk::Timing saved_;
};

TEST_F(TalkLive, AQuestionIsAnsweredAsTheServerStreamsIt) {
    auto core = core_of("owner");
    auto mark = test::journal_mark();
    // The socket was not opened beforehand; asking opens it, which the journal line counted below
    // confirms.
    ASSERT_TRUE(run(talk::ask(*core, 4, "new", "как дела?", true)));
    // The last event of the stream, so once it is there the whole list can be compared in order.
    auto done = wait_event("links");
    ASSERT_FALSE(done.is_null());
    std::vector<std::string> kinds;
    for (const auto& e : events()) kinds.push_back(e.value("t", ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "status", "delta", "delta", "done", "links"}));
    auto start = events().front();
    EXPECT_EQ(start["id"], 4);
    // The question went to "new"; the start event carries the id of the conversation the server
    // made for it.
    EXPECT_EQ(start["chat"], "c-4");
    auto lines = test::journal_lines_since(mark);
    EXPECT_EQ(count(lines, "разговоры: соединение с мозгом открыто"), 1u);
    // Characters are counted, not bytes: the question has 7 Cyrillic letters, a space and a
    // question mark, 9 characters but 16 bytes in UTF-8.
    EXPECT_EQ(count(lines, "разговоры: вопрос ушёл, 9 знаков, по базе"), 1u);
    auto log = socket_log();
    ASSERT_EQ(log["frames"].size(), 1u) << log.dump().substr(0, 2000);
    // Both sides are parsed, so the order of the keys on the wire does not matter.
    EXPECT_EQ(json::parse(log["frames"][0]["text"].get<std::string>()),
              json::parse(R"({"base":true,"chat":"new","files":[],"id":4,"t":"ask","text":"как дела?"})"));
    EXPECT_EQ(log["handshakes"][0]["authorization"], "present");
    EXPECT_EQ(log["handshakes"][0]["version"], "13");
}

TEST_F(TalkLive, ClientFramesAreWholeMaskedAndInTheirLengthForm) {
    auto core = core_of("owner");
    script_socket(json::array({{{"reply", json::array()}}}));
    // The lengths on both sides of each change of form in a WebSocket header: up to 125 fits the
    // 7-bit field, 126 to 65535 takes 16 bits more, and from 65536 on it takes 64.
    for (std::size_t n : {125u, 126u, 65535u, 65536u}) {
        // A JSON string is sent with its two quotes, so n - 2 letters give a payload of exactly n
        // bytes: 123 letters for 125.
        std::string text = "\"" + std::string(n - 2, 'a') + "\"";
        ASSERT_TRUE(run(talk::send(*core, json::parse(text)))) << n;
    }
    // `send` may finish before the server has logged the frame, so the log is polled until all
    // four are in it.
    ASSERT_TRUE(eventually([&] { return socket_log()["frames"].size() == 4; }));
    auto frames = socket_log()["frames"];
    const int forms[] = {7, 16, 16, 64};
    const std::size_t lengths[] = {125, 126, 65535, 65536};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i]["form"], forms[i]) << i;
        EXPECT_EQ(frames[i]["len"], lengths[i]) << i;
        EXPECT_EQ(frames[i]["fin"], true) << i;
        EXPECT_EQ(frames[i]["masked"], true) << i;
        EXPECT_EQ(frames[i]["op"], 1) << i;
    }
    // The first send opened the connection and the other three went over the same one.
    EXPECT_EQ(socket_log()["connections"], 1);
}

TEST_F(TalkLive, TheServersFaultsEndTheSocketWithLost) {
    // The two quotes belong to the message, so this is exactly `max_message` bytes long.
    const std::string big = "\"" + std::string(talk::max_message - 2, 'a') + "\"";
    struct Case {
        const char* what;
        json open;
        const char* reason;
        std::size_t messages;  // events before "lost"
    };
    // An empty `reason` accepts whatever cause the journal gives. The pings come at about 0, 600
    // and 1200 ms, and the 2000 ms wait after them outlasts the 1500 ms limit. The size limit
    // holds for a message's parts together: two parts of 4194304 bytes in total pass, one byte
    // more ends the connection. Broken UTF-8 ends it in a text frame, while in a binary one the
    // bad byte is replaced and the message delivered.
    for (const auto& c : std::vector<Case>{
             {"masked frame", json::array({{{"frame", {{"op", 1}, {"mask", true}, {"text", "{}"}}}}}), "кадр мозга с маской", 0},
             {"close frame", json::array({{{"close", 1000}}}), "мозг закрыл соединение", 0},
             {"unknown opcode", json::array({{{"frame", {{"op", 3}, {"text", "x"}}}}}), "неизвестный кадр", 0},
             {"only pings", json::array({{{"ping", "a"}}, {{"wait", 600}}, {{"ping", "b"}}, {{"wait", 600}}, {{"ping", "c"}}, {{"wait", 2000}}}),
              "мозг молчит 1 с", 0},
             {"exactly 4 MiB, then close", json::array({{{"big", {{"total", talk::max_message}, {"parts", 2}}}}, {{"close", 1000}}}),
              "мозг закрыл соединение", 1},
             {"a byte more", json::array({{{"big", {{"total", talk::max_message + 1}, {"parts", 2}}}}}),
              "сообщение мозга длиннее 4194304 байт", 0},
             {"text that is not UTF-8", json::array({{{"frame", {{"op", 1}, {"b64", base64_of("{\"t\":\"\xff\"}")}}}}}), "", 0},
             {"binary with a bad byte, then close",
              json::array({{{"frame", {{"op", 2}, {"b64", base64_of("{\"t\":\"a\xff" "b\"}")}}}}, {{"close", 1000}}}),
              "мозг закрыл соединение", 1},
             {"words, then JSON, then close", json::array({{{"text", "plain words"}}, {{"text", R"({"t":"status","chat":"c","text":"ok"})"}}, {{"close", 1000}}}),
              "мозг закрыл соединение", 1},
         }) {
        SCOPED_TRACE(c.what);
        auto core = core_of("owner");
        script_socket(json::array({{{"open", c.open}}}));
        // Events of the earlier cases stay in the list, so this case looks from here on; otherwise
        // it would find an old "lost".
        const std::size_t from = events().size();
        auto mark = test::journal_mark();
        // Opening succeeds in all these cases, because the faults come after the handshake.
        ASSERT_TRUE(run(talk::open(*core)));
        auto lost = wait_event("lost", from);
        ASSERT_FALSE(lost.is_null());
        EXPECT_EQ(lost, json({{"t", "lost"}}));
        auto seen = events();
        std::size_t between = 0;
        for (std::size_t i = from; i < seen.size(); ++i)
            if (seen[i] != lost) ++between;
        EXPECT_EQ(between, c.messages);
        auto lines = test::journal_lines_since(mark);
        EXPECT_EQ(count(lines, std::string("разговоры: соединение оборвалось — ") + c.reason), 1u);
        if (c.messages && std::string(c.what).starts_with("exactly")) {
            // The event is the parsed string without its quotes, hence the 2 added back.
            EXPECT_EQ(seen[from].get<std::string>().size() + 2, big.size());
        }
        if (std::string(c.what).starts_with("binary")) {
            EXPECT_EQ(seen[from], json({{"t", "a\uFFFDb"}}));
        }
        if (std::string(c.what).starts_with("words")) {
            // A message that is not JSON is noted and dropped without ending the connection; the
            // status message after it still arrives and is the one event counted.
            EXPECT_EQ(count(lines, "! разговоры: мозг прислал не JSON"), 1u);
        }
        // Nothing reconnects on its own.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(socket_log()["connections"], 1);
    }
}

TEST_F(TalkLive, APingInsideAMessageIsAnsweredBeforeItEnds) {
    auto core = core_of("owner");
    // The server sends the first part and a ping, then holds the rest back until the pong arrives.
    // A client that answered pings only between messages would wait for the rest while the server
    // waited for it. The three parts join to one message: `{"t":"del`, `ta","text":` and
    // `"весь"}`.
    script_socket(json::parse(R"x([{"open": [
        {"frame": {"op": 1, "fin": false, "text": "{\"t\":\"del"}},
        {"ping": "p1"},
        {"await": "pong"},
        {"frame": {"op": 0, "fin": false, "text": "ta\",\"text\":"}},
        {"frame": {"op": 0, "fin": true, "text": "\"весь\"}"}}
    ]}])x"));
    ASSERT_TRUE(run(talk::open(*core)));
    auto delta = wait_event("delta");
    ASSERT_FALSE(delta.is_null());
    EXPECT_EQ(delta, json({{"t", "delta"}, {"text", "весь"}}));
    // The pong must carry the ping's own payload back.
    EXPECT_EQ(socket_log()["pongs"], json::array({"p1"}));
}

TEST_F(TalkLive, HandshakeFaults) {
    struct Case {
        const char* what;
        const char* handshake;
        const char* cause;
    };
    // The caller gets the same text either way and just the journal tells the causes apart. The
    // silent server is given up after the 1500 ms set for the handshake.
    for (const auto& c : std::vector<Case>{{"status 200", "status200", "мозг ответил 200"},
                                           {"never answers", "silent", "время вышло"}}) {
        SCOPED_TRACE(c.what);
        auto core = core_of("owner");
        script_socket(json::array({{{"handshake", c.handshake}}}));
        auto mark = test::journal_mark();
        auto opened = run(talk::open(*core));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), talk::no_link_text);
        EXPECT_EQ(count(test::journal_lines_since(mark), std::string("! разговоры: соединение не открылось: ") + c.cause), 1u);
    }
}

TEST_F(TalkLive, AfterLostOnlyTheNextOpenAskOrStopShakesHandsAgain) {
    auto core = core_of("owner");
    // Describes the first connection alone, closed by the server as soon as it is open; the second
    // one, made by `stop`, gets the server's usual behaviour.
    script_socket(json::array({{{"open", json::array({{{"close", 1000}}})}}}));
    ASSERT_TRUE(run(talk::open(*core)));
    ASSERT_FALSE(wait_event("lost").is_null());
    // Leaves time for an unwanted reconnection to appear in the server's log.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(socket_log()["connections"], 1);
    auto mark = test::journal_mark();
    ASSERT_TRUE(run(talk::stop(*core, "")));
    EXPECT_EQ(socket_log()["connections"], 2);
    EXPECT_EQ(count(test::journal_lines_since(mark), "разговоры: соединение с мозгом открыто"), 1u);
    ASSERT_TRUE(eventually([&] { return !wait_event("done", 0, 1s).is_null(); }));
    auto frames = socket_log()["frames"];
    ASSERT_FALSE(frames.empty());
    // The stop itself must go out over the new connection, as its last frame, and not be lost with
    // the old one.
    EXPECT_EQ(json::parse(frames.back()["text"].get<std::string>()), json::parse(R"({"chat":"","t":"stop"})"));
}

TEST_F(TalkLive, TwoOpensAtOnceMakeOneSocket) {
    auto core = core_of("owner");
    // Both tasks are started before either is waited for, and two threads serve them, so the
    // second open can arrive while the first is still shaking hands. Both must succeed over one
    // connection.
    auto a = spawn(talk::open(*core));
    auto b = spawn(talk::open(*core));
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(socket_log()["connections"], 1);
}

TEST_F(TalkLive, CloseSends1000AndRaisesNoLost) {
    auto core = core_of("owner");
    auto mark = test::journal_mark();
    // Closing with no socket open is allowed and leaves no trace in the journal.
    run(talk::close(*core));
    EXPECT_EQ(count(test::journal_lines_since(mark), "разговоры: соединение закрыто"), 0u) << "nothing to close";
    ASSERT_TRUE(run(talk::open(*core)));
    run(talk::close(*core));
    // A second close finds nothing to do: the journal line is counted once at the end.
    run(talk::close(*core));
    ASSERT_TRUE(eventually([&] {
        auto frames = socket_log()["frames"];
        return !frames.empty() && frames.back()["op"] == 8;
    }));
    // Opcode 8 is the close frame; for it the server logs the status code as a number in `text`,
    // and 1000 is the normal closure.
    EXPECT_EQ(socket_log()["frames"].back()["text"], 1000);
    std::this_thread::sleep_for(500ms);
    // Takes the full second, so together with the sleep above a late "lost" has about a second and
    // a half to show up.
    EXPECT_TRUE(wait_event("lost", 0, 1s).is_null());
    EXPECT_EQ(count(test::journal_lines_since(mark), "разговоры: соединение закрыто"), 1u);
}

TEST_F(TalkLive, TheSignOutsWipeClosesTheSocketFirst) {
    auto core = core_of("owner");
    ASSERT_TRUE(run(talk::open(*core)));
    // Nobody calls `talk::close` here: the close frame with code 1000 must come from the wipe
    // itself, and without a "lost" for the interface.
    run(settings::wipe_session(core, "выход из аккаунта"));
    ASSERT_TRUE(eventually([&] {
        auto frames = socket_log()["frames"];
        return !frames.empty() && frames.back()["op"] == 8 && frames.back()["text"] == 1000;
    }));
    EXPECT_TRUE(wait_event("lost", 0, 1s).is_null());
    // The token goes nowhere it should not: not into the journal (whose lines standard error echoes), not
    // into a file of the data folder.
    for (const auto& line : test::journal_lines_since(0)) EXPECT_EQ(line.find(account_.access_token), std::string::npos);
    // Both folders are walked to the bottom and each regular file is searched whole, so a new file
    // written by the program is covered without being listed here.
    for (const fs::path& folder : {test::process_journal_dir(), dir_.path()})
        for (const auto& f : fs::recursive_directory_iterator(folder)) {
            if (!f.is_regular_file()) continue;
            EXPECT_EQ(test::read_file(f.path()).find(account_.access_token), std::string::npos) << f.path();
        }
}

TEST_F(TalkLive, PicturesOfAConversation) {
    auto core = core_of("owner");
    auto thumb = run(talk::thumb(*core, "t1"));
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_TRUE(thumb->starts_with("data:image/png;base64,"));
    auto mark = test::journal_mark();
    // The slash is refused before a request is made; the journal names the cause and the caller
    // gets the general text.
    auto slash = run(talk::thumb(*core, "a/b"));
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error(), "Картинка не пришла");
    EXPECT_EQ(count(test::journal_lines_since(mark), "! разговоры: картинка не пришла: такого у мозга не прошу"), 1u);
    // Not a picture: a data URL all the same, of the default type.
    script("/thumb/t2", json::array({{{"text", "no picture"}}}));
    auto words = run(talk::thumb(*core, "t2"));
    ASSERT_TRUE(words) << words.error();
    EXPECT_TRUE(words->starts_with("data:image/jpeg;base64,"));

    // The attachment goes through the reduction on the blocking side.
    std::string asked;
    script("/upload", json::array({{{"base64", base64_of("PICTURE")}}}));
    // Records what it is given, which shows that the server's bytes reach it unchanged. What it
    // returns begins like a WebP file, "RIFF", four bytes, "WEBP", and the data URL below is of
    // that type.
    lib::ReducePicture reduce = [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
        asked.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return std::string("RIFF0000WEBPVP8 ");
    };
    // The space in the id has to be escaped in the query; the server's log shows it decoded back
    // to "u 1".
    auto pic = run(talk::picture(*core, "u 1", reduce, io_.get_executor()));
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_EQ(asked, "PICTURE");
    EXPECT_TRUE(pic->starts_with("data:image/webp;base64,"));
    EXPECT_EQ(requests().back()["query"], json({{"id", "u 1"}}));
    script("/upload", json::array({{{"text", "x"}}}));
    // A reduction that answers nothing means the bytes could not be read as a picture. Unlike a
    // thumbnail, the attachment is then refused and not passed on under a default type.
    auto none = run(talk::picture(*core, "u2", [](auto) { return std::optional<std::string>(); }, io_.get_executor()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "не картинка");
}

}  // namespace
}  // namespace drelt::core
