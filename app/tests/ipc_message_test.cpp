// The wire form between the page's bridge and the dispatcher.
#include "commands/ipc_message.hpp"

#include <gtest/gtest.h>

using namespace drelt::app;
using nlohmann::json;

TEST(IpcMessage, ReadsNameArgumentsAndHeaders) {
    Invocation inv;
    ASSERT_TRUE(invocation_from_message(
        R"({"cmd":"stash","args":{"a":[1,"б"]},"headers":{"X-Name":"файл.txt","x-n":5}})", inv));
    EXPECT_EQ(inv.name, "stash");
    EXPECT_FALSE(inv.raw);
    EXPECT_EQ(inv.args, json::parse(R"({"a":[1,"б"]})"));
    // The name comes back in lower case, and "x-n" is dropped because its value is a number,
    // without failing the whole message.
    EXPECT_EQ(inv.headers, (std::map<std::string, std::string>{{"x-name", "файл.txt"}}));
}

TEST(IpcMessage, RefusesWhatIsNoCommand) {
    // Both text that doesn't parse (empty, cut short) and valid JSON without a string "cmd" must
    // be refused.
    for (const char* text :
         {"", "[]", "null", R"({"args":{}})", R"({"cmd":5})", "{\"cmd\":\"a\"", "\"send\""}) {
        Invocation inv;
        EXPECT_FALSE(invocation_from_message(text, inv)) << text;
    }
    Invocation bare;
    ASSERT_TRUE(invocation_from_message(R"({"cmd":"state"})", bare));
    // Missing arguments stay null rather than becoming an empty object.
    EXPECT_TRUE(bare.args.is_null());
}

TEST(IpcMessage, Envelopes) {
    EXPECT_EQ(answer_envelope(true, "null"), R"({"ok":null})");
    // Key order "b", "a" must survive: parsing into a plain nlohmann::json and dumping again would
    // sort it.
    EXPECT_EQ(answer_envelope(true, R"({"b":1,"a":2})"), R"({"ok":{"b":1,"a":2}})");
    EXPECT_EQ(answer_envelope(false, R"("Не отправилось")"), R"({"err":"Не отправилось"})");
}
