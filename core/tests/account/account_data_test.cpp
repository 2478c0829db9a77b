// Privacy choices, aliases and muting over an in-memory account: what is stored, what survives, what the
// journal says, and that two quick changes of one object both survive.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "drelt/core/account/contacts.hpp"
#include "drelt/core/account/privacy.hpp"
#include "../support.hpp"

namespace drelt::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Each test gets a fresh core joined to an in-memory client. Tests preset account.server or its
// failures, run a task to its end on io, then compare the stored JSON, the core's state and the
// journal.
class AccountObjects : public ::testing::Test {
protected:
    void SetUp() override { test::run(io, core->put_client(client)); }

    // The journal lines since the mark, without their time.
    static std::vector<std::string> said(std::size_t mark) {
        std::vector<std::string> out;
        // The first 20 characters of a line are its time; a shorter line would make substr throw.
        for (const auto& l : test::journal_lines_since(mark)) out.push_back(l.substr(20));
        return out;
    }
    // Parsing lets tests compare objects whatever their key order. If nothing was stored under the
    // type, at throws and the test fails.
    json stored(const std::string& type) { return json::parse(account.server.at(type)); }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return test::run(io, std::move(task));
    }
    // Both tasks started at once, each waiting a few turns in every request as on a network.
    void run_together(asio::awaitable<Status> a, asio::awaitable<Status> b) {
        // Without these turns the first task could finish before the second begins, and a lost
        // change would never show.
        account.turns = 5;
        // The task is a by-value parameter, so it lives in the coroutine's own frame while the io
        // context runs it.
        auto check = [](asio::awaitable<Status> t) -> asio::awaitable<void> {
            Status s = co_await std::move(t);
            EXPECT_TRUE(s) << s.error();
        };
        asio::co_spawn(io, check(std::move(a)), asio::detached);
        asio::co_spawn(io, check(std::move(b)), asio::detached);
        // A context that has run out of work stays stopped, and run would return at once without
        // the restart.
        io.restart();
        io.run();
        account.turns = 0;
    }

    // Declared first and so destroyed last, after the core and the client whose work ran on it.
    asio::io_context io;
    std::shared_ptr<Core> core = Core::create({});
    std::shared_ptr<test::MemoryClient> client = std::make_shared<test::MemoryClient>();
    // A reference into the client, so client must be declared above it and must not be replaced
    // during a test.
    test::MemoryAccount& account = client->account;
};

TEST_F(AccountObjects, PrivacyReadsAllUntilChosenAndAChangeKeepsEveryOtherKey) {
    // The modes come back in the order write, groups, calls, as the mixed values below show.
    EXPECT_EQ(*run(settings::privacy_modes(*core)), (std::vector<std::string>{"all", "all", "all"}));

    // "Contacts" with a capital is not a known mode, so calls reads as "all"; the number 5 further
    // down reads the same way.
    account.server[settings::privacy_kind] =
        R"({"write":"contacts","groups":"all","calls":"Contacts","rooms":{"!g:x":"contacts"},"future":[1]})";
    EXPECT_EQ(*run(settings::privacy_modes(*core)), (std::vector<std::string>{"contacts", "all", "all"}));
    account.server[settings::privacy_kind] = R"({"calls":5,"groups":"none"})";
    EXPECT_EQ(*run(settings::privacy_modes(*core)), (std::vector<std::string>{"all", "none", "all"}));

    // Here groups is missing, so the change has to add it while rooms and the unknown key future
    // stay as they were.
    account.server[settings::privacy_kind] =
        R"({"write":"contacts","calls":"none","rooms":{"!g:x":"contacts"},"future":[1]})";
    const auto mark = test::journal_mark();
    ASSERT_TRUE(run(settings::set_privacy(*core, "groups", "none")));
    EXPECT_EQ(
        stored(settings::privacy_kind),
        json::parse(
            R"({"write":"contacts","groups":"none","calls":"none","rooms":{"!g:x":"contacts"},"future":[1]})"));
    EXPECT_EQ(said(mark), (std::vector<std::string>{"кто может звать в группы: none"}));
    EXPECT_TRUE(core->recent_writes().by_type.empty()) << "stored as it stands, nothing kept aside";
}

TEST_F(AccountObjects, AnUnknownChoiceStoresNothing) {
    // rooms is a real key of the stored object but not one of the choices, and the case of both
    // key and mode counts. The error is the same whichever of the two is wrong.
    for (auto [key, mode] : std::vector<std::pair<std::string, std::string>>{
             {"rooms", "all"}, {"Write", "all"}, {"write", "All"}, {"calls", "nobody"}, {"", ""}}) {
        auto refused = run(settings::set_privacy(*core, key, mode));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "неизвестный выбор") << key << " " << mode;
    }
    // The refusal comes before any request to store, for all five pairs.
    EXPECT_TRUE(account.puts.empty());
}

