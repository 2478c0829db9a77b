// The dispatcher in the process: matching a name, decoding by key and answering a sync command.
#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"

using namespace drelt::app;

static void FindCommand(benchmark::State& state) {
    const char* names[] = {"send", "set_room_dm_mode", "Send", "app_version", "abcdefghijklmno"};
    std::size_t i = 0;
    // The names are looked up in turn, so the reported time is an average over all five, among
    // them "Send", which differs from "send" only in case.
    for (auto _ : state) benchmark::DoNotOptimize(find_command(names[i++ % 5]));
}
BENCHMARK(FindCommand);

static void DecodeReply(benchmark::State& state) {
    // Looked up once before the loop, which keeps the lookup out of the decoding figure.
    const CommandEntry* entry = find_command("reply");
    const auto args =
        nlohmann::json::parse(R"({"id":"$a:b","text":"привет","html":null,"quote":"q","at":42})");
    for (auto _ : state) {
        Invocation inv;
        inv.name = "reply";
        // The parsed arguments are copied in every iteration, so the figure holds that JSON copy
        // besides the decoding.
        inv.args = args;
        benchmark::DoNotOptimize(decode_call(*entry, Context{}, inv));
    }
}
BENCHMARK(DecodeReply);

static void SyncRoundTrip(benchmark::State& state) {
    Runtime rt(1, 1);
    Dispatcher d(Context{}, rt.executor());
    std::string answer;
    for (auto _ : state) {
        Invocation inv;
        inv.name = "app_version";
        inv.args = nlohmann::json::object();
        inv.responder = Responder([&](bool, std::string json) { answer = std::move(json); });
        // invoke takes the invocation by move, hence a new one, with its own responder, in every
        // iteration.
        d.invoke(std::move(inv));
    }
    benchmark::DoNotOptimize(answer);
}
BENCHMARK(SyncRoundTrip);

BENCHMARK_MAIN();
