// A call started from drelt's side against the test homeserver and the peer, with the real drelt-call and
// Element Call under the test display: the options, the call folder, the lines both ways, a second start,
// and a window that dies by a signal.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "drelt/core/base/config.hpp"
#include "drelt/core/calls/call.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/matrix/room/call_decline.hpp"
#include "../../../core/tests/openchat/open_chat_fixture.hpp"
#include "panel/call_host.hpp"
#include "panel/call_ring.hpp"

namespace drelt::core::lib {
namespace {

namespace fs = std::filesystem;
namespace hc = drelt::app::call;

// The one drelt-call this process started.
std::optional<pid_t> call_window_child() {
    // Walks /proc and returns the first process that is our direct child and bears the window's
    // name, or nothing. The search matches on the parent pid, so a drelt-call started by another
    // program or by a parallel test run is passed over.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes; the rest, such as "meminfo" or
        // "self", are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        // The stat line begins with pid, name in parentheses, state and parent pid. A process may
        // end between the listing and this read; the read then fails and the entry is skipped. A
        // name with a space shifts the fields, but its first word cannot equal "(drelt-call)".
        if (!(stat >> pid >> comm >> state >> ppid)) continue;
        if (ppid == ::getpid() && comm == "(drelt-call)") return std::stoi(pid);
    }
    return std::nullopt;
}

// Arguments in /proc/<pid>/cmdline each end with a zero byte, so splitting on it keeps spaces,
// line breaks and empty arguments intact. The result starts with the program itself at index 0. A
// process that is gone gives an empty list.
std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A dead child still exists until
// its parent collects it, so false here also means that the host has waited for its window.
bool runs(pid_t pid) { return ::kill(pid, 0) == 0; }

class CallHostLive : public OpenChatLive {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once, yet gtest still calls TearDown; data_ is then an empty
        // path, and removing it does nothing.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        call::call_timing().cleanup_wait = std::chrono::minutes(30);
        ::setenv("DRELT_TEST_AUDIO_SINK", "fakesink", 1);
        sign_in();
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // core_ without asking again.
        ASSERT_TRUE(core_);
        // The pid keeps parallel runs apart. The tests of one process share the path, so each
        // relies on the TearDown before it to have removed the folder.
        data_ = fs::temp_directory_path() / ("call-host-live-" + std::to_string(::getpid()));
        fs::create_directories(data_ / "call");
        // The host works through these hooks: the core, the executor for its coroutines, the event
        // sink, no main-thread poster, the folder of the program and the data folder. The sink
        // captures the fixture, so the hooks must not outlive it.
        hc::set_host_hooks({core_, io_.get_executor(),
                            [this](std::string_view name, std::string payload) {
                                // Events may be raised off the test's thread while call_states()
                                // reads there, hence the lock on both sides.
                                std::lock_guard lk(events_m_);
                                states_.emplace_back(std::string(name), std::move(payload));
                            },
                            nullptr, fs::path(DRELT_APP_DIR), data_});
    }
    // The hooks go first, because their sink points into this fixture; only then is the folder
    // they named removed. The error-code form of remove_all keeps a failed removal from throwing
    // out of the teardown.
    void TearDown() override {
        hc::set_host_hooks({});
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    // Copies the payloads out under the lock, in order of arrival, so a test can compare them
    // while the host goes on reporting.
    std::vector<std::string> call_states() {
        std::lock_guard lk(events_m_);
        std::vector<std::string> out;
        for (const auto& [n, p] : states_)
            if (n == "call_state") out.push_back(p);
        return out;
    }
    // Counts lines, not occurrences: a line that holds the text twice still adds one.
    std::size_t lines_with(std::size_t mark, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : test::journal_lines_since(mark)) n += l.find(text) != std::string::npos;
        return n;
    }
    // Polls the journal every 50 ms until the text turns up or the wait runs out. The mark has to
    // be taken before the action that causes the line; a mark taken afterwards could lie past it,
    // and the wait would fail.
    bool journal_gets(std::size_t mark, const std::string& text, std::chrono::seconds wait = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (lines_with(mark, text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Makes a private room that both sides have joined and returns only when the core itself sees
    // it as direct with two members. A test that went on earlier could meet a room the core does
    // not know yet.
    std::string direct_chat(ts::Peer& peer, const ts::Account& partner) {
        const std::string room = ts::client_call(me_, "POST", "/_matrix/client/v3/createRoom",
                                                 {{"preset", "private_chat"}, {"is_direct", true},
                                                  {"invite", {partner.user_id}}})["room_id"];
        // Account data is replaced whole by this request, so afterwards the map of direct chats
        // names this partner alone.
        EXPECT_TRUE(call_ok("PUT",
                            "/_matrix/client/v3/user/" + matrix::api::encode_segment(me_.user_id) +
                                "/account_data/m.direct",
                            json{{partner.user_id, {room}}}));
        peer.must({{"cmd", "join"}, {"room", room}});
        EXPECT_TRUE(eventually([&] {
            // Each attempt connects afresh, and a failed connect or an unknown room only counts as
            // "not yet", so eventually() tries again.
            auto c = await(group::connect(*core_));
            auto info = c ? group::room_by_id(*c, room) : fail(std::string());
            return info && info->is_direct() && info->joined_count == 2;
        }));
        return room;
    }
    template <typename T>
    T await(asio::awaitable<T> task) {
        // The task goes in as a parameter and not as a capture: the coroutine's frame then owns it
        // for as long as it runs.
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*run(wrapped(std::move(task))));
    }
    Result<void, std::string> open(const std::string& room) { return await(hc::open_call_window(room, false)); }

    fs::path data_;
    // Every event as a name and payload pair, in order of arrival; guarded by events_m_.
    std::vector<std::pair<std::string, std::string>> states_;
};

TEST_F(CallHostLive, StartTalkAgainAndAWindowKilledBySignal) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "ch");
    const std::string room = direct_chat(peer, partner);
    // An icon equal to the kept one stays as it is; ca.pem is written every time.
    std::string cause;
    // Puts the right icon in place before the first start, so that the unchanged write time
    // checked below shows the host compared it and left it alone.
    ASSERT_TRUE(hc::write_icon_if_changed(data_ / "call" / "icon.png", cause));
    const auto icon_time = fs::last_write_time(data_ / "call" / "icon.png");
    std::ofstream(data_ / "call" / "ca.pem") << "old";

