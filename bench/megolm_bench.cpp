// End-to-end encryption figures: Megolm decryption rate over 20,000 events, and the cost of the first
// message into a room of 50 devices (a new room key shared over Olm to each, then the encryption).
#include <benchmark/benchmark.h>

#include "fake_server.hpp"

namespace drelt::matrix::crypto::test {
namespace {

const std::string kRoom = "!bench:x";

void MegolmDecrypt20000(benchmark::State& state) {
    FakeServer server;
    Client alice{server, "@alice:x", "ALICE"};
    Client bob{server, "@bob:x", "BOB"};
    auto members = joined({"@alice:x", "@bob:x"});
    std::vector<json> events;
    events.reserve(20000);
    for (int i = 0; i < 20000; ++i)
        events.push_back(
            alice.send(kRoom, members, "m.room.message",
                       {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}}));
    bob.sync();
    for (auto _ : state) {
        std::size_t ok = 0;
        for (const auto& e : events) ok += bob.machine->decrypt_room_event(kRoom, e).ok() ? 1 : 0;
        if (ok != events.size()) state.SkipWithError("some events did not decrypt");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
    state.counters["sessions"] = static_cast<double>(20000 / RoomEncryptionSettings{}.rotation_period_msgs);
}
BENCHMARK(MegolmDecrypt20000)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
