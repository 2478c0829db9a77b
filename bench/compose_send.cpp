// `send` from the real page: the time from the call to its echo drawn in the feed and to its "delivered" mark,
// beside the round trip of a trivial command (`app_version`); in a plain room, and in an encrypted room of 50
// members whose every message starts a new Megolm session (rotation after one message), so each send shares
// a new room key with 49 devices. Timed in the page; medians of the rounds. Needs the test services and the
// test display (scripts/bench); prints a note and stops without them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"
#include "median.hpp"

namespace {

namespace ts = drelt::testsupport;
namespace crypto = drelt::matrix::crypto;
using nlohmann::json;
using drelt::bench::median;

constexpr int kRounds = 15;
constexpr int kMembers = 50;

// A null body sends no body at all, while an empty object is sent as "{}", which is why join()
// passes one. Any status but 200 throws, so a failed step of the setup ends the run in main's
// handler instead of spoiling the figures.
json call(const ts::Account& who, const std::string& method, const std::string& path, const json& body = nullptr) {
    ts::HttpOptions o;
    o.method = method;
    o.token = who.access_token;
    o.timeout_ms = 60000;
    if (!body.is_null()) o.body = body.dump();
    auto a = ts::http(ts::homeserver() + path, o);
    if (a.status != 200) throw std::runtime_error(method + " " + path + ": " + std::to_string(a.status) + " " + a.body);
    return a.json();
}

// A member with a device that has uploaded its keys, as any client's would.
struct Member {
    ts::Account account;
    // Declared before the machine that is opened over it, so it is built first and destroyed last.
    // Keep this order.
    crypto::MemoryCryptoStore store;
    std::unique_ptr<crypto::OlmMachine> machine;

    explicit Member(ts::Account a) : account(std::move(a)) {
        auto m = crypto::OlmMachine::open(account.user_id, account.device_id, store);
        if (!m) throw std::runtime_error("a member's device could not be made");
        machine = std::move(m.value());
        // An answer can lead the machine to ask for more, so the requests are fetched again after
        // each round, until none are left or five rounds have passed.
        for (int i = 0; i < 5; ++i) {
            auto requests = machine->outgoing_requests();
            if (requests.empty()) break;
            // The answer goes back under the request's own id, so that the machine can match it
            // and does not go on listing a request already served.
            for (const auto& r : requests)
                (void)machine->mark_request_sent(r.id, call(account, r.method, r.path, r.body));
        }
    }
};

std::string make_room(const ts::Account& owner, const std::string& name, const std::vector<std::string>& invite,
                      bool encrypted) {
    json body = {{"name", name}, {"preset", "private_chat"}, {"invite", invite}};
    // Encryption is part of the room's initial state, so it is on before anyone joins. A rotation
    // period of one message makes each send start a new Megolm session, and with it a new sharing
    // of the key, which is the cost to be measured.
    if (encrypted)
        body["initial_state"] = json::array(
            {{{"type", "m.room.encryption"},
              {"state_key", ""},
              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 1}}}}});
    const std::string room = call(owner, "POST", "/_matrix/client/v3/createRoom", body)["room_id"];
    call(owner, "PUT", "/_matrix/client/v3/rooms/" + ts::url_escape(room) + "/send/m.room.message/first",
         {{"msgtype", "m.text"}, {"body", "Начали"}});
    return room;
}

void join(const ts::Account& who, const std::string& room) {
    call(who, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object());
}

// The observer is attached before the send starts, so a quick echo is not missed. Drawn is the
// moment the row is found in the document, not when it is painted. Sent waits for the mark's
// title, compared with the Russian interface texts; a read message counts as delivered. A rejected
// command or 60 seconds without the mark gives -1 for sent, and the over flag makes sure that only
// the first ending reports.
const char* kSend = R"JS(
const [text, done] = arguments;
const feed = document.getElementById('feed');
const t0 = performance.now();
let drawn = -1;
let over = false;
const finish = (sent) => { if (over) return; over = true; obs.disconnect(); done({ drawn, sent }); };
const check = () => {
  const row = [...feed.querySelectorAll('.msgRow.own')].find((r) => r.textContent.includes(text));
  if (!row) return;
  if (drawn < 0) drawn = performance.now() - t0;
  const mark = row.querySelector('.sendMark');
  if (mark && (mark.title === 'Доставлено' || mark.title === 'Прочитано')) finish(performance.now() - t0);
};
const obs = new MutationObserver(check);
obs.observe(feed, { childList: true, subtree: true, attributes: true });
import('./common/journal.js').then((J) => J.invoke('send', { text, html: null })).catch(() => finish(-1));
setTimeout(() => finish(-1), 60000);
)JS";

