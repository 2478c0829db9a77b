// A large account through the real program, beside the test peer on the same account: the peer's first
// sync; drelt's sign-in from its page to every row listed (a long list draws the rows in view); the recovery key typed into the program's form to
// every encrypted room's last message shown decrypted (the key backup's import and the bulk decryption);
// the memory of drelt and its webview processes at rest at the login screen and after that (PSS summed, and
// RSS; DRELT_MEMORY_MAPS=N adds each process's N largest mappings and where the pages counted once lie); and
// a restart to every row listed, with the memory at rest after it; then the CPU time all its processes spend
// at rest over a minute with the panel shown (pinned), and over a minute with it hidden. Prints figures and
// ratios; where the memory lies (DRELT_MEMORY_MAPS) is printed for the 6 largest places unless set.
//   bench-large-account ACCOUNT   the file bench/seed_sync_account.py --account wrote (its "rooms" is
//                                 how many rows to wait for, "recovery_key" and "encrypted_last" what to
//                                 type and which last messages to wait for)
// Needs the test services and display (tests/env/session, or scripts/bench with the file in
// DRELT_LARGE_ACCOUNT); prints a note and stops without them. DRELT_PERF_SIGNIN=FILE, DRELT_PERF_IMPORT=FILE
// and DRELT_PERF_RESTART=FILE also record the machine's profile over the sign-in, the backup's import and
// the restart with perf (the program's pid is printed with the timings); DRELT_PERF_SHOWN=FILE and
// DRELT_PERF_HIDDEN=FILE over the minutes at rest.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"
#include "proc_cpu.hpp"
#include "proc_memory.hpp"

namespace {

namespace ts = drelt::testsupport;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Every row listed and the first of them drawn (a long list draws only the rows about the part it shows).
// Polled often enough that the wait adds little to a figure of a few hundred milliseconds.
bool all_rows(drelt::shelltest::LivePage& live, int rows, int ms) {
    const std::string script =
        "const box = document.getElementById('rooms');"
        "return Number(box.dataset.rows) >= arguments[0] && box.querySelector('.row') !== null;";
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (live.page().run(script, json::array({rows})) == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The page's own clock (from its load), read once every row is there.
const char* kRowsInPage = R"JS(
const [count, done] = arguments;
const tick = () => {
  const box = document.getElementById('rooms');
  if (Number(box.dataset.rows) >= count && box.querySelector('.row')) return done(performance.now());
  setTimeout(tick, 2);
};
tick();
)JS";

// Where the page's time to its rows went: its load, its own start, the first state answer and the rows,
// each on the page's clock, whose origin (milliseconds since 1970) says how long the program took to load it.
const char* kPageTimings = R"JS(
const at = (name) => { const m = performance.getEntriesByName(name)[0]; return m ? Math.round(m.startTime) : -1; };
const nav = performance.getEntriesByType('navigation')[0];
return { origin: performance.timeOrigin, loaded: nav ? Math.round(nav.domContentLoadedEventEnd) : -1,
  start: at('drelt-start'), ready: at('drelt-ready'), state: at('drelt-first-state'), rows: at('drelt-rows') };
)JS";

// The sign-in on the page's clock: the form sent, the first answer of the run state that was no longer
// the sign-in form's, and the first rows drawn.
const char* kSignInTimings = R"JS(
const at = (name) => { const m = performance.getEntriesByName(name)[0]; return m ? Math.round(m.startTime) : -1; };
return { sent: at('drelt-login'), syncing: at('drelt-syncing'), rows: at('drelt-rows') };
)JS";

// Whether every row holds its text (each encrypted room's last message, once it opened): the rows the page
// draws from, as the run state's last answer gave them.
const char* kRowsShow = R"JS(
const [wants, done] = arguments;
import('./shell/panel.js').then((m) => {
  const texts = (m.shownRows() || []).map((r) => String(r.last || ''));
  done(wants.every((want) => texts.some((t) => t.includes(want))));
}, () => done(false));
)JS";

const char* kPageAtRest = R"JS(
const name = (el) => !el ? '' : el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
  (el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : '');
return { animations: document.getAnimations().filter((a) => a.playState === 'running')
  .map((a) => (a.animationName || a.transitionProperty || 'animation') + ' on ' + name(a.effect && a.effect.target)),
  focus: name(document.activeElement), hidden: document.hidden };
)JS";

