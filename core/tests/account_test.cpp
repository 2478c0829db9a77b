/*
 * Checks how account data is read, written and changed under two names, the program's own and the
 * phone's, against an account held in memory with a local copy and a server copy. Reading falls
 * back to the phone form and copies it under the program name. A write updates the run state,
 * sends a PUT and leaves a record that outranks an older synced copy for ten seconds. Changes of
 * one kind queue up, so that each starts from what the one before it stored. Clock and io_context
 * belong to the fixture, so time and interleaving are set by the test.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/types.hpp"
#include "support.hpp"

namespace {

using namespace drelt::core;
using namespace drelt::core::test;
using nlohmann::json;
using namespace std::chrono_literals;

// The program prefix, final dot included, is replaced by the phone prefix; other names get the
// phone prefix in front. Without its dot the prefix counts as an ordinary name, so the fourth row
// is prefixed whole, and an empty name gives the bare prefix.
TEST(Kinds, SisterKind) {
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"ru.dastrin.drelt.folders", "ru.dastrin.qavu.folders"},
        {"m.ignored_user_list", "ru.dastrin.qavu.m.ignored_user_list"},
        {"ru.dastrin.drelt.", "ru.dastrin.qavu."},
        {"ru.dastrin.drelt", "ru.dastrin.qavu.ru.dastrin.drelt"},
        {"ru.dastrin.drelt.quote", "ru.dastrin.qavu.quote"},
        {"", "ru.dastrin.qavu."},
    };
    for (const auto& c : cases) EXPECT_EQ(types::sister_kind(c.name), c.want) << c.name;
}

// The candidate may be in either form while the kind is given in the program form. Comparison is
// exact, so upper case does not match, and neither does a missing or empty candidate.
TEST(Kinds, KindIs) {
    struct Case {
        std::optional<std::string> candidate;
        const char* kind;
        bool want;
    } cases[] = {
        {std::nullopt, "ru.dastrin.drelt.saved", false},
        {"ru.dastrin.drelt.saved", "ru.dastrin.drelt.saved", true},
        {"ru.dastrin.qavu.saved", "ru.dastrin.drelt.saved", true},
        {"ru.dastrin.qavu.lists", "ru.dastrin.drelt.saved", false},
        {"RU.DASTRIN.DRELT.SAVED", "ru.dastrin.drelt.saved", false},
        {"", "ru.dastrin.drelt.saved", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(types::kind_is(c.candidate, c.kind), c.want) << c.candidate.value_or("none");
}

// The program's key wins when both are there, but a null under it counts as absent and lets the
// phone's value through. A value that is not an object gives null and does not throw.
TEST(Kinds, JsonGetCompat) {
    struct Case {
        const char* object;
        json want;
    } cases[] = {
        {R"({"ru.dastrin.drelt.quote":"own","ru.dastrin.qavu.quote":"phone"})", "own"},
        {R"({"ru.dastrin.drelt.quote":null,"ru.dastrin.qavu.quote":"phone"})", "phone"},
        {R"({"ru.dastrin.qavu.quote":{"a":1}})", json::parse(R"({"a":1})")},
        {R"({"other":1})", nullptr},
        {R"(["ru.dastrin.drelt.quote"])", nullptr},
        {R"("text")", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(types::json_get_compat(json::parse(c.object), "ru.dastrin.drelt.quote"), c.want)
            << c.object;
}

// Items that are not strings are skipped; order and repeats are kept. An object gives an empty
// list even when its values are strings.
TEST(Kinds, JsonStrings) {
    EXPECT_EQ(lib::json_strings(json::parse(R"(["a",1,"b",null,"a",{"c":1}])")),
              (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(lib::json_strings(json::parse(R"({"a":"b"})")).empty());
}

struct AccountData : ::testing::Test {
    ManualClock clock;
    // The lambda reads this fixture's clock, so moving clock.now moves the core's time. clock is
    // declared before core and is therefore built first and destroyed last.
    std::shared_ptr<Core> core = Core::create({}, [this] { return clock.now; });
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    // A reference into the client, valid as long as the fixture holds its own shared_ptr, even
    // after the core has given the client up.
    MemoryAccount& account = client->account;
    asio::io_context io;

    void SetUp() override { run(io, core->put_client(client)); }

    // Answers null both for an absent value and for a failed read. Tests that must tell the two
    // apart use of_kind.
    json read(const std::string& type) { return run(io, lib::read_account_json(*core, *client, type)); }
    drelt::Status write(const std::string& type, json value) {
        return run(io, lib::write_account_json(*core, type, std::move(value)));
    }
    // With fresh set the value is fetched from the server; otherwise the local copy is used.
    drelt::Result<std::optional<json>, std::string> of_kind(const std::string& type, bool fresh) {
        return run(io, types::account_data_of_kind(*client, type, fresh));
    }
};

TEST_F(AccountData, OwnFormIsReadFromTheChosenCopy) {
    // The three copies hold different rooms, so the answer itself shows where it came from.
    account.local_copy["ru.dastrin.drelt.mute"] = R"({"rooms":["!local:x"]})";
    account.server["ru.dastrin.drelt.mute"] = R"({"rooms":["!server:x"]})";
    account.local_copy["ru.dastrin.qavu.mute"] = R"({"rooms":["!phone:x"]})";
    auto local = of_kind("ru.dastrin.drelt.mute", false);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(**local, json::parse(R"({"rooms":["!local:x"]})"));
    auto fresh = of_kind("ru.dastrin.drelt.mute", true);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(**fresh, json::parse(R"({"rooms":["!server:x"]})"));
    // The program form was there, so the phone form is not looked at for copying.
    EXPECT_TRUE(account.puts.empty());
}

TEST_F(AccountData, PhoneFormIsCopiedOnceUnderTheProgramName) {
    const std::size_t mark = journal_mark();
    // The local copy has the phone form alone, which makes the first read answer from it and store
    // it under the program name.
    account.local_copy["ru.dastrin.qavu.folders"] = R"({"folders":[{"id":"f1","name":"Работа"}],"rooms":{}})";
    const json phone = json::parse(account.local_copy["ru.dastrin.qavu.folders"]);
    EXPECT_EQ(read("ru.dastrin.drelt.folders"), phone);
    ASSERT_EQ(account.puts.size(), 1u);
    EXPECT_EQ(account.puts[0].first, "ru.dastrin.drelt.folders");
    EXPECT_EQ(json::parse(account.puts[0].second), phone);
    auto lines = journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    // The journal uses the short kind, without the prefix.
    EXPECT_EQ(lines[0].substr(20), "данные аккаунта folders перенесены под новое имя");

    // Even when the program form disappears again, no second copy is made in this run.
    account.local_copy.erase("ru.dastrin.drelt.folders");
    // The program form is gone, so the read falls back again, yet the number of PUTs stays 1: the
    // kind is remembered as copied.
    EXPECT_EQ(read("ru.dastrin.drelt.folders"), phone);
    EXPECT_EQ(account.puts.size(), 1u);
}

TEST_F(AccountData, TwoFirstReadsAtOnceMakeOneCopy) {
    // Makes fetches and PUTs wait a few turns, so the two reads overlap. Without that the first
    // would finish before the second starts and the test would show nothing.
    account.turns = 4;
    account.server["ru.dastrin.qavu.vault"] = R"({"room":"!vault:x"})";
    int answered = 0;
    // A coroutine made from a capturing lambda refers to the lambda object, so it is kept in a
    // local variable that outlives io.run().
    auto read_fresh = [&]() -> asio::awaitable<void> {
        auto got = co_await types::account_data_of_kind(*client, "ru.dastrin.drelt.vault", true);
        EXPECT_TRUE(got.ok() && got->has_value() && **got == json::parse(R"({"room":"!vault:x"})"));
        ++answered;
    };
    asio::co_spawn(io, read_fresh(), asio::detached);
    asio::co_spawn(io, read_fresh(), asio::detached);
    // The context has already run out of work in SetUp and is stopped; without restart() the next
    // run() would return at once.
    io.restart();
    io.run();
    // Shows that both coroutines reached their end. With detached, one that never finished would
    // otherwise go unnoticed.
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(account.puts.size(), 1u);
}

TEST_F(AccountData, AFailedCopyIsRetriedAndStillAnswersThePhoneValue) {
    const std::size_t mark = journal_mark();
    account.server["ru.dastrin.qavu.lists"] = R"({"room":"!lists:x"})";
    // The copy is refused while the fetch works, so the caller still gets the phone's value and
    // the failure goes to the journal.
    account.refuse_puts = "M_FORBIDDEN: nope";
    auto first = of_kind("ru.dastrin.drelt.lists", true);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(**first, json::parse(R"({"room":"!lists:x"})"));
    auto lines = journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "! данные аккаунта lists не перенеслись: M_FORBIDDEN: nope");

    account.refuse_puts.reset();
    auto second = of_kind("ru.dastrin.drelt.lists", true);
    ASSERT_TRUE(second.ok());
    // Refused PUTs are listed in puts as well, so the count is one refused and one accepted.
    EXPECT_EQ(account.puts.size(), 2u) << "the kind left the copied set, so the copy is tried again";
    EXPECT_EQ(account.server["ru.dastrin.drelt.lists"], R"({"room":"!lists:x"})");
}

TEST_F(AccountData, AbsentInBothFormsAndReadFailures) {
    auto absent = of_kind("ru.dastrin.drelt.privacy", false);
    ASSERT_TRUE(absent.ok());
    // Absent is a success without a value, distinct from the failures below.
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(read("ru.dastrin.drelt.privacy"), json(nullptr));

    // A failed read of the program form ends there: no fallback to the phone form.
    account.fetch_errors["ru.dastrin.drelt.devices"] = "connection reset";
    account.server["ru.dastrin.qavu.devices"] = R"({"devices":{}})";
    auto failed = of_kind("ru.dastrin.drelt.devices", true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "connection reset");

    account.local_errors["ru.dastrin.drelt.contacts"] = "store locked";
    EXPECT_EQ(read("ru.dastrin.drelt.contacts"), json(nullptr)) << "a failed read reads as absent";

    account.local_copy["ru.dastrin.drelt.aliases"] = "{not json";
    // Broken JSON is a failure in of_kind and null in read, the same as a store that cannot be
    // read.
    EXPECT_FALSE(of_kind("ru.dastrin.drelt.aliases", false).ok());
    EXPECT_EQ(read("ru.dastrin.drelt.aliases"), json(nullptr));
    // None of the reads above, absent or failed, may start a copy.
    EXPECT_TRUE(account.puts.empty());
}

TEST_F(AccountData, AWriteIsShownAtOnceAndStoredUnderTheProgramName) {
    ASSERT_TRUE(write("ru.dastrin.drelt.mute", json::parse(R"({"rooms":["!a:x"]})")).ok());
    // The run state takes the value from the write itself, without waiting for a sync.
    EXPECT_EQ(core->state().muted, std::vector<std::string>{"!a:x"});
    ASSERT_EQ(account.puts.size(), 1u);
    EXPECT_EQ(account.puts[0],
              (std::pair<std::string, std::string>{"ru.dastrin.drelt.mute", R"({"rooms":["!a:x"]})"}));
    // The layer updated its local copy with the PUT, so the record is no longer needed.
    EXPECT_EQ(read("ru.dastrin.drelt.mute"), json::parse(R"({"rooms":["!a:x"]})"));
    // The record is dropped by the read just above, which finds the local copy equal to it. The
    // order of these two checks therefore matters.
    EXPECT_TRUE(core->recent_writes().by_type.empty());
}

TEST_F(AccountData, RecentWriteWinsOverAStaleSyncedCopyForTenSeconds) {
    const json mine = json::parse(R"({"rooms":["!mine:x"]})");
    ASSERT_TRUE(write("ru.dastrin.drelt.archive", mine).ok());
    // A sync answer built before the PUT lands afterwards with the older value.
    account.sync("ru.dastrin.drelt.archive", R"({"rooms":["!old:x"]})");
    // The steps must stay in this order, because the last one drops the record for good. At 9,999
    // ms the own write still wins; at exactly 10,000 ms it no longer does.
    struct Step {
        std::chrono::milliseconds after_write;
        json want;
    } steps[] = {
        {0ms, mine},
        {9'999ms, mine},
        {10'000ms, json::parse(R"({"rooms":["!old:x"]})")},
    };
    const auto written_at = clock.now;
    for (const auto& s : steps) {
        // Set from the time of the write and not added up, so each row is a distance from the
        // write itself.
        clock.now = written_at + s.after_write;
        EXPECT_EQ(read("ru.dastrin.drelt.archive"), s.want) << s.after_write.count() << " ms";
    }
    EXPECT_TRUE(core->recent_writes().by_type.empty()) << "the server's copy won and the record went";
    // Once dropped, a newer synced value shows at once.
    account.sync("ru.dastrin.drelt.archive", R"({"rooms":["!new:x"]})");
    EXPECT_EQ(read("ru.dastrin.drelt.archive"), json::parse(R"({"rooms":["!new:x"]})"));
}

TEST_F(AccountData, RecordIsDroppedOnceTheLocalCopyEqualsIt) {
    const json mine = json::parse(R"({"users":{"@a:x":"Аня"}})");
    ASSERT_TRUE(write("ru.dastrin.drelt.aliases", mine).ok());
    // An older value arrives by sync, so the record is still needed and keeps the written one in
    // front.
    account.sync("ru.dastrin.drelt.aliases", R"({"users":{}})");
    EXPECT_EQ(read("ru.dastrin.drelt.aliases"), mine);
    account.sync("ru.dastrin.drelt.aliases", R"({ "users" : { "@a:x" : "Аня" } })");  // equal as JSON
    EXPECT_EQ(read("ru.dastrin.drelt.aliases"), mine);
    EXPECT_TRUE(core->recent_writes().by_type.empty());
    // Only one second has passed since the write, well within the ten. The new value shows because
    // the record has already gone; had it stayed, the older name would still win.
    account.sync("ru.dastrin.drelt.aliases", R"({"users":{"@a:x":"Анна"}})");  // another device, 1 s later
    clock.advance(1s);
    EXPECT_EQ(read("ru.dastrin.drelt.aliases"), json::parse(R"({"users":{"@a:x":"Анна"}})"));
}

TEST_F(AccountData, ARefusedWriteOfTheFolders) {
    const std::size_t mark = journal_mark();
    account.local_copy["ru.dastrin.drelt.folders"] = R"({"folders":[],"rooms":{}})";
    account.refuse_puts = "M_LIMIT_EXCEEDED";
    const json wanted = json::parse(R"({"folders":[{"id":"f1","name":"Семья"}],"rooms":{}})");
    auto status = run(io, lib::save_folders(*core, wanted));
    ASSERT_FALSE(status.ok());
    // The user gets a general sentence, and the server's reason is kept for the journal.
    EXPECT_EQ(status.error(), "Сервер не принял правку");
    auto lines = journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "! сервер не принял ru.dastrin.drelt.folders: M_LIMIT_EXCEEDED");
    EXPECT_EQ(core->state().folders, wanted) << "the run state keeps the value until the refresher's pass";
    // Reading gives the old folders, so a refused write leaves no record that would hide the
    // server's copy, even though the run state above holds the new value.
    EXPECT_EQ(read("ru.dastrin.drelt.folders"), json::parse(R"({"folders":[],"rooms":{}})"));
}

TEST_F(AccountData, WritingWithoutAClient) {
    // Takes the client away from the core, which is then in the state of not being signed in.
    auto none = run(io, core->take_client());
    ASSERT_TRUE(none);
    auto status = write("ru.dastrin.drelt.mute", json::parse(R"({"rooms":["!a:x"]})"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "ещё не вошли");
    // The missing client is noticed before anything is touched. This differs from a refused PUT,
    // after which the run state keeps the new value.
    EXPECT_TRUE(core->state().muted.empty());
    EXPECT_TRUE(core->recent_writes().by_type.empty());
}

// folders must be an array and rooms an object, and both must be there. Members the check does not
// know, such as icon and extra, pass and are written too.
TEST_F(AccountData, SaveFoldersChecksItsShape) {
    struct Case {
        const char* json_text;
        bool ok;
    } cases[] = {
        {R"({"folders":[],"rooms":{}})", true},
        {R"({"folders":[{"id":"f1","name":"A","icon":"star"}],"rooms":{"!r:x":"f1"},"extra":[1,2]})", true},
        {R"({"folders":{},"rooms":{}})", false},
        {R"({"folders":[],"rooms":[]})", false},
        {R"({"folders":[]})", false},
        {R"([])", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        // Each row starts with an empty list, so a PUT from an accepted row cannot be taken for
        // one of a refused row.
        account.puts.clear();
        auto status = run(io, lib::save_folders(*core, json::parse(c.json_text)));
        if (c.ok) {
            ASSERT_TRUE(status.ok());
            ASSERT_EQ(account.puts.size(), 1u);
            EXPECT_EQ(account.puts[0].first, "ru.dastrin.drelt.folders");
            EXPECT_EQ(json::parse(account.puts[0].second), json::parse(c.json_text))
                << "written exactly as received";
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), "папки не в том виде");
            EXPECT_TRUE(account.puts.empty());
        }
    }
}

TEST_F(AccountData, SaveArchiveKeepsTheOrderGiven) {
    ASSERT_TRUE(run(io, lib::save_archive(*core, {})).ok());
    // An empty archive is written as an empty array, not as null and not as an empty object.
    EXPECT_EQ(account.puts.back().second, R"({"rooms":[]})");
    ASSERT_TRUE(run(io, lib::save_archive(*core, {"!b:x", "!a:x", "!b:x"})).ok());
    // Neither sorted nor freed of repeats: the same room twice stays twice, in the PUT and in the
    // run state.
    EXPECT_EQ(account.puts.back().second, R"({"rooms":["!b:x","!a:x","!b:x"]})");
    EXPECT_EQ(core->state().archive, (std::vector<std::string>{"!b:x", "!a:x", "!b:x"}));
}

// Two read-modify-write changes of one kind in flight at once: neither may undo the other.
TEST_F(AccountData, OverlappingChangesOfOneKindBothSurvive) {
    account.turns = 5;  // every fetch and put waits, as on a network
    account.server["ru.dastrin.drelt.privacy"] = R"({"write":"all","unknown":true})";
    // key and mode are taken by value, so they live in the coroutine itself across its waits;
    // references to the call's temporaries would dangle by then.
    auto set_key = [&](std::string key, std::string mode) -> asio::awaitable<void> {
        lib::AccountChange change = [key, mode](json current) {
            // The change may be handed null when nothing is stored yet, so it makes an object
            // before setting a key.
            if (!current.is_object()) current = json::object();
            current[key] = mode;
            return current;
        };
        auto status = co_await lib::change_account_json(*core, "ru.dastrin.drelt.privacy", std::move(change),
                                                        lib::WriteMode::direct);
        EXPECT_TRUE(status.ok());
    };
    asio::co_spawn(io, set_key("groups", "none"), asio::detached);
    asio::co_spawn(io, set_key("calls", "contacts"), asio::detached);
    io.restart();
    io.run();
    // If both changes had read the first version, the later PUT would have lacked the other's key.
    // All four members being there shows that the second read came after the first PUT, and that
    // the unknown member was carried along.
    EXPECT_EQ(json::parse(account.server["ru.dastrin.drelt.privacy"]),
              json::parse(R"({"write":"all","unknown":true,"groups":"none","calls":"contacts"})"));
    EXPECT_TRUE(core->recent_writes().by_type.empty()) << "a direct write leaves the record alone";
}

TEST_F(AccountData, AChangeStartsFromTheServersCopyAndItsPhoneForm) {
    // A stale program form in the local copy and a phone form on the server: a change based on the
    // local copy would end with @stale:x in the list.
    account.local_copy["ru.dastrin.drelt.contacts"] = R"({"users":["@stale:x"]})";
    account.server["ru.dastrin.qavu.contacts"] = R"({"users":["@phone:x"]})";
    auto status = run(io, lib::change_account_json(*core, "ru.dastrin.drelt.contacts", [](json current) {
                          current["users"].push_back("@new:x");
                          return current;
                      }));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(json::parse(account.server["ru.dastrin.drelt.contacts"]),
              json::parse(R"({"users":["@phone:x","@new:x"]})"));
    // An ordinary read sees the result as well, so the stale local value is no longer in the way.
    EXPECT_EQ(read("ru.dastrin.drelt.contacts"), json::parse(R"({"users":["@phone:x","@new:x"]})"));
}

TEST_F(AccountData, AChangeWhoseReadFailsWritesNothing) {
    const std::size_t mark = journal_mark();
    account.fetch_errors["ru.dastrin.drelt.devices"] = "timed out";
    // Tells whether the change function ran. A failed read must not be passed to it as an empty
    // value, since the PUT that followed would wipe out what the server holds.
    bool called = false;
    auto status = run(io, lib::change_account_json(*core, "ru.dastrin.drelt.devices", [&](json j) {
                          called = true;
                          return j;
                      }));
    ASSERT_FALSE(status.ok());
    // The user is asked to try later; the cause "timed out" appears in the journal line alone.
    EXPECT_EQ(status.error(), "Не прочиталось — попробуй позже.");
    EXPECT_FALSE(called);
    EXPECT_TRUE(account.puts.empty());
    auto lines = journal_lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "! ru.dastrin.drelt.devices не прочиталось: timed out");
}

// A plain write queued behind a change of the same kind lands after it, not in its middle.
TEST_F(AccountData, AWriteWaitsForAChangeOfTheSameKind) {
    account.turns = 3;
    account.server["ru.dastrin.drelt.mute"] = R"({"rooms":["!a:x"]})";
    // The lambda itself is given to co_spawn, which keeps it for as long as the coroutine runs.
    // Calling it here and passing the result would leave the captures in a destroyed temporary.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await lib::change_account_json(*core, "ru.dastrin.drelt.mute", [](json j) {
                j["rooms"].push_back("!b:x");
                return j;
            });
            EXPECT_TRUE(s.ok());
        },
        asio::detached);
    // Started second, while the change is still waiting for its fetch, so it has to queue.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await lib::write_account_json(*core, "ru.dastrin.drelt.mute",
                                                      json::parse(R"({"rooms":[]})"));
            EXPECT_TRUE(s.ok());
        },
        asio::detached);
    io.restart();
    io.run();
    ASSERT_EQ(account.puts.size(), 2u);
    // The change ends complete with both rooms before the write begins. In the other order, or
    // with the write in the middle, the list that was meant to be emptied would come back.
    EXPECT_EQ(account.puts[0].second, R"({"rooms":["!a:x","!b:x"]})");
    EXPECT_EQ(account.puts[1].second, R"({"rooms":[]})");
    // The run state follows the last write, too.
    EXPECT_TRUE(core->state().muted.empty());
}

}  // namespace
