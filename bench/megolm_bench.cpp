// End-to-end encryption figures. Bulk Megolm decryption of 20,000 events (200 sessions of one room) on 1
// and on 8 threads, beside the rate this machine checks Ed25519 signatures at, measured in the same run
// (every Megolm message carries one, so that rate bounds one core); then, through Google Benchmark, the
// cost of the first message into a room of 50 devices (a new room key shared over Olm to each).
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <olm/olm.h>
#include <openssl/evp.h>

#include "drelt/matrix/crypto/primitives.hpp"
#include "drelt/matrix/crypto/spread.hpp"
#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

const std::string kRoom = "!bench:x";
constexpr int kEvents = 20000;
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

// Events per second of one bulk call over all events with the spread given: the best of three calls (the
// first of them also writes each message index's first use to the store).
double bulk_rate(OlmMachine& machine, const std::vector<json>& events, Spread spread) {
    machine.set_spread(std::move(spread));
    std::vector<RoomEventRef> refs;
    for (const auto& e : events) refs.push_back({kRoom, e});
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        auto out = machine.decrypt_room_events(refs);
        const double s = seconds_since(t0);
        std::size_t ok = 0;
        for (const auto& d : out) ok += d.ok() ? 1 : 0;
        if (ok != events.size()) std::fprintf(stderr, "%zu of %zu events decrypted\n", ok, events.size());
        best = std::max(best, events.size() / s);
    }
    return best;
}

void megolm_figures() {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};
    auto members = joined({"@alice:x", "@bob:x"});
    std::vector<json> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i)
        events.push_back(alice.send(kRoom, members, "m.room.message",
                                    {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}}));
    bob.sync();

    const VerifyRates rates = ed25519_verify_rates();
    const double verify = rates.openssl;
    const double one = bulk_rate(*bob.machine, events, run_in_order);
    boost::asio::thread_pool pool(7);
    const double eight = bulk_rate(*bob.machine, events, spread_over(pool.get_executor(), 7));
    pool.join();
    std::printf("Ed25519 verify (OpenSSL), 1 thread: %8.0f /s\n", verify);
    std::printf("Ed25519 verify (libolm), 1 thread:  %8.0f /s\n", rates.libolm);
    std::printf("Megolm bulk decryption, 1 thread:   %8.0f events/s  %.2fx the verify rate\n", one, one / verify);
    std::printf("Megolm bulk decryption, 8 threads:  %8.0f events/s  %.2fx one thread (%d events, %d sessions)\n",
                eight, eight / one, kEvents, kEvents / 100);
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
