// The event sink: "call_in" goes to the ring handling only, every other name to the pages unchanged.
#include "base/event_sink.hpp"

#include <gtest/gtest.h>

using namespace drelt::app;
using json = nlohmann::ordered_json;

TEST(EventSink, RoutesByExactName) {
    struct Case {
        std::string name;
        bool to_page;
        bool to_ring;
    };
    const Case cases[] = {
        {"call_in", false, true},        {"call_in ", false, false},
        {"Call_in", true, false},        {"timeline", true, false},
        {"callrec_resume", true, false}, {"alert", true, false},
        {"a-b/c:d_e9", true, false},     {"", false, false},
        {"bad name", false, false},      {"x\");alert(1);//", false, false},
        {"время", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> emitted;
        std::vector<json> rung;
        forward_core_event([&](std::string_view n, std::string p) { emitted.emplace_back(n, p); },
                           [&](const json& p) { rung.push_back(p); }, c.name, json{{"room", "!r:x"}});
        EXPECT_EQ(emitted.size(), c.to_page ? 1u : 0u);
        EXPECT_EQ(rung.size(), c.to_ring ? 1u : 0u);
        if (c.to_page) {
            EXPECT_EQ(emitted[0].first, c.name);
            EXPECT_EQ(emitted[0].second, R"({"room":"!r:x"})");
        }
    }
}

TEST(EventSink, NullPayloadStaysNull) {
    std::string payload;
    forward_core_event([&](std::string_view, std::string p) { payload = p; }, nullptr, "callrec_resume",
                       nullptr);
    EXPECT_EQ(payload, "null");
}

TEST(EventSink, ScriptCarriesThePayloadAsTextForJsonParse) {
    EXPECT_EQ(emit_script("timeline", R"({"items":[]})"),
              R"(window.__DRELT__&&window.__DRELT__._emit("timeline","{\"items\":[]}");)");
    // Quotes, backslashes, line breaks and a closing script tag stay inside the string.
    const std::string payload = json{{"body", "a\"b\\c\n</script>\u2028"}}.dump();
    const std::string script = emit_script("timeline", payload);
    const auto open = script.find(",\"") + 1, close = script.rfind(");");
    EXPECT_EQ(nlohmann::json::parse(script.substr(open, close - open)).get<std::string>(), payload);
}
