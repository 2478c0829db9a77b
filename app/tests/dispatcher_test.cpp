// The dispatcher: sync rows answer before it returns, async rows on the run time, each call exactly once.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "drelt/core/state/account.hpp"
#include "drelt/core/state/core.hpp"
#include "base/runtime.hpp"
#include "test_core.hpp"

using namespace drelt::app;
using nlohmann::json;

namespace {

// Records what a responder delivers. The answer may come on a thread of the run time, hence the
// lock and the condition variable; answers is a count and not a flag, so that a second answer
// would be seen.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
    bool ok = false;
    std::string json;
    std::thread::id thread;

    // The responder keeps a pointer to this object, so the Outcome must stay alive and at the same
    // address until the call is answered.
    Responder responder() {
        return Responder([this](bool good, std::string text) {
            std::lock_guard lock(m);
            ++answers;
            ok = good;
            json = std::move(text);
            thread = std::this_thread::get_id();
            cv.notify_all();
        });
    }
    // The condition is tested before sleeping, so an answer that came before this call is not
    // missed. False means that nothing came within five seconds.
    bool wait() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return answers > 0; });
    }
};

// The invocation refers to out through its responder, so out has to outlive it.
Invocation make(const std::string& name, json args, Outcome& out) {
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.responder = out.responder();
    return inv;
}

}  // namespace

TEST(Dispatcher, SyncCommandAnswersBeforeReturning) {
    Runtime rt(1, 1);
    Dispatcher d(test_context(), rt.executor());
    Outcome out;
    Invocation inv = make("app_version", json::object(), out);
    ASSERT_TRUE(d.invoke_handler(inv));
    // Read without waiting or locking on purpose: a sync row has to have answered on this very
    // thread by the time invoke_handler returns.
    EXPECT_EQ(out.answers, 1);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.json, "\"0.1.11\"");
    EXPECT_EQ(out.thread, std::this_thread::get_id());
}

TEST(Dispatcher, SyncDecodeFailureIsTheRejection) {
    Runtime rt(1, 1);
    Dispatcher d(test_context(), rt.executor());
    Outcome out;
    Invocation inv = make("hold", json::object(), out);
    ASSERT_TRUE(d.invoke_handler(inv));
    ASSERT_EQ(out.answers, 1);
    EXPECT_FALSE(out.ok);
    // A rejection is JSON text too, here a quoted string, so it is parsed before being compared.
    EXPECT_EQ(json::parse(out.json), "command hold missing required key on");
}

TEST(Dispatcher, UnknownNameIsHandedBackUnanswered) {
    Runtime rt(1, 1);
    Dispatcher d(test_context(), rt.executor());
    Outcome out;
    // Differs from the known command "send" only in its first letter, which shows that names are
    // matched with their case.
    Invocation inv = make("Send", json::object(), out);
    EXPECT_FALSE(d.invoke_handler(inv));
    EXPECT_EQ(out.answers, 0);
    // invoke_handler returned false and left the responder unused, so the same invocation can be
    // passed on. invoke then answers the unknown name itself instead of handing it back.
    d.invoke(std::move(inv));
    ASSERT_EQ(out.answers, 1);
    EXPECT_EQ(json::parse(out.json), "Command Send not found");
}

TEST(Dispatcher, AsyncCommandRunsOnTheRuntime) {
    Runtime rt(2, 1);
    Context ctx;
    ctx.core = drelt::core::Core::create({});
    Dispatcher d(ctx, rt.executor());
    // An async row decodes first; its body runs only on arguments that decoded, off the calling thread.
    Outcome refused, signed_out;
    Invocation bad = make("share_text", json{{"text", "x"}}, refused);
    // Complete arguments get past decoding, and the command's body then answers that nobody is
    // signed in. The two calls differ in the "to" key only.
    Invocation good = make("share_text", json{{"to", "!a:x"}, {"text", "x"}}, signed_out);
    ASSERT_TRUE(d.invoke_handler(bad));
    ASSERT_TRUE(d.invoke_handler(good));
    ASSERT_TRUE(refused.wait());
    ASSERT_TRUE(signed_out.wait());
    // The decode failure must come from a thread of the run time as well. An async row does not
    // answer on the calling thread even when its arguments are wrong.
    EXPECT_NE(refused.thread, std::this_thread::get_id());
    EXPECT_NE(signed_out.thread, std::this_thread::get_id());
    EXPECT_EQ(json::parse(refused.json), "command share_text missing required key to");
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(json::parse(signed_out.json), "ещё не вошли");
}

