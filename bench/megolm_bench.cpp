// End-to-end encryption figures. Bulk Megolm decryption of 20,000 events (200 sessions of one room), and
// of 2,000 events of one session, on 1 and on 8 threads, beside the rate this machine checks Ed25519
// signatures at, measured in the same run (every Megolm message carries one, so that rate bounds one
// core); then, through Google Benchmark, the cost of the first message into a room of 50 devices (a new
// room key shared over Olm to each).
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <olm/olm.h>
#include <openssl/evp.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "drelt/matrix/crypto/spread.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

const std::string kRoom = "!bench:x";
constexpr int kEvents = 20000;
constexpr int kOneSessionEvents = 2000;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Signatures checked per second over a message of a Megolm message's size, by OpenSSL and by libolm (whose
// own check is the one every Megolm decryption makes).
struct VerifyRates {
    double openssl = 0;
    double libolm = 0;
};

VerifyRates ed25519_verify_rates() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    const std::string message(200, 'm');
    unsigned char sig[64];
    std::size_t sig_len = sizeof sig;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(sctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(sctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    constexpr int kChecks = 20000;
    int good = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> v(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestVerifyInit(v.get(), nullptr, nullptr, nullptr, key.get());
        good += EVP_DigestVerify(v.get(), sig, sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
    }
    VerifyRates rates;
    rates.openssl = kChecks / seconds_since(t0);

    unsigned char pub[32];
    std::size_t pub_len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len);
    const std::string pub_b64 = base64_encode(Bytes(pub, pub_len));
    const std::string sig_b64 = base64_encode(Bytes(sig, sig_len));
    std::vector<std::uint8_t> memory(olm_utility_size());
    OlmUtility* utility = olm_utility(memory.data());
    const auto t1 = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
        std::string s = sig_b64;  // libolm decodes the signature in place
        good += olm_ed25519_verify(utility, pub_b64.data(), pub_b64.size(), message.data(), message.size(),
                                   s.data(), s.size()) != olm_error();
    }
    rates.libolm = kChecks / seconds_since(t1);
    olm_clear_utility(utility);
    if (good != 2 * kChecks) std::fprintf(stderr, "a signature did not check\n");
    return rates;
}

// What one bulk call took: its wall time, the CPU time of the whole process meanwhile, and the time its
// threads spent ready to run but waiting for a core (from the kernel's per-thread schedstat). On a busy
// machine the third grows while the second stays: the shortfall is the machine's, not the program's.
struct Call {
    double wall = 0;
    double cpu = 0;
    double waited = 0;
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Seconds every thread of this process has waited on a run queue so far.
double runqueue_seconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ran = 0, waited = 0;
        if (in >> ran >> waited) total += waited / 1e9;
    }
    return total;
}

// One bulk call over all events with the spread given, on a device that has never decrypted them: each
// call ratchets its sessions forward from their first index and writes each index's first use, as a
// first sync does (a device that decrypted them once would start every message from the session's start).
Call bulk_call(OlmMachine& machine, const std::string& room, const std::vector<json>& events, Spread spread) {
    machine.set_spread(std::move(spread));
    std::vector<RoomEventRef> refs;
    for (const auto& e : events) refs.push_back({room, e});
    const double waited0 = runqueue_seconds();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto out = machine.decrypt_room_events(refs);
    Call call{seconds_since(t0), cpu_seconds() - cpu0, runqueue_seconds() - waited0};
    std::size_t ok = 0;
    for (const auto& d : out) ok += d.ok() ? 1 : 0;
    if (ok != events.size()) std::fprintf(stderr, "%zu of %zu events decrypted\n", ok, events.size());
    return call;
}

void print_rate(const char* what, const Call& c, std::size_t events, double ratio, const char* against) {
    std::printf("%s %8.0f events/s  %.2fx %s  (CPU %.0f us/event, %.1f cores busy, %.1f threads waiting for a core)\n",
                what, events / c.wall, ratio, against, c.cpu / events * 1e6, c.cpu / c.wall, c.waited / c.wall);
}

