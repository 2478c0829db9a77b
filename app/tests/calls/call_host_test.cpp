// The call window host without a window: the lines both ways, the widget bridge's rewrite, the command
// line's settings, docking, the ring's decision and its racing ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/room/call_decline.hpp"
#include "base/app.hpp"
#include "panel/call.hpp"
#include "panel/call_host.hpp"
#include "panel/call_lines.hpp"
#include "panel/call_ring.hpp"
#include "support.hpp"

namespace drelt::app::call {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> journal_since(std::size_t mark) { return core::test::journal_lines_since(mark); }
// Looks once and does not wait, so it suits only lines written before the call under test returns.
bool journal_has(std::size_t mark, const std::string& part) {
    for (const auto& l : journal_since(mark))
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// --- the window's output ----------------------------------------------------------------------------

TEST(CallLines, InvalidUtf8ReadsAsReplacementCharacters) {
    // One U+FFFD stands for each longest beginning that could still have become a character. E2 82
    // is such a beginning, so both bytes give one mark. C0 can begin nothing, ED cannot be
    // followed by A0 nor F4 by 90, so in those cases every byte gets its own. The literals are
    // split because "\xFFb" would read as one longer hex escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"Привет", "Привет"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                          // cut short at the end
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},              // one for the whole broken beginning
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

TEST(CallLines, OutputLinesByKind) {
    using K = OutputLine::Kind;
    // The kind is a letter followed by a space, and the text is all that comes after these two
    // characters. "F " is therefore a widget line with an empty text, while a bare "F" or "Fx" is
    // ignored.
    struct Case {
        std::string line;
        K kind;
        std::string text;
    } cases[] = {
        {"F", K::ignored, ""},          {"L", K::ignored, ""},      {"F ", K::widget, ""},
        {"L ", K::journal, ""},         {"R", K::ignored, ""},      {"F {\"a\":1}", K::widget, "{\"a\":1}"},
        {"L готово", K::journal, "готово"}, {"X y", K::ignored, ""}, {"Fx", K::ignored, ""},
    };
    for (const auto& c : cases) {
        auto out = read_output_line(c.line);
        EXPECT_EQ(out.kind, c.kind) << c.line;
        EXPECT_EQ(out.text, c.text) << c.line;
    }
}

// A small child plays the window: its output reaches us through a pipe, in pieces, with a bad byte,
// "\r\n" ends and a last line without "\n"; every line after the bad one still arrives.
TEST(CallLines, ReaderTakesEveryLineOfAChildWithBrokenBytes) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child only writes and leaves by _exit: an ordinary exit would run the test program's own
    // cleanup and flush its copied output buffers a second time.
    if (child == 0) {
        ::close(out[0]);
        // The widget line is cut in the middle of its JSON, and the 9000 letters make a line that
        // is long as well as of no known kind. The reader has to join pieces and must not lose its
        // place after either.
        const std::string pieces[] = {"L one\r\nF {\"x\":", "1}\nL bad \xFF\xFE here\n", "R\n",
                                      std::string(9000, 'a') + "\n", "F last"};
        // The pause after each write makes it likely that the pieces arrive as separate reads;
        // written back to back, they could be taken in one go and the joining would go untested.
        for (const auto& p : pieces) {
            (void)!::write(out[1], p.data(), p.size());
            ::usleep(20000);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::vector<OutputLine> lines;
    // Returns at the end of the pipe. That end comes only when every writing side is closed, which
    // is why the parent has closed its own copy first and the child's goes with its exit.
    read_window_lines(out[0], [&](OutputLine l) { lines.push_back(std::move(l)); });
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Ignored lines are handed over too, so "R" and the long line count: six in all, the last one
    // without a line break.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, "one");
    EXPECT_EQ(lines[1].kind, OutputLine::Kind::widget);
    EXPECT_EQ(lines[1].text, "{\"x\":1}");
    // Two bad bytes in a row, neither of which can begin a character, become two replacement
    // marks, and the text around them stays.
    EXPECT_EQ(lines[2].text, "bad \xEF\xBF\xBD\xEF\xBF\xBD here");
    EXPECT_EQ(lines[3].kind, OutputLine::Kind::ignored);
    EXPECT_EQ(lines[4].kind, OutputLine::Kind::ignored);
    EXPECT_EQ(lines[5].text, "last");
}

// The argument is the raw status from waitpid: an ordinary exit keeps its code in the second byte,
// so 1 << 8 is code 1. A death by signal keeps the signal's number in the low bits and becomes 128
// plus it: 11 gives 139 and 9 gives 137.
TEST(CallLines, ExitCodes) {
    EXPECT_EQ(exit_code_of(0), 0);
    EXPECT_EQ(exit_code_of(1 << 8), 1);
    EXPECT_EQ(exit_code_of(SIGSEGV), 139);
    EXPECT_EQ(exit_code_of(SIGKILL), 137);
}

// --- the line queue and the writer ------------------------------------------------------------------

TEST(CallLines, QueueClosesWithItsLastSender) {
    // Each copy of a sender is a share in keeping the queue open. Dropping the first one changes
    // nothing for the second, and closing does not discard: pop() first gives out what was queued,
    // in order, and only then nullopt.
    auto [queue, sender] = make_line_queue();
    LineSender copy = sender;
    EXPECT_TRUE(sender.send("A"));
    sender = {};
    EXPECT_TRUE(copy.send("S"));
    copy = {};
    EXPECT_EQ(queue->pop(), "A");
    EXPECT_EQ(queue->pop(), "S");
    EXPECT_EQ(queue->pop(), std::nullopt);
}

// A window that has gone: the writer ends with the failed write and the program lives on (no SIGPIPE).
TEST(CallLines, WriterToAGoneWindowEndsWithoutSigpipe) {
    int in[2];
    // The reading end is closed before the writer starts, so its first write must fail. By default
    // such a write would also raise SIGPIPE, which kills the whole process, tests included.
    ASSERT_EQ(::pipe(in), 0);
    ::close(in[0]);
    auto [queue, sender] = make_line_queue();
    std::promise<void> ended;
    // The queue is shared by copy with the thread, and the promise lets the test wait a limited
    // time for the writer's end, where a bare join could hang for good.
    std::thread writer([q = queue, fd = in[1], &ended] {
        call_window_writer(q, fd);
        ended.set_value();
    });
    // The sender stays alive through the wait, so the failed write is the only thing that can end
    // the writer; a queue closed by its senders would end it as well and prove nothing.
    sender.send("D R 336 264 0 680 1024");
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    writer.join();
    EXPECT_FALSE(sender.send("A")) << "the queue takes nothing once its writer has gone";
}

// The descriptor passes to the writer with the call: the test never closes in[1] itself, and the
// read loop below can only end once the writer has done so.
TEST(CallLines, WriterEndsEachLineAndClosesTheInputWhenTheSendersAreGone) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    auto [queue, sender] = make_line_queue();
    std::thread writer(call_window_writer, queue, in[1]);
    sender.send("S");
    sender.send("T {\"a\":1}");
    // Dropped with lines possibly still waiting: the writer must put out both of them before it
    // closes the window's input.
    sender = {};
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(in[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    ::close(in[0]);
    // Exactly one line break after each line, the last one included, since the window reads its
    // commands line by line.
    EXPECT_EQ(got, "S\nT {\"a\":1}\n");
}

// --- the widget bridge ------------------------------------------------------------------------------

json member(const std::string& key, const std::string& id, std::optional<std::int64_t> ts) {
    // A join record as both the server and the page's updates carry it. Without ts the
    // origin_server_ts key is missing altogether, which is not the same as a stamp of zero in the
    // JSON.
    json e = {{"type", "m.room.member"}, {"state_key", key}, {"event_id", id}, {"content", {{"membership", "join"}}}};
    if (ts) e["origin_server_ts"] = *ts;
    return e;
}
// Wraps the records in the message by which the driver tells the page of room state; dump() writes
// it compact, so an untouched message can be compared byte for byte.
std::string update(const json& state) {
    return json{{"api", "toWidget"}, {"action", "update_state"}, {"widgetId", "w"}, {"requestId", "r1"},
                {"data", {{"state", state}}}}
        .dump();
}

TEST(WidgetBridge, ReplacesOnlyOlderRecordsOfOtherEvents) {
    // A record gives way only when the server holds another event for the same state key with a
    // strictly later stamp: 1001 beats 1000, while 1000 against 1000 changes nothing. A missing
    // stamp counts like zero: the server's 1000 beats an element without one, but -5 or no stamp
    // at all does not.
    struct Case {
        const char* name;
        json server;
        json element;
        bool replaced;
    } cases[] = {
        {"same event", member("@a:x", "$1", 1001), member("@a:x", "$1", 1000), false},
        {"server newer", member("@a:x", "$2", 1001), member("@a:x", "$1", 1000), true},
        {"equal stamps", member("@a:x", "$2", 1000), member("@a:x", "$1", 1000), false},
        {"element without stamp", member("@a:x", "$2", 1000), member("@a:x", "$1", std::nullopt), true},
        {"server without stamp", member("@a:x", "$2", std::nullopt), member("@a:x", "$1", std::nullopt), false},
        {"server stamp negative", member("@a:x", "$2", -5), member("@a:x", "$1", std::nullopt), false},
        {"server older", member("@a:x", "$2", 999), member("@a:x", "$1", 1000), false},
    };
    for (const auto& c : cases) {
        core::call::ServerMembers members;
        members.records["@a:x"] = c.server;
        // Marks the first update as already past, so no missing members are appended and only the
        // replacing is tested.
        members.fresh = false;
        const std::string text = update(json::array({c.element}));
        const std::string out = replace_member_records(members, text);
        if (!c.replaced) {
            // With nothing to replace, the very same text must come back, not the message parsed
            // and written anew.
            EXPECT_EQ(out, text) << c.name;
            continue;
        }
        auto parsed = json::parse(out);
        EXPECT_EQ(parsed["data"]["state"][0], c.server) << c.name;
        EXPECT_EQ(out, parsed.dump()) << c.name << ": compact with sorted keys";
    }
}

// The first update lists A and B; the server also knows C, who never spoke: C is appended once.
TEST(WidgetBridge, FirstUpdateGetsTheMembersItLacks) {
    core::call::ServerMembers members;
    members.records["@a:x"] = member("@a:x", "$a", 10);
    members.records["@b:x"] = member("@b:x", "$b", 10);
    members.records["@c:x"] = member("@c:x", "$c", 10);
    const auto mark = core::test::journal_mark();
    const json call_member = {{"type", "org.matrix.msc3401.call.member"}, {"state_key", "_@a:x_D"}, {"content", json::object()}};
    // The update has three records and the server's map has A, B and C. The three keep their
    // places 0 to 2, and C, the only key the update lacks, lands at 3.
    const std::string first = update(json::array({member("@a:x", "$a", 10), call_member, member("@b:x", "$b", 10)}));
    auto out = json::parse(replace_member_records(members, first));
    ASSERT_EQ(out["data"]["state"].size(), 4u);
    EXPECT_EQ(out["data"]["state"][1], call_member) << "other records are never touched";
    EXPECT_EQ(out["data"]["state"][3], members.records["@c:x"]);
    EXPECT_TRUE(journal_has(mark, "страница звонка: записей участников с сервера — заменено 0, добавлено 1"));

    // This update lacks B and C, but the first one has used up the appending. Adding them again
    // each time would bring members back that the page already has.
    const std::string later = update(json::array({member("@a:x", "$a", 10)}));
    EXPECT_EQ(replace_member_records(members, later), later);
}

TEST(WidgetBridge, PassesEverythingElseByteForByte) {
    core::call::ServerMembers members;
    members.records["@c:x"] = member("@c:x", "$c", 10);
    // Each text fails a different condition: another action that merely mentions update_state, the
    // opposite direction, a text that is no JSON, and an action without the word at all. The odd
    // spacing in the second would be lost if it were parsed and written again.
    const std::string texts[] = {
        R"({"api":"toWidget","action":"send_event","data":{"note":"update_state"}})",
        R"({ "api" : "fromWidget", "action" : "update_state", "data" : {"state": []} })",
        R"(not json "update_state")",
        R"({"api":"toWidget","action":"capabilities","data":{}})",
    };
    for (const auto& t : texts) EXPECT_EQ(replace_member_records(members, t), t);
    EXPECT_TRUE(members.fresh.load()) << "only a room-state update uses up the first update";

    // A first update whose state is no array goes out unchanged, and later ones get nothing appended.
    const std::string odd = R"({"api":"toWidget","action":"update_state","data":{"state":{}}})";
    EXPECT_EQ(replace_member_records(members, odd), odd);
    // An empty list lacks C, so C would be appended here if the update with the odd state had not
    // already counted as the first.
    const std::string later = update(json::array());
    EXPECT_EQ(replace_member_records(members, later), later);
}

TEST(WidgetBridge, AMemberWithoutStateKeyIsKept) {
    core::call::ServerMembers members;
    members.records["@a:x"] = member("@a:x", "$a", 10);
    members.fresh = false;
    // The event id differs and the stamp 1 is older than 10, so with its key this record would be
    // replaced. Without the key it cannot be matched to anyone on the server and stays.
    json e = member("@a:x", "$old", 1);
    e.erase("state_key");
    const std::string text = update(json::array({e}));
    EXPECT_EQ(replace_member_records(members, text), text);
}

// A page line is one line: a text with a raw line break is written again compact, or dropped.
TEST(WidgetBridge, PageTextsNeverBreakTheLine) {
    // Without a raw line break the text passes as it is. A break between JSON tokens is mere
    // whitespace, so parsing and writing compact removes it; a lone "\r" counts as a break too.
    // When the whole text is not one JSON value it is dropped, because its second part would reach
    // the window as a command of its own, such as a "D" line.
    EXPECT_EQ(page_line_text(R"({"a":"b"})"), R"({"a":"b"})");
    EXPECT_EQ(page_line_text("{\"a\":\n\"b\"}"), R"({"a":"b"})");
    EXPECT_EQ(page_line_text("{\"a\":\r1}"), R"({"a":1})");
    EXPECT_EQ(page_line_text("{\"a\":1}\nH"), std::nullopt);
    EXPECT_EQ(page_line_text("x\nD R 0 0 0 1 1"), std::nullopt);
}

// The forwarder puts the driver's messages on the queue as "T" lines, in order, and once aborted lets go
// of its share of the driver's handle.
TEST(WidgetBridge, ForwarderQueuesInOrderAndLetsGoWhenAborted) {
    boost::asio::io_context io;
    // Keeps io.run() from returning while the forwarder has nothing to do yet.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto [driver, handle] = matrix::widget::WidgetDriver::create({"w", "!r:x"});
    auto members = std::make_shared<core::call::ServerMembers>();
    auto [queue, sender] = make_line_queue();
    // Watches the handle without holding it, so the test can tell when the last owner has let go.
    std::weak_ptr<matrix::widget::DriverHandle> weak = handle;
    auto task = std::make_shared<ForwarderTask>(io.get_executor(), sender, handle, members);
    // The test gives up its own handle and sender, which leaves the forwarder as the only holder.
    // Otherwise neither the end of the queue nor the expiry of the handle would say anything about
    // it.
    handle.reset();
    sender = {};
    driver->to_page(R"({"n":1})");
    // The raw line break inside this message must not split the "T" line; it comes out compact as
    // {"n":2}.
    driver->to_page("{\"n\":\n2}");
    EXPECT_EQ(queue->pop(), R"(T {"n":1})");
    EXPECT_EQ(queue->pop(), R"(T {"n":2})");
    task->abort();
    EXPECT_EQ(queue->pop(), std::nullopt) << "the forwarder's sender went with it";
    // The queue may close a moment before the forwarder's coroutine is torn down on the io thread,
    // so the handle's end is polled for up to five seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
    guard.reset();
    io.stop();
    runner.join();
}

// --- the command line -------------------------------------------------------------------------------

TEST(CallSettings, HostsAndPageConfig) {
    // The service's host comes first, then the homeserver's; schemes, ports, a trailing slash and
    // the brackets of an IPv6 address are dropped. Equal hosts are not merged, so the list has two
    // entries in every case.
    struct Case {
        const char* service;
        const char* homeserver;
        const char* hosts;
    } cases[] = {
        {"https://dastrin.ru:8795", "https://dastrin.ru:8448", "dastrin.ru,dastrin.ru"},
        {"https://svc.example", "https://hs.example:8448/", "svc.example,hs.example"},
        {"https://127.0.0.1:8795", "https://[::1]:8448", "127.0.0.1,::1"},
    };
    for (const auto& c : cases) EXPECT_EQ(service_hosts(c.service, c.homeserver), c.hosts);
    EXPECT_EQ(call_page_config("dastrin.ru"),
              R"({"livekit":{"livekit_service_url":"https://dastrin.ru:8798"},"matrix_rtc_session":{"wait_for_key_rotation_ms":5000}})");
    // The host arrives without brackets, but in a URL an IPv6 address needs them, or its colons
    // would run into the port.
    EXPECT_EQ(json::parse(call_page_config("::1"))["livekit"]["livekit_service_url"], "https://[::1]:8798");
    // A line break is put between the certificates even when one already ends with its own; the
    // blank line does no harm in PEM, while two blocks run together would not be read.
    EXPECT_EQ(call_ca_pem({"A\n", "B\n"}), "A\n\nB\n");
}

TEST(CallSettings, EightOptionsInOrder) {
    // The order is part of the contract: the live test reads the running window's arguments by
    // position.
    const auto args = call_window_arguments("U", "W", "/r", "{}", "/d/ca.pem", "h,h", "Чат", "/d/icon.png");
    const std::vector<std::string> want = {"--url",   "U",         "--widget", "W",   "--root",  "/r",
                                           "--config", "{}",       "--ca",     "/d/ca.pem", "--hosts", "h,h",
                                           "--title", "Чат",       "--icon",   "/d/icon.png"};
    EXPECT_EQ(args, want);
}

struct TempDir {
    // The pid and a clock reading together give each test its own folder, also when several run at
    // the same time.
    fs::path path = fs::temp_directory_path() / ("call-host-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};
// Makes the missing folders first, since opening a file does not create them; an existing file is
// overwritten.
void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(CallSettings, FindsTheProgramAndThePageBesideIt) {
    // Builds the layouts one on top of another, so the order of the steps matters: nothing, the
    // program alone, a false page, a page beside the app folder, a page inside it, and finally a
    // page without its program.
    TempDir t;
    const fs::path app = t.path / "app";
    fs::create_directories(app);
    EXPECT_FALSE(find_call_window(app)) << "nothing there";
    touch(app / "drelt-call");
    EXPECT_FALSE(find_call_window(app)) << "no page";
    fs::create_directories(app / "call" / "element-call" / "index.html");
    EXPECT_FALSE(find_call_window(app)) << "a folder named index.html is no page";
    touch(t.path / "call" / "element-call" / "index.html");
    auto found = find_call_window(app);
    ASSERT_TRUE(found);
    // The page inside the app folder is false, so the search goes on to the folder beside it. The
    // root is compared as the path is written, with its "..", not resolved.
    EXPECT_EQ(found->root, app / "../call");
    // The folder that bears the page's name has to go first, as no file of that name could be
    // created over it.
    fs::remove_all(app / "call");
    touch(app / "call" / "element-call" / "index.html");
    // Both places now hold a page, and the one inside the app folder wins.
    EXPECT_EQ(find_call_window(app)->root, app / "call");
    fs::remove(app / "drelt-call");
    const auto mark = core::test::journal_mark();
    // The caller gets the general message for the user, and the journal says what exactly was
    // looked for.
    EXPECT_EQ(find_call_window(app).error(), not_installed);
    EXPECT_TRUE(journal_has(mark, "окна звонка или страницы Element Call нет рядом с приложением — call/build.sh"));
}

TEST(CallSettings, IconIsWrittenOnlyWhenItDiffers) {
    TempDir t;
    const fs::path icon = t.path / "icon.png";
    const std::string& png = call_icon_png();
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A PNG has 8 bytes of signature, then 4 of length and 4 of chunk name, so width and height
    // begin at 16, each in four bytes with the highest first: 0 0 1 0 is 256. The length 8 is
    // given because the literal holds zero bytes, at which a plain C string would end.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8)) << "256 × 256";
    std::string cause;
    ASSERT_TRUE(write_icon_if_changed(icon, cause));
    const auto first = fs::last_write_time(icon);
    // Lets the clock move on, so that a needless second write would show as a later file time.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(write_icon_if_changed(icon, cause));
    EXPECT_EQ(fs::last_write_time(icon), first) << "an equal icon is left alone";
    // One file is longer by a byte and the other has the right length with a different last byte.
    // A comparison by size alone would miss the second, and one that stops at the end of the
    // expected bytes would miss the first.
    for (std::string changed : {png + "x", png.substr(0, png.size() - 1) + "\x01"}) {
        std::ofstream(icon, std::ios::binary) << changed;
        ASSERT_TRUE(write_icon_if_changed(icon, cause));
        std::ifstream in(icon, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
    }
}

// --- docking ----------------------------------------------------------------------------------------

TEST(CallDocking, DockLines) {
    // The line reads: side, width the panel takes, then the window's x, y, width and height. On
    // 1920 with the panel at the right, 336 for the panel and 680 for the window leave x = 1920 -
    // 336 - 680 = 904. With too little room the window narrows: 1280 - 672 = 608 at x = 0. It
    // stays 420 wide even where the panel's 1173 exceeds the monitor's 1024. At the left, x is the
    // monitor's own x plus the panel's width.
    struct Case {
        panel::Area monitor;
        bool right;
        int logical;  // 0: the panel is hidden
        const char* line;
    } cases[] = {
        {{0, 0, 1920, 1080, 1}, true, 336, "D R 336 904 0 680 1080"},
        {{0, 0, 1920, 1080, 1}, true, 0, "D R 0 1240 0 680 1080"},
        {{0, 0, 1920, 1080, 1}, false, 336, "D L 336 336 0 680 1080"},
        {{0, 0, 1920, 1080, 1}, true, 782, "D R 782 458 0 680 1080"},
        {{0, 0, 1280, 720, 2}, true, 336, "D R 672 0 0 608 720"},
        {{0, 0, 1024, 768, 1.5}, true, 782, "D R 1173 0 0 420 768"},
        {{0, 0, 1280, 1024, 1}, true, 336, "D R 336 264 0 680 1024"},
        {{0, 0, 1280, 1024, 1}, true, 782, "D R 782 0 0 498 1024"},
        {{1920, 0, 1280, 1024, 1}, false, 0, "D L 0 1920 0 680 1024"},
    };
    for (const auto& c : cases) {
        // The panel's width is given in logical units and the line needs physical ones: 336 at
        // scale 2 is 672, and 782 at 1.5 is 1173. A hidden panel takes 0.
        const int n = c.logical ? panel::physical(c.logical, c.monitor.scale) : 0;
        EXPECT_EQ(dock_line(c.monitor, c.right, n), c.line);
    }
}

// --- the ring ---------------------------------------------------------------------------------------

TEST(Ring, CallInKeysTakeTheirDefaults) {
    // A value of the wrong type counts as missing and is not converted: the number 5 is no event
    // id, "yes" and 1 are not true, and -3 is no time left. Only the room and ring are right here,
    // so all the others take their defaults.
    auto in = read_call_in(nlohmann::ordered_json::parse(
        R"({"room":"!r:x","event":5,"video":"yes","ring":true,"left":-3,"barred":1})"));
    EXPECT_EQ(in.room, "!r:x");
    EXPECT_EQ(in.event, "");
    EXPECT_EQ(in.title, "Звонок");
    EXPECT_FALSE(in.video);
    EXPECT_TRUE(in.ring);
    EXPECT_EQ(in.left, 0u);
    EXPECT_FALSE(in.barred);
    // A fraction is not rounded to 2 but refused, which makes it 0.
    EXPECT_EQ(read_call_in(nlohmann::ordered_json::parse(R"({"left":2.5})")).left, 0u);
    EXPECT_EQ(read_call_in(nlohmann::ordered_json::parse(R"({"left":30000})")).left, 30000u);
}

TEST(Ring, Decisions) {
    using O = RingOutcome;
    auto in = [](bool ring, std::uint64_t left, bool barred, const char* room = "!a:x") {
        CallIn c;
        c.room = room, c.ring = ring, c.left = left, c.barred = barred;
        return c;
    };
    // The checks have an order. A live call in the same room silences everything, even a barred
    // one; a live call elsewhere makes it a missed call, ringing or not. With no live call, a
    // barred one is missed. A ring needs at least 2000 ms left and no other ring on screen, so
    // 2000 rings and 1999 is missed. What does not ring is only announced as started.
    struct Case {
        CallIn in;
        std::optional<std::string> live;
        bool current;
        O want;
    } cases[] = {
        {in(true, 30000, true), std::string("!a:x"), false, O::nothing},
        {in(true, 30000, false), std::string("!b:x"), false, O::missed_talking},
        {in(false, 0, true), std::string("!b:x"), false, O::missed_talking},
        {in(true, 30000, true), std::nullopt, false, O::missed},
        {in(true, 2000, false), std::nullopt, false, O::ring},
        {in(true, 1999, false), std::nullopt, false, O::missed},
        {in(true, 30000, false), std::nullopt, true, O::missed},
        {in(false, 30000, false), std::nullopt, false, O::started},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_ring(c.in, c.live, c.current), c.want);
}

TEST(Ring, PopupSpots) {
    // At the right the popup starts 232 before the monitor's edge: 1920 - 232 = 1688. It is
    // centred in height: (1080 - 196) / 2 = 442. Scale stretches its measures but not the
    // monitor's: at 1.5 the left margin of 12 becomes 18 and the height 294, which gives (1080 -
    // 294) / 2 = 393.
    EXPECT_EQ(popup_spot(0, 0, 1920, 1080, 1, true).x, 1688);
    EXPECT_EQ(popup_spot(0, 0, 1920, 1080, 1, true).y, 442);
    EXPECT_EQ(popup_spot(0, 0, 1920, 1080, 1.5, false).x, 18);
    EXPECT_EQ(popup_spot(0, 0, 1920, 1080, 1.5, false).y, 393);
    EXPECT_EQ(popup_spot(0, 0, 1280, 1024, 1, true).x, 1048);
    EXPECT_EQ(popup_spot(0, 0, 1280, 1024, 1, true).y, 414);
}

// A ring started through the sink's hand-over shows once; of racing enders exactly one takes it, and a
// second ring meanwhile is a missed call.
TEST(Ring, OneRingAndOneTaker) {
    ::setenv("DRELT_TEST_AUDIO_SINK", "fakesink", 1);
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    std::atomic<int> aborted{0};
    // No core and no executor are needed here; the sink records the events under a lock, since the
    // racing threads raise them too.
    set_host_hooks({nullptr, {}, [&](std::string_view n, std::string p) {
                        std::lock_guard g(m);
                        events.emplace_back(std::string(n), std::move(p));
                    }, nullptr, {}, {}});
    // Stands in for the follower that would watch the room. It returns the function that stops the
    // watching, and the counter shows how often the host calls that.
    set_ring_follower([&](const std::string&, const std::string&, const std::string&, std::uint64_t) {
        return std::function<void()>([&] { ++aborted; });
    });
    // Repeated because a race between the enders may well not show in a single round; each round
    // must also leave the state ready for a new ring.
    for (int round = 0; round < 20; ++round) {
        dispatch_ring(nullptr, nlohmann::ordered_json::parse(
                                   R"({"room":"!a:x","event":"$e","title":"<b>Аня</b>","ring":true,"left":30000})"));
        ASSERT_TRUE(ring_current());
        // The title goes out as it came, markup and all, with no escaping at this stage.
        EXPECT_EQ(ring_info_json()->dump(), R"({"title":"<b>Аня</b>","video":false})");
        const auto mark = core::test::journal_mark();
        dispatch_ring(nullptr, nlohmann::ordered_json::parse(R"({"room":"!b:x","event":"$f","ring":true,"left":30000})"));
        EXPECT_TRUE(journal_has(mark, "уведомление о звонке (на Windows пока без всплывашки): Пропущенный звонок"));
        // An ending that names an event only takes the ring of that event, so a late ending of an
        // earlier call cannot stop the present one.
        EXPECT_FALSE(take_ring(nullptr, std::string("$other"))) << "another event's ending takes nothing";

        std::atomic<int> takers{0};
        std::vector<std::thread> enders;
        for (int i = 0; i < 4; ++i)
            enders.emplace_back([&, i] {
                // Odd threads end the ring by its event, even ones without naming any; both ways
                // are valid for this ring, and still only one thread may get it.
                if (take_ring(nullptr, i % 2 ? std::optional<std::string>("$e") : std::nullopt)) ++takers;
            });
        for (auto& t : enders) t.join();
        EXPECT_EQ(takers.load(), 1);
        EXPECT_FALSE(ring_current());
    }
    // One stop for each ring taken: the three losers of a race must not stop the follower again.
    EXPECT_EQ(aborted.load(), 20);
    std::lock_guard g(m);
    int rings = 0, ends = 0;
    // A "ring" event with the payload null announces the end, any other payload the start. Twenty
    // of each show that the missed second ring raised neither.
    for (const auto& [n, p] : events)
        if (n == "ring") (p == "null" ? ends : rings)++;
    EXPECT_EQ(rings, 20);
    EXPECT_EQ(ends, 20);
    // The follower refers to a local counter of this test, so it is removed before the counter
    // goes.
    set_ring_follower(nullptr);
}

// The panel's window is GTK's: the ring asks where to show itself on the main thread, not on the thread
// that raised the core's event.
TEST(Ring, ThePanelIsAskedOnTheMainThread) {
    ::setenv("DRELT_TEST_AUDIO_SINK", "fakesink", 1);
    // Plays the main thread's queue: steps are kept here and run only when the test says so, which
    // shows what is done at once and what is left for later.
    std::vector<std::function<void()>> posted;
    set_host_hooks({nullptr,
                    {},
                    {},
                    [&](std::function<void()> fn) {
                        posted.push_back(std::move(fn));
                        return true;
                    },
                    {},
                    {}});
    App app(nullptr);
    const auto mark = core::test::journal_mark();
    dispatch_ring(&app,
                  nlohmann::ordered_json::parse(R"({"room":"!a:x","event":"$m","ring":true,"left":30000})"));
    // The ring is already current before any posted step has run, so it can be answered or
    // declined without waiting for the main thread.
    EXPECT_TRUE(ring_current());
    EXPECT_FALSE(journal_has(mark, "входящий: ")) << "the panel was asked off the main thread";
    // Where to show the ring is left to exactly one posted step.
    ASSERT_EQ(posted.size(), 1u);
    // Taken first, so the step finds no ring to put in a popup.
    ASSERT_TRUE(take_ring(nullptr, std::nullopt));
    // Runs the step by hand, as the main thread would. Choosing the place is journalled even
    // though the ring has been taken meanwhile.
    posted[0]();
    EXPECT_TRUE(journal_has(mark, "входящий: всплывашкой у края"));
    // The poster refers to the local list, so the hooks are cleared while that still exists.
    set_host_hooks({});
}

// The shell's own follower with a core that cannot follow the ring (nobody signed in): the ring ends at
// once as time over and becomes a missed call, instead of ringing out its time.
TEST(Ring, ARingTheCoreCannotFollowEndsAtOnceAsMissed) {
    ::setenv("DRELT_TEST_AUDIO_SINK", "fakesink", 1);
    core::test::TempDir dir;
    // Points the data folder into the temporary one; this has to come before the core is created,
    // so that it never works in the user's real data.
    core::test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    fs::create_directories(core::lib::data_dir());
    auto core = core::Core::create({});
    boost::asio::io_context io;
    // Stretches the ring's own timer to an hour, far beyond the 20 seconds the test runs. If the
    // ring ends as time over all the same, it was the follower giving up and not the timer.
    core::call::ring_timing().ring_timer = [](std::uint64_t) {
        return std::chrono::milliseconds(std::chrono::hours(1));
    };
    set_host_hooks({core, io.get_executor(), {}, nullptr, {}, {}});
    follow_rings(nullptr);
    const auto mark = core::test::journal_mark();
    dispatch_ring(nullptr,
                  nlohmann::ordered_json::parse(R"({"room":"!a:x","event":"$e","ring":true,"left":30000})"));
    // No thread runs the io context yet, so the follower has not begun and the ring must still be
    // there.
    ASSERT_TRUE(ring_current());
    // Returns as soon as the follower is done.
    io.run_for(std::chrono::seconds(20));
    EXPECT_FALSE(ring_current());
    EXPECT_TRUE(journal_has(mark, "входящий кончился: вышло время"));
    // The end must also reach the core's list of missed calls, once for this room.
    EXPECT_EQ(core->missed().count("!a:x"), 1u);
    // Clears a ring that is still up if the checks above failed, and puts the shared follower,
    // hooks and timings back, so that later tests in this process start afresh.
    take_ring(nullptr, std::nullopt);
    set_ring_follower(nullptr);
    set_host_hooks({});
    core::call::ring_timing() = {};
}

TEST(Ring, NoticesWithoutARing) {
    set_host_hooks({});
    auto mark = core::test::journal_mark();
    // With ring false the time left does not matter; the call is only announced, and no ring
    // becomes current.
    dispatch_ring(nullptr, nlohmann::ordered_json::parse(R"({"room":"!a:x","ring":false})"));
    EXPECT_TRUE(journal_has(mark, "Начался звонок в чате"));
    EXPECT_FALSE(ring_current());
    mark = core::test::journal_mark();
    // One millisecond under the 2000 a ring needs, so it goes straight to a missed call.
    dispatch_ring(nullptr, nlohmann::ordered_json::parse(R"({"room":"!a:x","ring":true,"left":1999})"));
    EXPECT_TRUE(journal_has(mark, "Пропущенный звонок"));
    EXPECT_FALSE(ring_current());
}

}  // namespace
}  // namespace drelt::app::call

namespace drelt::matrix::room {
namespace {

TEST(CallDecline, RefersToARingOfSomeoneElse) {
    using nlohmann::json;
    // The smallest event that can be declined: a notification type, an event id to refer to, and a
    // sender who is not us.
    const json ring = {{"type", "org.matrix.msc4075.rtc.notification"}, {"event_id", "$n"}, {"sender", "@p:x"}};
    auto made = call_decline_content(ring, "@me:x");
    ASSERT_TRUE(made);
    // The content is the reference alone; the id in it is what ties the decline to one particular
    // ring.
    EXPECT_EQ(*made, json::parse(R"({"m.relates_to":{"rel_type":"m.reference","event_id":"$n"}})"));
    // The m.call.notify type is accepted too, so rings from clients that send it can be declined
    // as well.
    EXPECT_TRUE(call_decline_content(json{{"type", "m.call.notify"}, {"event_id", "$n"}, {"sender", "@p:x"}}, "@me:x"));
    // The refusals change one thing at a time: a type that is no call notification, a missing
    // event id, which leaves nothing to refer to, and ourselves as the sender.
    EXPECT_FALSE(call_decline_content(json{{"type", "m.room.message"}, {"event_id", "$n"}}, "@me:x"));
    EXPECT_FALSE(call_decline_content(json{{"type", "org.matrix.msc4075.rtc.notification"}, {"sender", "@p:x"}}, "@me:x"));
    EXPECT_FALSE(call_decline_content(json{{"type", "org.matrix.msc4075.rtc.notification"}, {"event_id", "$n"},
                                           {"sender", "@me:x"}},
                                      "@me:x"))
        << "one's own ring is not declined";
}

}  // namespace
}  // namespace drelt::matrix::room