// The open chat's commands start in the order they were invoked, whatever thread of the run time takes
// them: without a chat each answers at once, so the answers come back in call order too.
TEST(Dispatcher, OpenChatCommandsStartInCallOrder) {
    Runtime rt(4, 1);
    Context ctx;
    ctx.core = drelt::core::Core::create([](const std::string&, const nlohmann::ordered_json&) {});
    Dispatcher d(ctx, rt.executor());
    constexpr int n = 400;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    for (int i = 0; i < n; ++i) {
        Invocation inv;
        // Every third call is a react and the others are sends, so the order has to hold across
        // different commands and not just within one of them.
        inv.name = i % 3 == 0 ? "react" : "send";
        inv.args = i % 3 == 0 ? json{{"id", "x"}, {"key", "k"}} : json{{"text", "x"}};
        // The index is captured by value because each responder has to remember its own number;
        // the shared list, lock and signal are captured by reference.
        inv.responder = Responder([&, i](bool, std::string) {
            std::lock_guard lock(m);
            order.push_back(i);
            cv.notify_all();
        });
        ASSERT_TRUE(d.invoke_handler(inv));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == n; }));
    // The list must read 0, 1, 2 up to 399. The lock taken for the wait is still held while it is
    // read.
    for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
}

// Rows whose bodies are the core's reach them: the answers are the bodies' own, not "not there yet".
TEST(Dispatcher, AccountDataAndPresenceRowsAnswerFromTheCore) {
    // The process id keeps parallel runs apart. The variable is set before the core is created, so
    // that the core finds this folder and not the user's own data.
    const auto home = std::filesystem::temp_directory_path() / ("drelt-dispatch-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    Runtime rt(2, 1);
    Context ctx;
    ctx.core = drelt::core::Core::create({});
    Dispatcher d(ctx, rt.executor());
    // The first two cases differ in "folders" alone: an object is refused for its shape, while an
    // array gets as far as the sign-in check. The shape is thus checked first, even when signed
    // out.
    const std::pair<const char*, const char*> cases[] = {
        {"save_folders", R"({"json":{"folders":{},"rooms":{}}})"},
        {"save_folders", R"({"json":{"folders":[],"rooms":{}}})"},
        {"save_archive", R"({"rooms":["!a:x"]})"},
        {"presence", R"({"users":["@a:x"]})"},
        {"start_dm", R"({"user":"bob"})"},
        {"share_text", R"({"to":"!a:x","text":"x"})"},
    };
    // Matched to the cases by position, so a case added above needs its answer at the same index.
    const char* answers[] = {"папки не в том виде", "ещё не вошли", "ещё не вошли", "ещё не вошли", "ещё не вошли",
                             "ещё не вошли"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Outcome out;
        Invocation inv = make(cases[i].first, json::parse(cases[i].second), out);
        ASSERT_TRUE(d.invoke_handler(inv));
        ASSERT_TRUE(out.wait());
        EXPECT_FALSE(out.ok) << cases[i].first;
        EXPECT_EQ(json::parse(out.json), answers[i]) << cases[i].first << " " << cases[i].second;
    }
    std::filesystem::remove_all(home);
}

TEST(Dispatcher, ManyAsyncCallsEachGetTheirOwnAnswerOnce) {
    Runtime rt(4, 1);
    Context ctx;
    ctx.core = drelt::core::Core::create({});
    Dispatcher d(ctx, rt.executor());
    constexpr int n = 200;
    std::vector<std::unique_ptr<Outcome>> outs;
    for (int i = 0; i < n; ++i) {
        // Each Outcome lives on the heap because its responder holds its address, which must not
        // change when the vector grows. It could not be moved anyway, as it contains a mutex.
        outs.push_back(std::make_unique<Outcome>());
        // Alternate a decode failure naming the key with the body's own answer, so answers can be told apart.
        json args = i % 2 ? json{{"user", "luna"}} : json{{"user", i}};
        Invocation inv = make("start_dm", args, *outs.back());
        ASSERT_TRUE(d.invoke_handler(inv));
    }
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(outs[i]->wait());
        EXPECT_EQ(outs[i]->answers, 1);
        // Odd calls carry a proper user and get the body's answer; even ones carry a number and
        // fail to decode. An answer delivered to the wrong call would show up as the wrong kind of
        // text. The decode error is compared by its beginning only.
        const auto text = json::parse(outs[i]->json).get<std::string>();
        if (i % 2)
            EXPECT_EQ(text, "ещё не вошли");
        else
            EXPECT_EQ(text.rfind("invalid args `user` for command `start_dm`", 0), 0u) << text;
    }
}

