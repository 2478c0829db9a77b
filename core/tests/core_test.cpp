#include "drelt/core/state/core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <thread>

#include "support.hpp"

namespace {

using namespace drelt::core;
using namespace drelt::core::test;
using nlohmann::json;

const std::string initial =
    R"({"phase":"starting","rooms":[],"recovery":"","check":"","error":"","offline":false,"folders":null,)"
    R"("archive":[],"muted":[],"blocked":[]})";

// The initial JSON with some members replaced (given as raw JSON texts, in the fixed key order).
std::string snapshot_with(std::map<std::string, std::string> changed) {
    static const char* keys[] = {"phase",   "rooms",   "recovery", "check", "error",
                                 "offline", "folders", "archive",  "muted", "blocked"};
    std::map<std::string, std::string> base = {
        {"phase", R"("starting")"}, {"rooms", "[]"},    {"recovery", R"("")"},
        {"check", R"("")"},         {"error", R"("")"}, {"offline", "false"},
        {"folders", "null"},        {"archive", "[]"},  {"muted", "[]"},
        {"blocked", "[]"}};
    for (auto& [k, v] : changed) base[k] = v;
    std::string out = "{";
    for (const char* k : keys) out += std::string(out.size() > 1 ? "," : "") + "\"" + k + "\":" + base[k];
    return out + "}";
}

RoomRow row(std::string id) {
    RoomRow r;
    r.id = std::move(id);
    r.name = "Группа";
    return r;
}

TEST(RunState, RightAfterCreateIsStarting) {
    auto core = Core::create({});
    EXPECT_EQ(core->state_json(), initial);
}

TEST(RunState, GoldenJsonAfterEachSetter) {
    struct Case {
        const char* name;
        std::function<void(Core&)> change;
        std::string want;
    } cases[] = {
        {"set_offline", [](Core& c) { c.set_offline(true); }, snapshot_with({{"offline", "true"}})},
        {"set_syncing", [](Core& c) { c.set_syncing(); }, snapshot_with({{"phase", R"("syncing")"}})},
        {"set_sync_failed", [](Core& c) { c.set_sync_failed(); },
         snapshot_with({{"error", R"("Синхронизация не запустилась")"}})},
        {"set_recovery", [](Core& c) { c.set_recovery("Incomplete"); },
         snapshot_with({{"recovery", R"("Incomplete")"}})},
        {"set_need_key from starting", [](Core& c) { c.set_need_key(); },
         snapshot_with({{"phase", R"("need_key")"}})},
        {"set_ready", [](Core& c) { c.set_ready(); }, snapshot_with({{"phase", R"("ready")"}})},
        {"set_check", [](Core& c) { c.set_check(20, 17); },
         snapshot_with({{"check", R"("Из последних 20 шифрованных сообщений расшифровано 17")"}})},
        {"set_phone_key_error", [](Core& c) { c.set_phone_key_error(); },
         snapshot_with({{"error", R"("Ключ с телефона не подошёл — введи его.")"}})},
        {"set_store_unavailable", [](Core& c) { c.set_store_unavailable(); },
         snapshot_with({{"phase", R"("login")"}, {"error", R"("Хранилище секретов системы недоступно")"}})},
        {"set_restore_failed", [](Core& c) { c.set_restore_failed(); },
         snapshot_with({{"phase", R"("login")"}, {"error", R"("Войди заново")"}})},
        {"set_no_session keeps the error",
         [](Core& c) {
             c.set_sync_failed();
             c.set_no_session();
         },
         snapshot_with({{"phase", R"("login")"}, {"error", R"("Синхронизация не запустилась")"}})},
        {"clear_error",
         [](Core& c) {
             c.set_restore_failed();
             c.clear_error();
         },
         snapshot_with({{"phase", R"("login")"}})},
        {"set_rooms",
         [](Core& c) {
             c.set_rooms({row("!a:x")}, {"!b:x"}, {"!c:x"}, {"@d:x"}, json::parse(R"({"z":1,"a":[true]})"));
         },
         snapshot_with(
             {{"rooms", R"([{"id":"!a:x","name":"Группа","dm":false,"unread":0,"last":"","ts":0,"tick":0,)"
                        R"("avatar":null,"peer":null,"real":null,"admin":false,"call":0,"saved":false}])"},
              {"archive", R"(["!b:x"])"},
              {"muted", R"(["!c:x"])"},
              {"blocked", R"(["@d:x"])"},
              {"folders", R"({"a":[true],"z":1})"}})},
        {"set_blocked", [](Core& c) { c.set_blocked("@u:x", true); },
         snapshot_with({{"blocked", R"(["@u:x"])"}})},
        {"apply folders",
         [](Core& c) {
             c.apply_account_data("ru.dastrin.drelt.folders", json::parse(R"({"folders":[],"rooms":{}})"));
         },
         snapshot_with({{"folders", R"({"folders":[],"rooms":{}})"}})},
        {"apply archive",
         [](Core& c) {
             c.apply_account_data("ru.dastrin.drelt.archive", json::parse(R"({"rooms":["!a:x"]})"));
         },
         snapshot_with({{"archive", R"(["!a:x"])"}})},
        {"apply mute",
         [](Core& c) {
             c.apply_account_data("ru.dastrin.drelt.mute", json::parse(R"({"rooms":[1,"!a:x","!b:x"]})"));
         },
         snapshot_with({{"muted", R"(["!a:x","!b:x"])"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = Core::create({});
        c.change(*core);
        EXPECT_EQ(core->state_json(), c.want);
    }
}

TEST(RunState, RoomRowWritesEveryKeyInOrderAndLeavesAlertFieldsOut) {
    RoomRow r;
    r.id = "!room:srv";
    r.name = "Кот \"Мурзик\"\n";
    r.dm = true;
    r.unread = 18446744073709551615ull;
    r.last = "привет";
    r.ts = 1766300000123;
    r.tick = 2;
    r.avatar = "mxc://srv/abc";
    r.peer = "@cat:srv";
    r.real = "Настоящее имя";
    r.admin = true;
    r.call = 3;
    r.saved = true;
    r.sender_name = "never shown";
    r.alert_text = "never shown";
    r.own_last = true;
    r.mentions_me = true;
    EXPECT_EQ(to_json_text(r),
              R"({"id":"!room:srv","name":"Кот \"Мурзик\"\n","dm":true,"unread":18446744073709551615,)"
              R"("last":"привет","ts":1766300000123,"tick":2,"avatar":"mxc://srv/abc","peer":"@cat:srv",)"
              R"("real":"Настоящее имя","admin":true,"call":3,"saved":true})");
}

TEST(RunState, PhaseRules) {
    auto core = Core::create({});
    core->set_no_session();
    core->set_need_key();
    EXPECT_EQ(core->state().phase, "login") << "need_key never replaces login";
    core->set_ready();
    EXPECT_EQ(core->state().phase, "ready") << "ready has no such guard";
    core->set_need_key();
    EXPECT_EQ(core->state().phase, "need_key");
    core->set_syncing();
    core->set_need_key();
    EXPECT_EQ(core->state().phase, "need_key");
}

TEST(RunState, SignOutsReplaceTheWholeRecord) {
    for (bool revoked : {false, true}) {
        auto core = Core::create({});
        core->set_rooms({row("!a:x")}, {"!b:x"}, {"!c:x"}, {"@d:x"}, json::object());
        core->set_offline(true);
        core->set_recovery("Enabled");
        core->set_check(1, 1);
        core->set_ready();
        if (revoked) {
            core->set_revoked();
            EXPECT_EQ(
                core->state_json(),
                snapshot_with(
                    {{"phase", R"("login")"},
                     {"error",
                      R"("Доступ к аккаунту закрыли с другого устройства. Чтобы вернуться, войди снова.")"}}));
        } else {
            core->set_logged_out();
            EXPECT_EQ(core->state_json(), snapshot_with({{"phase", R"("login")"}}));
        }
    }
}

TEST(RunState, BlockedDropRowAndOtherKinds) {
    auto core = Core::create({});
    core->set_rooms({row("!a:x"), row("!b:x"), row("!a:x"), row("!c:x")}, {}, {}, {"@u:x", "@v:x", "@u:x"},
                    nullptr);
    core->set_blocked("@u:x", true);
    EXPECT_EQ(core->state().blocked, (std::vector<std::string>{"@v:x", "@u:x"}));
    core->set_blocked("@nobody:x", false);
    EXPECT_EQ(core->state().blocked, (std::vector<std::string>{"@v:x", "@u:x"}));
    core->set_blocked("@v:x", true);
    EXPECT_EQ(core->state().blocked, (std::vector<std::string>{"@u:x", "@v:x"}));

    core->drop_row("!zzz:x");
    EXPECT_EQ(core->state().rooms.size(), 4u);
    core->drop_row("!a:x");
    auto rooms = core->state().rooms;
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0].id, "!b:x");
    EXPECT_EQ(rooms[1].id, "!c:x");

    const std::string before = core->state_json();
    core->apply_account_data("ru.dastrin.drelt.aliases", json::parse(R"({"users":{}})"));
    core->apply_account_data("ru.dastrin.qavu.mute", json::parse(R"({"rooms":["!q:x"]})"));
    EXPECT_EQ(core->state_json(), before);
    core->apply_account_data("ru.dastrin.drelt.mute", json::parse(R"({"other":1})"));
    EXPECT_TRUE(core->state().muted.empty());
    core->apply_account_data("ru.dastrin.drelt.folders", json("just text"));
    EXPECT_EQ(core->state().folders, json("just text"));
}

// The once-a-second `state` of a quiet program serializes nothing: the refresher's equal pass, a setter
// that changes nothing and the ready of the same generation keep the text; every real change makes a new one.
TEST(RunState, AnUnchangedSnapshotKeepsItsText) {
    // The refresher's pass: two rows, the second with its unread count and its sender (never sent).
    const auto pass = [](Core& c, std::uint64_t unread, std::string sender, json folders) {
        auto second = row("!b:x");
        second.unread = unread;
        second.sender_name = std::move(sender);
        c.set_rooms({row("!a:x"), second}, {"!b:x"}, {}, {}, std::move(folders));
    };
    auto core = Core::create({});
    pass(*core, 0, "", json::object());
    core->state_json();
    std::uint64_t count = core->snapshots_serialized();
    struct Case {
        const char* name;
        std::function<void(Core&)> change;
        bool moves;
    } cases[] = {
        {"nothing", [](Core&) {}, false},
        {"the same rows", [&](Core& c) { pass(c, 0, "", json::object()); }, false},
        {"the same flag", [](Core& c) { c.set_offline(false); }, false},
        {"a row's unread", [&](Core& c) { pass(c, 1, "", json::object()); }, true},
        {"a field never sent", [&](Core& c) { pass(c, 1, "Мария", json::object()); }, true},
        {"the folders", [&](Core& c) { pass(c, 1, "Мария", json::parse(R"({"folders":[]})")); }, true},
        {"offline", [](Core& c) { c.set_offline(true); }, true},
        {"ready", [](Core& c) { EXPECT_TRUE(c.set_ready_for(c.generation())); }, true},
        {"ready again", [](Core& c) { EXPECT_TRUE(c.set_ready_for(c.generation())); }, false},
        // The session's own setters, which check its generation, move the kept text the same way.
        {"rows of the session",
         [](Core& c) { EXPECT_TRUE(c.set_rooms_for(c.generation(), {row("!a:x")}, {}, {}, {}, json::object())); },
         true},
        {"the same rows of the session",
         [](Core& c) { EXPECT_TRUE(c.set_rooms_for(c.generation(), {row("!a:x")}, {}, {}, {}, json::object())); },
         false},
        {"online of the session", [](Core& c) { EXPECT_TRUE(c.set_offline_for(c.generation(), false)); }, true},
        {"an ended session", [](Core& c) { EXPECT_FALSE(c.set_offline_for(c.generation() + 1, true)); }, false},
    };
    for (const auto& c : cases) {
        c.change(*core);
        const std::string now = core->state_json();
        EXPECT_EQ(core->state_json(), now) << c.name;
        EXPECT_EQ(core->snapshots_serialized(), count + (c.moves ? 1 : 0)) << c.name;
        EXPECT_EQ(now, to_json_text(core->state())) << c.name << ": the kept text is the snapshot's";
        count = core->snapshots_serialized();
    }
}

TEST(RunState, ReadersSeeOneSetterWhole) {
    auto core = Core::create({});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            std::string id = "!" + std::to_string(i) + ":x";
            core->set_rooms({row(id)}, {id}, {id}, {id}, json(id));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto s = core->state();
        if (s.rooms.empty()) continue;
        ASSERT_EQ(s.archive.at(0), s.rooms[0].id);
        ASSERT_EQ(s.muted.at(0), s.rooms[0].id);
        ASSERT_EQ(s.folders, json(s.rooms[0].id));
    }
    stop = true;
    writer.join();
}

TEST(Slots, NobodySignedIn) {
    auto core = Core::create({});
    auto client = run(core->client());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), "ещё не вошли");
    auto token = run(core->access_token());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "ещё не вошли");
}