bool rows_show(drelt::shelltest::LivePage& live, const json& bodies, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (live.page().run_async(kRowsShow, json::array({bodies})) == true) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Imported {
    long events = 0;  // opened by the backup's keys
    long ms = 0;      // the backup's answer, its decryption, and those events decrypted and stored
};

// What the key backup's imports did, summed over the journal's lines of them.
Imported imported_from_backup(const drelt::shelltest::LivePage& live) {
    std::ifstream in(live.data() / "journal" / "journal.log");
    const auto number_after = [](const std::string& line, const std::string& mark) {
        const auto at = line.find(mark);
        return at == std::string::npos ? 0L : std::atol(line.c_str() + at + mark.size());
    };
    Imported sum;
    for (std::string line; std::getline(in, line);)
        if (line.find("из резервной копии взято") != std::string::npos) {
            sum.events += number_after(line, "открыто событий: ");
            sum.ms += number_after(line, ", за ");
        }
    return sum;
}

// The whole machine's profile (perf record -a -g) into `out` for `seconds`, from a child process; -1 when
// not asked for.
pid_t start_perf(const char* out, int seconds) {
    if (!out) return -1;
    const pid_t perf = ::fork();
    if (perf == 0) {
        const std::string length = std::to_string(seconds);
        ::execlp("perf", "perf", "record", "-q", "-a", "-g", "-F", "1999", "-o", out, "--", "sleep",
                 length.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // perf takes a moment before it records.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return perf;
}

// A second start with --show asks the running copy to show its panel; true once the page says it is shown.
bool show_panel(drelt::shelltest::LivePage& live) {
    std::string cmd = "env";
    for (const auto& e : live.env()) cmd += " '" + e + "'";
    drelt::shelltest::LivePage::sh(cmd + " " + DRELT_BINARY + " --show >/dev/null 2>&1");
    return live.has("return !document.hidden;", 10000);
}

// The rest with the panel shown and pinned (it would hide itself otherwise), then hidden: nothing drives
// the page meanwhile.
void cpu_at_rest(drelt::shelltest::LivePage& live, pid_t pid) {
    constexpr int kWindow = 60;
    live.page().run(
        "if (document.getElementById('pin').title !== 'Открепить панель') "
        "document.getElementById('pin').click(); return null;");
    if (!show_panel(live)) std::printf("drelt: the panel did not show\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // What keeps a shown page painting: its running animations and the element with the focus.
    std::printf("drelt: the page at rest: %s\n", live.page().run(kPageAtRest).dump().c_str());
    const pid_t shown_perf = start_perf(std::getenv("DRELT_PERF_SHOWN"), kWindow);
    drelt::bench::print_cpu_at_rest(pid, kWindow, "the panel shown and pinned");
    if (shown_perf > 0) ::waitpid(shown_perf, nullptr, 0);
    live.page().run(
        "if (document.getElementById('pin').title === 'Открепить панель') "
        "document.getElementById('pin').click(); window.__DRELT__.invoke('hide'); return null;");
    if (!live.has("return document.hidden;", 10000)) std::printf("drelt: the panel did not hide\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t hidden_perf = start_perf(std::getenv("DRELT_PERF_HIDDEN"), kWindow);
    drelt::bench::print_cpu_at_rest(pid, kWindow, "the panel hidden");
    if (hidden_perf > 0) ::waitpid(hidden_perf, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : std::getenv("DRELT_LARGE_ACCOUNT");
    if (!path || !std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_HS")) {
        std::printf("large account: no seeded account, test display or homeserver, skipped "
                    "(bench/seed_sync_account.py --account FILE, then bench-large-account FILE)\n");
        return 0;
    }
    ::setenv("DRELT_MEMORY_MAPS", "6", 0);
    json account;
    try {
        std::ifstream in(path);
        account = json::parse(in);
    } catch (const std::exception& e) {
        std::printf("large account: %s does not read: %s\n", path, e.what());
        return 1;
    }
    ts::Account me;
    me.localpart = account.value("localpart", "");
    me.password = account.value("password", "");
    me.user_id = account.value("user_id", "");
    const int rows = account.value("rooms", 0);
    const std::string recovery_key = account.value("recovery_key", "");
    json last_bodies = json::array();
    if (auto l = account.find("encrypted_last"); l != account.end() && l->is_object())
        for (const auto& [room, body] : l->items()) last_bodies.push_back(body);
    try {
        double peer_ms = 0;
        drelt::bench::Memory peer_memory;
        {
            ts::Peer peer("large-peer");
            const auto t0 = Clock::now();
            peer.must({{"cmd", "login"},
                       {"homeserver", ts::homeserver()},
                       {"user", me.localpart},
                       {"password", me.password},
                       {"timeout_ms", 600000}},
                      std::chrono::minutes(11));
            peer_ms = ms_since(t0);
            // The peer is a new device without the recovery key: it decrypts none of the encrypted history.
            std::printf("peer: first sync in %.0f ms (a new device without the recovery key: the encrypted "
                        "rooms' history stays closed to it); its processes at rest:\n",
                        peer_ms);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            auto ours = drelt::bench::process_tree(::getpid());
            ours.erase(::getpid());
            peer_memory = drelt::bench::print_memory(ours);
        }

        drelt::shelltest::LivePage live("bench-large", ts::homeserver_tls());
        if (!live.start()) throw std::runtime_error("the page did not come up");
        // The login screen's own share, before any account data: what the engine and the libraries take.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::printf("drelt: its processes at the login screen:\n");
        drelt::bench::print_memory(static_cast<pid_t>(std::atol(live.pid_text().c_str())));
        const pid_t signin_perf = start_perf(std::getenv("DRELT_PERF_SIGNIN"), 20);
        const auto t1 = Clock::now();
        if (!live.sign_in(me, "") || !all_rows(live, rows, 600000))
            throw std::runtime_error("the rows did not all come");
        const double signin_ms = ms_since(t1);
        std::printf("drelt: sign-in to all %d rows drawn in %.0f ms (%.2fx the peer's first sync)\n", rows,
                    signin_ms, signin_ms / peer_ms);
        const json s = live.page().run(kSignInTimings);
        std::printf("drelt (pid %d): the sign-in on the page's clock: the form sent at %d ms, the session "
                    "running at %d ms, the first rows drawn at %d ms\n",
                    std::atoi(live.pid_text().c_str()), s["sent"].get<int>(), s["syncing"].get<int>(),
                    s["rows"].get<int>());
        if (signin_perf > 0) ::waitpid(signin_perf, nullptr, 0);
        if (!recovery_key.empty()) {
            // The recovery key typed into the program's own form, as the user does after signing in.
            if (!live.has("return !document.getElementById('keys').hidden;", 60000))
                throw std::runtime_error("the recovery key form did not show");
            const pid_t import_perf = start_perf(std::getenv("DRELT_PERF_IMPORT"), 20);
            const auto t3 = Clock::now();
            live.page().send_keys(live.page().element("#key"), recovery_key + "\uE007");
            if (!rows_show(live, last_bodies, 600000))
                throw std::runtime_error("the encrypted rooms' last messages did not all open");
            const double import_ms = ms_since(t3);
            const Imported done = imported_from_backup(live);
            std::printf("drelt: the recovery key entered to the last message of all %zu encrypted rooms shown "
                        "decrypted in %.0f ms; the key backup's answer, import and the decryption and storing of "
                        "the %ld events it opened took %ld ms of that (the rest: the secrets' requests, and the chat "
                        "list's pass every 2 s and the page's state poll every second)\n",
                        last_bodies.size(), import_ms, done.events, done.ms);
            if (import_perf > 0) ::waitpid(import_perf, nullptr, 0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const pid_t pid = static_cast<pid_t>(std::atol(live.pid_text().c_str()));
        std::printf("drelt: its processes at rest after the sync%s:\n",
                    recovery_key.empty() ? "" : " and the key backup's import");
        const auto memory = drelt::bench::print_memory(pid);
        if (peer_memory.pss_mb > 0)
            std::printf("memory: %.2fx the peer's PSS (%.1f MB)\n", memory.pss_mb / peer_memory.pss_mb,
                        peer_memory.pss_mb);

        live.stop();
        const pid_t perf = start_perf(std::getenv("DRELT_PERF_RESTART"), 4);
        const auto t2 = Clock::now();
        const double t2_epoch_ms =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (!live.start() || !all_rows(live, rows, 60000)) throw std::runtime_error("the restart drew no rows");
        const double restart_ms = ms_since(t2);
        if (!last_bodies.empty() && !rows_show(live, last_bodies, 0))
            std::printf("drelt: after the restart, not every encrypted room's last message shows decrypted\n");
        const double in_page = live.page().run_async(kRowsInPage, json::array({rows})).get<double>();
        std::printf("drelt: restart to all rows drawn in %.0f ms from the driver's start of the program; the "
                    "page's clock read %.0f ms from its load once they were there\n",
                    restart_ms, in_page);
        const json t = live.page().run(kPageTimings);
        const int again = std::atoi(live.pid_text().c_str());
        std::printf("drelt (pid %d): the restart on the page's clock: page loading %.0f ms after the driver's start, its scripts "
                    "loaded at %d ms, its start from %d to %d ms, the first state answer at %d ms, every row drawn "
                    "at %d ms\n",
                    again, t["origin"].get<double>() - t2_epoch_ms, t["loaded"].get<int>(), t["start"].get<int>(),
                    t["ready"].get<int>(), t["state"].get<int>(), t["rows"].get<int>());
        if (perf > 0) ::waitpid(perf, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::printf("drelt: its processes at rest after the restart:\n");
        drelt::bench::print_memory(again);
        cpu_at_rest(live, again);
        std::printf("drelt: restart to all rows drawn in %.0f ms; the peer's first sync %.0f ms\n",
                    restart_ms, peer_ms);
    } catch (const std::exception& e) {
        std::printf("large account: %s\n", e.what());
        return 1;
    }
    return 0;
}