    auto mark = test::journal_mark();
    auto opened = open(room);
    ASSERT_TRUE(opened) << opened.error();
    // Asked without waiting: the line has to be in the journal by the time the opening returns,
    // and so does the one call_state event below.
    EXPECT_EQ(lines_with(mark, "окно звонка открыто"), 1u);
    EXPECT_EQ(hc::live_call_room(), room);
    ASSERT_EQ(call_states().size(), 1u);
    EXPECT_EQ(json::parse(call_states()[0]), json({{"room", room}}));

    const auto pid = call_window_child();
    ASSERT_TRUE(pid);
    const auto args = command_line(*pid);
    // The program's name plus eight options with a value each: 1 + 2 × 8 = 17.
    ASSERT_EQ(args.size(), 17u);
    const char* options[] = {"--url", "--widget", "--root", "--config", "--ca", "--hosts", "--title", "--icon"};
    // Options sit at the odd places and their values right after them: i = 3 gives "--config" at 7
    // and its value at 8.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(args[1 + 2 * i], options[i]);
    EXPECT_EQ(args[8], hc::call_page_config(hc::address_host(drelt::core::config::service_base())));
    EXPECT_EQ(args[10], (data_ / "call" / "ca.pem").string());
    EXPECT_EQ(args[16], (data_ / "call" / "icon.png").string());
    EXPECT_NE(command_line(*pid)[2].find("#?"), std::string::npos);
    std::string ca;
    // Reading up to a zero byte takes the whole PEM text, line breaks included, as a certificate
    // file holds none.
    std::getline(std::ifstream(data_ / "call" / "ca.pem"), ca, '\0');
    EXPECT_NE(ca, "old");
    EXPECT_EQ(fs::last_write_time(data_ / "call" / "icon.png"), icon_time);

    // The page speaks through "F" lines, the driver answers through "T" lines: the capabilities come back
    // granted, and the page's journal arrives as "L" lines.
    EXPECT_TRUE(journal_gets(mark, "права виджета: читать"));
    EXPECT_TRUE(journal_gets(mark, "окно звонка: "));

    // A second start only brings the window back on screen.
    mark = test::journal_mark();
    ASSERT_TRUE(open(room));
    EXPECT_EQ(lines_with(mark, "звонок уже идёт — окно звонка наверх"), 1u);
    // The same pid shows that the second start succeeded without a second process.
    EXPECT_EQ(call_window_child(), pid);

    // The other side's call-member record reaches the page as a room-state update.
    mark = test::journal_mark();
    // The peer writes the record by hand instead of joining a call. Its state key has the form
    // "_user_device_m.call", the same one used for our own record further down.
    peer.must({{"cmd", "send_state"}, {"room", room}, {"type", call::member_type},
               {"state_key", "_" + partner.user_id + "_PEERDEV_m.call"},
               {"content", {{"application", "m.call"}, {"call_id", ""}, {"scope", "m.room"}, {"device_id", "PEERDEV"},
                            {"expires", 3600000}, {"foci_preferred", json::array()}}}});
    EXPECT_TRUE(journal_gets(mark, "окно звонка: движок → update_state: org.matrix.msc3401.call.member×1"));