TEST_F(AccountObjects, ARefusedPrivacyStoreSaysNoConnection) {
    account.refuse_puts = "M_UNKNOWN: down";
    const auto mark = test::journal_mark();
    auto refused = run(settings::set_privacy(*core, "calls", "contacts"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Не сохранилось — нет соединения с сервером.");
    EXPECT_EQ(said(mark), (std::vector<std::string>{"! calls не сохранилось: M_UNKNOWN: down"}));

    // The refusal is lifted first, so the next error can come only from the read.
    account.refuse_puts.reset();
    // A change starts from the stored object. When that cannot be read the change stops, since
    // writing without it would lose the other keys.
    account.fetch_errors[settings::privacy_kind] = "timed out";
    auto unread = run(settings::set_privacy(*core, "calls", "contacts"));
    EXPECT_EQ(unread.error(), "Не прочиталось — попробуй позже.");
    // A failed read is an error here too, not the "all" that a missing object gives.
    EXPECT_EQ(run(settings::privacy_modes(*core)).error(), "Не прочиталось — попробуй позже.");
}

TEST_F(AccountObjects, TwoQuickChangesOfOneObjectBothSurvive) {
    account.server[settings::privacy_kind] = R"({"rooms":{"!g:x":"all"}})";
    // If both tasks read the object before either stored it, the later store would erase the
    // earlier key. Both new keys must be there, beside the old rooms.
    run_together(settings::set_privacy(*core, "write", "none"),
                 settings::set_privacy(*core, "calls", "contacts"));
    EXPECT_EQ(stored(settings::privacy_kind),
              json::parse(R"({"rooms":{"!g:x":"all"},"write":"none","calls":"contacts"})"));

    account.server[group::aliases_kind] = R"({"users":{"@c:x":"Си"}})";
    run_together(group::set_alias(*core, "@a:x", "Аня"), group::set_alias(*core, "@b:x", "Боря"));
    EXPECT_EQ(stored(group::aliases_kind),
              json::parse(R"({"users":{"@a:x":"Аня","@b:x":"Боря","@c:x":"Си"}})"));

    // The list is compared in order: the room whose task started first stands first, in the stored
    // object and in the core's state.
    run_together(group::set_muted(*core, "!a:x", true), group::set_muted(*core, "!b:x", true));
    EXPECT_EQ(stored(group::mute_kind), json::parse(R"({"rooms":["!a:x","!b:x"]})"));
    EXPECT_EQ(core->state().muted, (std::vector<std::string>{"!a:x", "!b:x"}));
}

TEST_F(AccountObjects, AliasesAreClippedRemovedAndJournalled) {
    account.server[group::aliases_kind] = R"({"users":{"@b:x":"Боря"},"v":1})";
    const auto mark = test::journal_mark();
    // The outer spaces go first, then the 50 letters are cut to 40.
    ASSERT_TRUE(run(group::set_alias(*core, "@a:x", "  " + std::string(50, 'q') + " ")));
    // An alias of nothing but spaces, the no-break space included, removes the entry. The journal
    // uses the same line as for a saved one.
    ASSERT_TRUE(run(group::set_alias(*core, "@b:x", " \u00A0 ")));
    EXPECT_EQ(stored(group::aliases_kind),
              json::parse(R"({"users":{"@a:x":")" + std::string(40, 'q') + R"("},"v":1})"));
    EXPECT_EQ(said(mark),
              (std::vector<std::string>{"псевдоним собеседника сохранён", "псевдоним собеседника сохранён"}));

    account.refuse_puts = "M_FORBIDDEN";
    const auto refused_mark = test::journal_mark();
    auto refused = run(group::set_alias(*core, "@a:x", "Аня"));
    EXPECT_EQ(refused.error(), "Сервер не принял правку");
    // Two lines, the server's answer and then the alias's own. Neither names the user or the
    // alias.
    EXPECT_EQ(said(refused_mark),
              (std::vector<std::string>{"! сервер не принял ru.dastrin.drelt.aliases: M_FORBIDDEN",
                                        "псевдоним собеседника не сохранился"}));
}

TEST_F(AccountObjects, MutingStoresRoomsAloneAndShowsAtOnce) {
    // Unlike the privacy and alias objects, this one is rebuilt on a change: the number 5 and the
    // key x are both gone afterwards.
    account.server[group::mute_kind] = R"({"rooms":["!A:x",5,"!B:x"],"x":true})";
    ASSERT_TRUE(run(group::set_muted(*core, "!B:x", false)));
    // Compared as raw text, so an extra key or another layout would fail too.
    EXPECT_EQ(account.server[group::mute_kind], R"({"rooms":["!A:x"]})");
    EXPECT_EQ(core->state().muted, (std::vector<std::string>{"!A:x"}));

    account.refuse_puts = "M_UNKNOWN";
    const auto mark = test::journal_mark();
    auto refused = run(group::set_muted(*core, "!C:x", true));
    EXPECT_EQ(refused.error(), "Сервер не принял правку");
    // The refused store still gets the muting line after the server's, whereas a failed read below
    // stops earlier and leaves only its own.
    EXPECT_EQ(said(mark), (std::vector<std::string>{"! сервер не принял ru.dastrin.drelt.mute: M_UNKNOWN",
                                                    "уведомления группы выключены"}));

    account.refuse_puts.reset();
    account.fetch_errors[group::mute_kind] = "timed out";
    const auto unread_mark = test::journal_mark();
    EXPECT_EQ(run(group::set_muted(*core, "!C:x", true)).error(), "Не прочиталось — попробуй позже.");
    EXPECT_EQ(said(unread_mark),
              (std::vector<std::string>{"! ru.dastrin.drelt.mute не прочиталось: timed out"}))
        << "no store, so no line of its own";
}

TEST_F(AccountObjects, NothingWithoutAClient) {
    // This core never had put_client called, so every operation, reading included, must return the
    // error and not reach for a client.
    auto none = Core::create({});
    EXPECT_EQ(run(settings::set_privacy(*none, "write", "all")).error(), "Мессенджер ещё не подключился.");
    EXPECT_EQ(run(group::set_alias(*none, "@a:x", "A")).error(), "Мессенджер ещё не подключился.");
    EXPECT_EQ(run(group::set_muted(*none, "!a:x", true)).error(), "Мессенджер ещё не подключился.");
    EXPECT_EQ(run(settings::privacy_modes(*none)).error(), "Мессенджер ещё не подключился.");
}

}  // namespace
}  // namespace drelt::core