TEST(Dispatcher, GroupRowsReachTheCoresGroupCommands) {
    Runtime rt(1, 1);
    Context ctx;
    ctx.core = drelt::core::Core::create({});
    Dispatcher d(ctx, rt.executor());
    const std::pair<const char*, json> calls[] = {
        {"group_info", {{"room", "!r:own"}, {"wrote", json::array()}}},
        {"knocks", {{"room", "!r:own"}}},
        {"chat_owner", {{"room", "!r:own"}}},
        {"group_new", {{"name", "Клуб"}, {"topic", ""}, {"users", json::array()}}},
        {"group_invite", {{"room", "!r:own"}, {"user", "bob"}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        Outcome out;
        Invocation inv = make(name, args, out);
        ASSERT_TRUE(d.invoke_handler(inv));
        ASSERT_TRUE(out.wait());
        EXPECT_FALSE(out.ok);
        // All five give the same answer, and it is not a decode error, so each set of arguments
        // was decoded and the call reached the core, which has no connection yet.
        EXPECT_EQ(json::parse(out.json), "Мессенджер ещё не подключился.");
    }
}

TEST(Dispatcher, CoreRowsWaitForTheManagedState) {
    Runtime rt(1, 1);
    Dispatcher d(Context{}, rt.executor());
    Outcome before;
    Invocation inv = make("state", json::object(), before);
    ASSERT_TRUE(d.invoke_handler(inv));
    // Counted without waiting: this row answers on the calling thread, also when the core it needs
    // is absent from the context.
    ASSERT_EQ(before.answers, 1);
    EXPECT_NE(json::parse(before.json).get<std::string>().find("`core`"), std::string::npos);
}

TEST(Responder, AnswersOnce) {
    int calls = 0;
    // The three ways of answering share one use: resolve goes first and wins, and the reject and
    // answer after it are dropped silently.
    Responder r([&](bool, std::string) { ++calls; });
    r.resolve("1");
    r.reject("x");
    r.answer(Answer(null_reply()));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.used());
}

TEST(Dispatcher, APasswordLeavesNoCopyInTheArgumentsOnceTheCommandIsDone) {
    const CommandEntry* login = find_command("login");
    ASSERT_TRUE(login);
    Outcome out;
    Invocation inv = make("login", json{{"user", "me"}, {"password", "correct horse"}}, out);
    // Decoding and wiping are called directly here instead of through the dispatcher, so that the
    // arguments can be inspected between the two steps.
    auto call = decode_call(*login, test_context(), inv);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->inv.args["password"], "") << "decoding keeps one copy only";
    // The one remaining copy sits in the decoded call, where the command's body reads it until
    // wipe_secrets clears it.
    EXPECT_EQ(call->arg<std::string>("password"), "correct horse");
    wipe_secrets(*login, *call);
    EXPECT_EQ(call->arg<std::string>("password"), "");
    EXPECT_EQ(call->arg<std::string>("user"), "me") << "other arguments stay";

    // A call that does not decode leaves none either.
    Invocation bad = make("login", json{{"user", 5}, {"password", "correct horse"}}, out);
    // The user is a number, so decoding fails on an argument other than the password. The password
    // has to be cleared on this path too.
    ASSERT_FALSE(decode_call(*login, test_context(), bad));
    EXPECT_EQ(bad.args["password"], "");
    Invocation early = make("login", json{{"user", "me"}, {"password", "correct horse"}}, out);
    // Here the arguments are fine but the context has no core, so the call is refused for another
    // reason and must still leave no password behind.
    ASSERT_FALSE(decode_call(*login, Context{}, early));
    EXPECT_EQ(early.args["password"], "");
}

TEST(Dispatcher, WipingReachesTheWholeBufferOfAShortText) {
    std::string s = "pw";
    // A text this short is stored inside the string object itself, so the pointer stays valid
    // after the move and shows what is left in s.
    const char* buffer = s.data();
    std::string moved = std::move(s);  // a short text is copied, and its bytes stay behind
    wipe_text(s);
    // After the move s counts as empty, so wiping only size() characters would clear nothing and
    // could leave the "w" in place. Both bytes must be zero, which requires going over the whole
    // capacity.
    EXPECT_EQ(std::string(buffer, buffer + 2), std::string(2, '\0'));
    (void)moved;
}