// The best of `rounds` calls on 1 and on 8 threads, each on a reader of its own, alternating so both meet
// the same load.
std::pair<Call, Call> one_and_eight(std::vector<std::unique_ptr<Client>>& readers, const std::string& room,
                                    const std::vector<json>& events, boost::asio::thread_pool& pool) {
    Call one, eight;
    auto faster = [](const Call& a, const Call& b) { return b.wall == 0 || a.wall < b.wall ? a : b; };
    for (std::size_t r = 0; r + 1 < readers.size(); r += 2) {
        one = faster(bulk_call(*readers[r]->machine, room, events, run_in_order), one);
        eight = faster(bulk_call(*readers[r + 1]->machine, room, events, spread_over(pool.get_executor(), 7)),
                       eight);
    }
    return {one, eight};
}

void megolm_figures() {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    constexpr int kRounds = 3;
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 2 * kRounds; ++i)
        readers.push_back(std::make_unique<Client>(server, "@bob:x", "BOB" + std::to_string(i)));
    auto members = joined({"@alice:x", "@bob:x"});
    auto write = [&](const std::string& room, int count, const RoomEncryptionSettings& settings) {
        std::vector<json> events;
        events.reserve(count);
        for (int i = 0; i < count; ++i)
            events.push_back(alice.send(room, members, "m.room.message",
                                        {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}},
                                        settings));
        return events;
    };
    const auto events = write(kRoom, kEvents, {});
    // A room whose key never rotates: one session whose events a bulk call must cut into runs.
    RoomEncryptionSettings no_rotation;
    no_rotation.rotation_period_msgs = kOneSessionEvents;
    const std::string one_session_room = "!one-session:x";
    const auto one_session = write(one_session_room, kOneSessionEvents, no_rotation);
    for (auto& r : readers) r->sync();

    const VerifyRates rates = ed25519_verify_rates();
    const double verify = rates.openssl;
    boost::asio::thread_pool pool(7);
    const auto [one, eight] = one_and_eight(readers, kRoom, events, pool);
    const auto [one_s, eight_s] = one_and_eight(readers, one_session_room, one_session, pool);
    pool.join();
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("Ed25519 verify (OpenSSL), 1 thread: %8.0f /s\n", verify);
    std::printf("Ed25519 verify (libolm), 1 thread:  %8.0f /s\n", rates.libolm);
    std::printf("%d events of %d sessions:\n", kEvents, kEvents / 100);
    print_rate("Megolm bulk decryption, 1 thread:  ", one, kEvents, kEvents / one.wall / verify, "the verify rate");
    print_rate("Megolm bulk decryption, 8 threads: ", eight, kEvents, one.wall / eight.wall, "one thread");
    std::printf("%d events of one session:\n", kOneSessionEvents);
    print_rate("Megolm bulk decryption, 1 thread:  ", one_s, kOneSessionEvents,
               kOneSessionEvents / one_s.wall / verify, "the verify rate");
    print_rate("Megolm bulk decryption, 8 threads: ", eight_s, kOneSessionEvents, one_s.wall / eight_s.wall,
               "one thread");
    std::printf("(best of %d calls each; load average %.1f on %u cores)\n", kRounds, load,
                std::thread::hardware_concurrency());
    std::fflush(stdout);
}

void EncryptIntoRoomOf50Devices(benchmark::State& state) {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    std::vector<std::unique_ptr<RawDevice>> others;
    std::vector<RoomMember> members{{"@alice:x", "join"}};
    // 50 devices besides Alice's own: 10 users with 5 each.
    for (int u = 0; u < 10; ++u) {
        std::string user = "@user" + std::to_string(u) + ":x";
        members.push_back({user, "join"});
        for (int d = 0; d < 5; ++d) {
            others.push_back(std::make_unique<RawDevice>(server, user, "D" + std::to_string(d)));
            others.back()->publish_one_time_keys(5);
        }
    }
    alice.share(kRoom, members);  // Olm sessions with every device, made once
    for (auto _ : state) {
        alice.machine->discard_room_key(kRoom);
        auto shares = alice.machine->share_room_key(kRoom, members, {});
        if (!shares) state.SkipWithError("share failed");
        for (const auto& r : *shares) (void)alice.machine->mark_request_sent(r.id, json::object());
        auto enc = alice.machine->encrypt_room_event(kRoom, "m.room.message",
                                                     {{"msgtype", "m.text"}, {"body", "hi"}});
        benchmark::DoNotOptimize(enc);
    }
    state.counters["devices"] = 50;
}
BENCHMARK(EncryptIntoRoomOf50Devices)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelt::matrix::crypto::test

int main(int argc, char** argv) {
    drelt::matrix::crypto::test::megolm_figures();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