    // Our call-member record, then the window dies: its browser goes too, the record is withdrawn.
    const std::string mine = "_" + me_.user_id + "_" + account_->mx()->session()->device_id + "_m.call";
    // The test puts our record on the server itself, so the withdrawal can be checked whether or
    // not the page ever got as far as joining.
    ASSERT_TRUE(call_ok("PUT",
                        "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
                            matrix::api::encode_segment(call::member_type) + "/" + matrix::api::encode_segment(mine),
                        json{{"application", "m.call"}, {"call_id", ""}, {"scope", "m.room"},
                             {"device_id", account_->mx()->session()->device_id}, {"expires", 3600000},
                             {"foci_preferred", json::array()}}));
    // Waits until the core sees our record too; the window is killed only after that, so there is
    // something to withdraw when it dies.
    ASSERT_TRUE(eventually([&] {
        auto c = await(group::connect(*core_));
        auto info = c ? group::room_by_id(*c, room) : fail(std::string());
        if (!info) return false;
        for (const auto& m : info->call_members)
            if (m.state_key == mine) return true;
        return false;
    }));
    mark = test::journal_mark();
    ASSERT_EQ(::kill(*pid, SIGSEGV), 0);
    // A death by signal is reported as 128 plus the signal's number; SIGSEGV is 11, which gives
    // 139.
    EXPECT_TRUE(journal_gets(mark, "окно звонка вышло с кодом 139"));
    // One state from the opening and one from the end: a room of null says that no call is live.
    EXPECT_TRUE(eventually([&] { return call_states().size() == 2; }));
    EXPECT_EQ(json::parse(call_states().back()), json({{"room", nullptr}}));
    EXPECT_EQ(hc::live_call_room(), std::nullopt);
    // Matrix state cannot be deleted, so a withdrawn record is one whose content has become an
    // empty object.
    EXPECT_TRUE(eventually([&] {
        return ts::client_call(me_, "GET",
                               "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
                                   matrix::api::encode_segment(call::member_type) + "/" +
                                   matrix::api::encode_segment(mine)) == json::object();
    }));

    // A new call is possible at once.
    mark = test::journal_mark();
    ASSERT_TRUE(open(room));
    EXPECT_EQ(lines_with(mark, "окно звонка открыто"), 1u);
    const auto again = call_window_child();
    ASSERT_TRUE(again);
    ::kill(*again, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !hc::live_call_room(); }));
    // The live room may be cleared before the process has been collected, so the two are waited
    // for separately.
    EXPECT_TRUE(eventually([&] { return !runs(*again); }));
}

// A ring of the peer's notification: declining sends the peer a decline of that very notification; a
// ring of our own notification is not declined; answering opens the room's call.
TEST_F(CallHostLive, DeclineReachesThePeerAndAnswerOpensTheCall) {
    ts::Peer peer;
    const auto partner = login_peer(peer, "cr");
    const std::string room = direct_chat(peer, partner);
    const json ring_content = {{"notification_type", "ring"},
                               {"m.mentions", {{"user_ids", {me_.user_id}}}},
                               {"lifetime", 30000}};
    const std::string notification =
        peer.must({{"cmd", "send_event"}, {"room", room}, {"type", call::notification_type}, {"content", ring_content}})
            ["event_id"];
    // The commands are called directly with only the core filled in, without going through a
    // panel.
    app::Call command;
    command.ctx.core = core_;
    auto ring = [&](const std::string& event) {
        // Hands the ring over directly instead of waiting for it to come by sync, so the test
        // decides which event rings. With 30000 ms left it is far from being too late to show.
        hc::dispatch_ring(nullptr, nlohmann::ordered_json{{"room", room}, {"event", event}, {"title", "Партнёр"},
                                                         {"ring", true}, {"left", 30000}});
        ASSERT_TRUE(hc::ring_current());
    };

    ring(notification);
    auto mark = test::journal_mark();
    auto declined = await(hc::ring_decline(command));
    ASSERT_TRUE(declined) << declined.error();
    EXPECT_EQ(declined->json, "null");
    EXPECT_FALSE(hc::ring_current());
    EXPECT_EQ(lines_with(mark, "звонок отклонён"), 1u);
    // Checks at the receiving end: the decline must have travelled through the homeserver to the
    // peer, not merely been journalled here.
    const json seen = peer.must({{"cmd", "wait_event"}, {"room", room}, {"type", matrix::room::call_decline_type},
                                 {"sender", me_.user_id}});
    EXPECT_EQ(seen["event"]["content"]["m.relates_to"],
              json({{"rel_type", "m.reference"}, {"event_id", notification}}));

    // Our own notification: the decline is not made, and the ring is over all the same.
    const std::string own = ts::client_call(me_, "PUT",
                                            "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) +
                                                "/send/" + matrix::api::encode_segment(call::notification_type) + "/own1",
                                            ring_content)["event_id"];
    ring(own);
    mark = test::journal_mark();
    declined = await(hc::ring_decline(command));
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error(), "Отказ не ушёл.");
    EXPECT_EQ(lines_with(mark, "! отказ не собрался: "), 1u);
    EXPECT_FALSE(hc::ring_current());

    // The same notification rings again although it was declined before: taking a ring leaves
    // nothing behind that would block a later one.
    ring(notification);
    mark = test::journal_mark();
    auto answered = await(hc::ring_answer(command));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(lines_with(mark, "входящий: ответил"), 1u);
    EXPECT_EQ(hc::live_call_room(), room);
    EXPECT_EQ(await(hc::ring_answer(command))->json, "null") << "a second answer finds no ring";
    const auto pid = call_window_child();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGTERM);
    // The call has to be over before TearDown takes away the hooks and the folder it uses.
    EXPECT_TRUE(eventually([&] { return !hc::live_call_room(); }));
}

}  // namespace
}  // namespace drelt::core::lib
