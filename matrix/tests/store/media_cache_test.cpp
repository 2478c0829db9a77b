// The size-bounded media cache: least recently used goes first, pinned entries stay.
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using MediaCacheTest = StoreTest;

bool cached(Store& store, const char* key) {
    auto r = store.media().get(key, 0);  // earlier than every put, so the check reorders nothing
    EXPECT_TRUE(r.ok());
    return r.ok() && r->has_value();
}

TEST_F(MediaCacheTest, EntriesRoundTripAndCount) {
    auto& m = store_->media();
    ASSERT_OK(m.put("mxc://x/a", std::string(100, 'a'), 1));
    ASSERT_OK(m.put("mxc://x/a#96x96", std::string(10, 't'), 1));
    ASSERT_OK(m.put("mxc://x/a", std::string(50, 'b'), 2));  // replaced, with the new size
    auto got = m.get("mxc://x/a", 3);
    ASSERT_OK(got);
    EXPECT_EQ(got->value_or(""), std::string(50, 'b'));
    auto usage = m.usage();
    ASSERT_OK(usage);
    EXPECT_EQ(usage->entries, 2);
    EXPECT_EQ(usage->bytes, 60);
}

TEST_F(MediaCacheTest, EvictionDropsTheLeastRecentlyUsedFirst) {
    auto& m = store_->media();
    constexpr std::int64_t minute = 60'000;
    ASSERT_OK(m.put("a", std::string(100, 'a'), 10 * minute));
    ASSERT_OK(m.put("b", std::string(100, 'b'), 20 * minute));
    ASSERT_OK(m.put("c", std::string(100, 'c'), 30 * minute));
    ASSERT_OK(m.get("b", 20 * minute + 30000));  // within a minute of its last use: changes nothing
    ASSERT_OK(m.get("a", 40 * minute));          // a is now the most recently used
    auto dropped = m.evict_to(200);
    ASSERT_OK(dropped);
    EXPECT_EQ(*dropped, 1);
    EXPECT_TRUE(cached(*store_, "a"));
    EXPECT_FALSE(cached(*store_, "b"));
    EXPECT_TRUE(cached(*store_, "c"));
    dropped = m.evict_to(1000);
    ASSERT_OK(dropped);
    EXPECT_EQ(*dropped, 0);
}

TEST_F(MediaCacheTest, PinnedEntriesAreNotEvictedUntilUnpinned) {
    auto& m = store_->media();
    ASSERT_OK(m.put("queued-file", std::string(500, 'q'), 1, Retention::pinned));
    ASSERT_OK(m.put("old", std::string(100, 'o'), 2));
    auto dropped = m.evict_to(0);
    ASSERT_OK(dropped);
    EXPECT_EQ(*dropped, 1);
    EXPECT_TRUE(cached(*store_, "queued-file"));
    auto unpinned = m.unpin("queued-file");
    ASSERT_OK(unpinned);
    EXPECT_TRUE(*unpinned);
    ASSERT_OK(m.evict_to(0));
    EXPECT_FALSE(cached(*store_, "queued-file"));
    auto usage = m.usage();
    ASSERT_OK(usage);
    EXPECT_EQ(usage->bytes, 0);
}

}  // namespace
}  // namespace drelt::matrix::store::test