// Twenty calls warm up, then 200 are timed and their mean is returned. A module that cannot be
// loaded gives -1, which print() turns into a ratio of 0.
const char* kTrivial = R"JS(
const done = arguments[0];
import('./common/journal.js').then(async (J) => {
  for (let i = 0; i < 20; i++) await J.invoke('app_version');
  const t = [];
  for (let i = 0; i < 200; i++) { const s = performance.now(); await J.invoke('app_version'); t.push(performance.now() - s); }
  t.sort((a, b) => a - b);
  done(t.reduce((a, b) => a + b, 0) / t.length);
}, (e) => done(-1));
)JS";

// The first send is kept apart from the rounds, and -1 stands for a time that was not measured.
struct Figures {
    double first_drawn = -1, first_sent = -1;
    std::vector<double> drawn, sent;
};

Figures measure(drelt::shelltest::LivePage& live, const std::string& row, const std::string& tag) {
    Figures f;
    if (!live.open_row(row, true)) throw std::runtime_error("the chat «" + row + "» did not open");
    // Runs kRounds + 1 times, 16 sends, because round 0 goes into the first figures and not into
    // the medians. The number makes each text findable: a row is matched by the text it contains,
    // and with rising numbers no earlier row contains a later text. "простое 1" does not contain
    // "простое 10", but counting down would match the wrong row.
    for (int i = 0; i <= kRounds; ++i) {
        json r = live.page().run_async(kSend, json::array({tag + " " + std::to_string(i)}));
        const double drawn = r.value("drawn", -1.0), sent = r.value("sent", -1.0);
        if (i == 0) {
            f.first_drawn = drawn;
            f.first_sent = sent;
            continue;
        }
        f.drawn.push_back(drawn);
        f.sent.push_back(sent);
    }
    return f;
}

void print(const char* what, const Figures& f, double trivial) {
    const double drawn = median(f.drawn), sent = median(f.sent);
    // With an echo drawn in 30 ms and a trivial round trip of 1.5 ms this prints 20 x. A trivial
    // time of zero or below prints 0 instead of dividing.
    std::printf("send, %s, %d rounds: echo drawn median %.1f ms (%.0f x a trivial command's round trip), "
                "delivered median %.0f ms; first send: drawn %.1f ms, delivered %.0f ms\n",
                what, kRounds, drawn, trivial > 0 ? drawn / trivial : 0.0, sent, f.first_drawn, f.first_sent);
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY") || !std::getenv("DRELT_TEST_HS")) {
        std::printf("compose send: no test display or homeserver, skipped (run through scripts/bench)\n");
        return 0;
    }
    try {
        const auto me = ts::register_user("bsend");
        const auto bob = ts::register_user("bsendbob");
        const std::string plain = ts::unique_name("Простая");
        // The room is private, so the invitation inside make_room() has to come before the join.
        join(me, make_room(bob, plain, {me.user_id}, false));

        std::vector<std::unique_ptr<Member>> members;
        std::vector<std::string> invite = {me.user_id};
        // Makes 49 members; the signed-in user is the fiftieth. Each constructor uploads its
        // device's keys before the room exists, so the later sends find devices to share the room
        // key with.
        for (int i = 0; i + 1 < kMembers; ++i) {
            members.push_back(std::make_unique<Member>(ts::register_user("bsm")));
            // Member 0 creates the room and is in it from the start, so it is neither invited here
            // nor joined below.
            if (i > 0) invite.push_back(members.back()->account.user_id);
        }
        const std::string secret = ts::unique_name("Шифрованная");
        const std::string room = make_room(members[0]->account, secret, invite, true);
        for (std::size_t i = 1; i < members.size(); ++i) join(members[i]->account, room);
        join(me, room);
        std::printf("compose send: %d members with keys in the encrypted room\n", kMembers);

        // The page starts only after both rooms are complete, so the joins and key uploads of the
        // setup do not run during the timed sends.
        drelt::shelltest::LivePage live("bench-compose", ts::homeserver_tls());
        if (!live.start()) throw std::runtime_error("the page did not come up");
        if (!live.sign_in(me, plain) || !live.shows_row(secret, 60000))
            throw std::runtime_error("the chat rows did not come");
        // Measured in the same page before the first send, and used as the divisor for both rooms.
        const double trivial = live.page().run_async(kTrivial).get<double>();
        std::printf("trivial command round trip (app_version through invoke): mean %.2f ms\n", trivial);
        print("plain room", measure(live, plain, "простое"), trivial);
        print("encrypted room of 50, a new Megolm session each", measure(live, secret, "шифрованное"), trivial);
    } catch (const std::exception& e) {
        std::printf("compose send: %s\n", e.what());
        return 1;
    }
    return 0;
}