TEST(Slots, AccessTokenOfTheSignedInClient) {
    auto core = Core::create({});
    auto client = std::make_shared<MemoryClient>();
    run(core->put_client(client));
    auto token = run(core->access_token());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "syt_test_token");
    client->token.reset();
    EXPECT_EQ(run(core->access_token()).error(), "ещё не вошли") << "a client without session tokens";
    auto taken = run(core->take_client());
    EXPECT_EQ(taken, client);
    EXPECT_FALSE(run(core->client()).ok());
}

TEST(Slots, OpenRoomWithoutAChat) {
    auto core = Core::create({});
    auto open = run(core->open_room());
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), "Чат не открыт.");
    // The failed attempt left the slot free.
    asio::io_context io;
    auto filled = run(io, [&]() -> asio::awaitable<bool> {
        auto slot = co_await core->chat_slot();
        slot.slot() = Open{"!room:x"};
        co_return true;
    }());
    EXPECT_TRUE(filled);
    auto again = run(core->open_room());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->room, "!room:x");
}

TEST(Slots, ASecondChatCommandWaitsForTheFirst) {
    auto core = Core::create({});
    asio::io_context io;
    std::vector<std::string> order;
    auto setup = [&]() -> asio::awaitable<bool> {
        auto slot = co_await core->chat_slot();
        slot.slot() = Open{"!room:x"};
        co_return true;
    };
    run(io, setup());
    auto command = [&](std::string name, int turns) -> asio::awaitable<void> {
        auto open = co_await core->open_room();
        if (!open) co_return;
        order.push_back(name + " begins");
        co_await yield_turns(turns);  // a network wait with the chat held
        order.push_back(name + " ends");
    };
    asio::co_spawn(io, command("first", 20), asio::detached);
    asio::co_spawn(io, command("second", 0), asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(order,
              (std::vector<std::string>{"first begins", "first ends", "second begins", "second ends"}));
}

TEST(Slots, AsyncMutexUnderManyThreads) {
    AsyncMutex m;
    asio::thread_pool pool(4);
    int inside = 0, most = 0, done = 0;
    std::mutex count_m;
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                auto g = co_await m.lock();
                int now = ++inside;
                most = std::max(most, now);
                co_await yield_turns(1);
                --inside;
                std::lock_guard lk(count_m);
                ++done;
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(done, 200);
    EXPECT_EQ(most, 1);
}

TEST(Generation, RaisedByOneAndNeverLowered) {
    auto core = Core::create({});
    EXPECT_EQ(core->generation(), 0u);
    EXPECT_EQ(core->raise_generation(), 1u);
    EXPECT_EQ(core->raise_generation(), 2u);
    EXPECT_EQ(core->generation(), 2u);
    EXPECT_FALSE(core->signing_out());
    core->set_signing_out(true);
    EXPECT_TRUE(core->signing_out());
}

TEST(Events, GoThroughTheSink) {
    std::vector<std::pair<std::string, std::string>> seen;
    auto core = Core::create([&](const std::string& name, const nlohmann::ordered_json& payload) {
        seen.emplace_back(name, payload.dump());
    });
    nlohmann::ordered_json p;
    p["z"] = 1;
    p["a"] = 2;
    core->emit("alert", p);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "alert");
    EXPECT_EQ(seen[0].second, R"({"z":1,"a":2})");
}

}  // namespace
