// Numbered schema steps: each runs once, in one transaction, and a newer store is refused.
#include <sqlite3.h>

#include "db.hpp"
#include "fixture.hpp"
#include "migrations.hpp"

namespace drelt::matrix::store::test {
namespace {

using detail::Db;
using detail::Migration;

// Runs numbered schema steps against a scratch database and checks which of them took effect, by
// counting rows and reading the stored version. The Migrations tests call detail::migrate directly
// with small step lists, while the StoreSchema tests go through Store::open and the real list.
// count reads the first column of a query's first row, so it suits queries that yield one number.
// Version changes behind the store's back go through set_version, which needs the store closed
// first.
std::int64_t count(Db& db, const char* sql) {
    auto q = db.query(sql);
    EXPECT_TRUE(q.ok());
    auto row = q->step();
    EXPECT_TRUE(row.ok() && *row);
    return q->int64(0);
}

class Migrations : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Db::open(dir_.path() / "m.sqlite3");
        ASSERT_TRUE(opened.ok());
        db_ = std::move(*opened);
    }
    // Declared before db_ because members are destroyed in reverse order: the database closes
    // before its folder goes away.
    TempDir dir_;
    std::unique_ptr<Db> db_;
};

// Each step leaves its own row in runs, so the row count shows how many steps ran and a repeated
// step would show up.
const Migration kTwoSteps[] = {
    {1, "CREATE TABLE runs(step INTEGER); INSERT INTO runs VALUES(1);"},
    {2, "INSERT INTO runs VALUES(2);"},
};

TEST_F(Migrations, EachStepRunsOnceAcrossRepeatedOpens) {
    for (int i = 0; i < 3; ++i) {
        auto v = detail::migrate(*db_, kTwoSteps);
        ASSERT_TRUE(v.ok()) << describe(v.error());
        EXPECT_EQ(*v, 2);
    }
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM schema_version"), 1);
}

TEST_F(Migrations, OnlyTheNewStepsRunOnAnOlderDatabase) {
    // Passing only the first step stands for an older build; the full list below then has just
    // step 2 left to run.
    ASSERT_TRUE(detail::migrate(*db_, std::span(kTwoSteps).first(1)).ok());
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM runs"), 1);
    auto v = detail::migrate(*db_, kTwoSteps);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 2);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM runs WHERE step = 2"), 1);
}

TEST_F(Migrations, AFailingStepLeavesNothingBehind) {
    const Migration steps[] = {
        {1, "CREATE TABLE runs(step INTEGER);"},
        {2, "CREATE TABLE half(x INTEGER); INSERT INTO missing VALUES(1);"},
    };
    // Step 1 commits by itself. Step 2 creates half and then fails on the absent table, so its
    // rollback must take half with it and leave the version at 1.
    auto v = detail::migrate(*db_, steps);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().cause.find("schema step 2"), std::string::npos);
    auto now = detail::schema_version(*db_);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(*now, 1);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), 0);
}

TEST_F(Migrations, ANewerVersionThanKnownIsRefused) {
    ASSERT_TRUE(detail::migrate(*db_, kTwoSteps).ok());
    auto v = detail::migrate(*db_, std::span(kTwoSteps).first(1));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, StoreErrorKind::too_new);
    // The known list ends at 1, so a 2 in the text has to come from the version found in the
    // database.
    EXPECT_NE(v.error().cause.find("2"), std::string::npos);
}

void set_version(const std::filesystem::path& file, int version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(StoreSchema, ReopeningKeepsVersionAndData) {
    TempDir dir;
    const auto pass = new_passphrase();
    {
        auto store = open_store(dir.path(), pass);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->schema_version(), detail::store_migrations().back().version);
        ASSERT_OK(store->state().set_sync_token("s1"));
    }
    auto store = open_store(dir.path(), pass);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->schema_version(), detail::store_migrations().back().version);
    auto token = store->state().sync_token();
    ASSERT_OK(token);
    EXPECT_EQ(token->value_or(""), "s1");
}

TEST(StoreSchema, AStoreFromANewerBuildIsRefusedAndLeftAlone) {
    TempDir dir;
    const auto pass = new_passphrase();
    // The returned store is a temporary that closes at the end of this statement, which frees the
    // lock and the database for the steps below.
    ASSERT_NE(open_store(dir.path(), pass), nullptr);
    set_version(dir.path() / Store::database_file, 99);
    auto opened = Store::open(dir.path(), pass);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, StoreErrorKind::too_new);
    const std::string text = describe(opened.error());
    EXPECT_NE(text.find("newer"), std::string::npos) << text;
    EXPECT_NE(text.find("99"), std::string::npos) << text;

    // Db::open works below Store and runs no migration here, so it shows the version exactly as
    // the refused open left it.
    auto db = Db::open(dir.path() / Store::database_file);
    ASSERT_TRUE(db.ok());
    auto v = detail::schema_version(**db);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 99);
}

}  // namespace
}  // namespace drelt::matrix::store::test
