// Building the open chat's item list: 1,000 loaded events of a lively chat (texts, HTML, replies,
// reactions, pictures, voice notes, lists and their operations) into Msg records, and on to the JSON
// text of one "timeline" event.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "drelt/core/chat/build_items.hpp"
#include "drelt/core/chat/items.hpp"
#include "drelt/matrix/timeline/model.hpp"

namespace {

using nlohmann::json;
using namespace drelt;

// The same id serves as the first sender in chat_events, the model's own user and the context's
// own user; they must agree for these events to count as one's own.
const std::string me = "@me:hs";

// The id and the time both come from n: event 12 is "$e12", sent 12 seconds after event 0. Other
// events can therefore refer to it by number alone.
json event(int n, const std::string& sender, json content, const char* type = "m.room.message") {
    return {{"event_id", "$e" + std::to_string(n)},
            {"sender", sender},
            {"type", type},
            {"content", std::move(content)},
            {"origin_server_ts", 1'700'000'000'000 + n * 1000}};
}

// Each pass adds exactly one event, so n is also its index and the ids run from "$e0" to "$e" +
// (count - 1) without gaps. The last digit of n picks the kind: 1,000 events hold 300 plain texts
// and 100 of each other kind. A new case must also add one event, or the ids that others refer to
// shift.
std::vector<json> chat_events(int count) {
    std::vector<json> out;
    const std::string people[] = {me, "@alice:hs", "@bob:hs", "@carol:hs"};
    int list_at = -1;
    for (int n = 0; static_cast<int>(out.size()) < count; ++n) {
        const std::string& who = people[n % 4];
        switch (n % 10) {
            case 0:
            case 1:
            case 2:
                out.push_back(
                    event(n, who, {{"msgtype", "m.text"}, {"body", "сообщение номер " + std::to_string(n)}}));
                break;
            case 3:
                out.push_back(
                    event(n, who,
                          {{"msgtype", "m.text"},
                           {"body", "жирный текст"},
                           {"format", "org.matrix.custom.html"},
                           {"formatted_body", "<b>жирный</b> <span data-mx-spoiler>текст</span>"}}));
                break;
            case 4:
                // Answers the plain text two events back: event 14 replies to "$e12", whose body
                // is "сообщение номер 12". The quoted "номер" starts there at offset 10, counted
                // in characters and not in UTF-8 bytes.
                out.push_back(event(
                    n, who,
                    {{"msgtype", "m.text"},
                     {"body", "ответ"},
                     {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$e" + std::to_string(n - 2)}}}}},
                     {"ru.dastrin.drelt.quote", {{"t", "номер"}, {"o", 10}}}}));
                break;
            case 5:
                out.push_back(event(n, who,
                                    {{"msgtype", "m.image"},
                                     {"body", "p.jpg"},
                                     {"url", "mxc://hs/p" + std::to_string(n)},
                                     {"info", {{"w", 1280}, {"h", 960}, {"size", 123456}}}}));
                break;
            case 6:
                out.push_back(
                    event(n, who,
                          {{"msgtype", "m.audio"},
                           {"body", "Голосовое"},
                           {"url", "mxc://hs/a"},
                           {"org.matrix.msc3245.voice", json::object()},
                           {"org.matrix.msc1767.audio",
                            {{"duration", 4000}, {"waveform", json::array({10, 500, 900, 300, 20})}}}}));
                break;
            case 7:
                // Kept for the operation in the next case, which names its list by event id.
                list_at = n;
                out.push_back(
                    event(n, who,
                          {{"msgtype", "m.text"},
                           {"body", "Покупки"},
                           {"ru.dastrin.drelt.list",
                            {{"t", "Покупки"},
                             {"n", ""},
                             {"i", {{{"id", "1"}, {"x", "молоко"}}, {{"id", "2"}, {"x", "хлеб"}}}}}}}));
                break;
            case 8:
                // Case 7 has always run just before, so list_at is set: event 18 marks item "1" of
                // the list in "$e17".
                out.push_back(event(n, who,
                                    {{"msgtype", "m.notice"},
                                     {"body", "отметка"},
                                     {"ru.dastrin.drelt.list.op",
                                      {{"of", "$e" + std::to_string(list_at)}, {"id", "1"}, {"d", true}}}}));
                break;
            case 9:
                // With n + 1 the sender stands two places on from that of the event reacted to, so
                // nobody reacts to their own: event 19 is from @me, event 18 from @bob.
                out.push_back(event(n, people[(n + 1) % 4],
                                    {{"m.relates_to",
                                      {{"rel_type", "m.annotation"},
                                       {"event_id", "$e" + std::to_string(n - 1)},
                                       {"key", "👍"}}}},
                                    "m.reaction"));
                break;
        }
    }
    return out;
}

// The loaded chat both benchmarks read. It is built once before the timed loop, so making the
// events and pushing them into the model stay out of the figures.
struct Chat {
    explicit Chat(int count) : model(matrix::timeline::TimelineOptions{me, core::chat::timeline_filter, {}}) {
        ctx.own_user = me;
        // A fixed answer for every event, so no real check of the sender enters the build time.
        ctx.proof_of = [](const matrix::timeline::EventItem&) { return core::chat::SenderProof::plain; };
        auto events = chat_events(count);
        model.push_back_events(events);
        // Puts @alice's receipt in the middle of the chat: on "$e500" for 1,000 events.
        model.set_receipt("@alice:hs", "$e" + std::to_string(count / 2), 0);
        std::set<std::string> pinned;
        // Every hundredth event is pinned, ten of 1,000. Their numbers end in 0, so all of them
        // are plain texts.
        for (int i = 0; i < count; i += 100) pinned.insert("$e" + std::to_string(i));
        ctx.replace_pinned(std::move(pinned));
    }
    core::chat::OpenContext ctx;
    matrix::timeline::TimelineModel model;
    // Both are plain texts by their last digit, and "$e501" exists only when the chat has at least
    // 502 events.
    std::set<std::string> hidden{"$e11", "$e501"};
};

void BM_BuildItems(benchmark::State& state) {
    Chat chat(static_cast<int>(state.range(0)));
    std::size_t shown = 0;
    for (auto _ : state) {
        // model.items() is called inside the loop, so its cost is part of the figure.
        auto items = core::chat::build_items(chat.model.items(), chat.ctx, chat.hidden);
        shown = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["events"] = static_cast<double>(state.range(0));
    // The number of records from the last build, set beside the number of events put in, since the
    // two need not match.
    state.counters["items"] = static_cast<double>(shown);
}
BENCHMARK(BM_BuildItems)->Arg(1000)->Unit(benchmark::kMillisecond);

// Everything one "timeline" event costs the core: the build, the JSON values and their text.
void BM_BuildAndSerialise(benchmark::State& state) {
    Chat chat(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto items = core::chat::build_items(chat.model.items(), chat.ctx, chat.hidden);
        std::string text = core::chat::timeline_json(items, "!room:hs").dump();
        // The length in UTF-8 bytes, which for the Cyrillic texts is more than their number of
        // letters.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerialise)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
