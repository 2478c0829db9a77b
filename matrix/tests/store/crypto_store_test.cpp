// Opaque end-to-end blobs by kind and id.
#include "fixture.hpp"

namespace drelt::matrix::store::test {
namespace {

using CryptoStoreTest = StoreTest;

TEST_F(CryptoStoreTest, BlobsRoundTripByKindAndId) {
    auto& c = store_->crypto();
    // The length of 18 counts the zero byte and the 0xff byte, so a store that treated blobs as C
    // strings or text would fail here.
    const std::string binary("pickle\0with\xff bytes", 18);
    ASSERT_OK(c.put("account", "", binary));
    ASSERT_OK(c.put("inbound", "s2", "two"));
    ASSERT_OK(c.put("inbound", "s1", "one"));
    // A second put under the same kind and id replaces the blob, so the list below has two
    // entries, not three.
    ASSERT_OK(c.put("inbound", "s1", "one again"));
    ASSERT_OK(c.put("outbound", "s1", "out"));
    reopen();
    // Fetched anew because reopen() destroys the store that the earlier reference belongs to.
    auto& r = store_->crypto();
    auto account = r.get("account", "");
    ASSERT_OK(account);
    EXPECT_EQ(account->value_or(""), binary);

    auto inbound = r.list("inbound");
    ASSERT_OK(inbound);
    ASSERT_EQ(inbound->size(), 2u);
    // The list comes back ordered by id, although s2 was put first.
    EXPECT_EQ((*inbound)[0].id, "s1");
    EXPECT_EQ((*inbound)[0].blob, "one again");
    EXPECT_EQ((*inbound)[1].id, "s2");

    auto removed = r.remove("inbound", "s1");
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    auto again = r.remove("inbound", "s1");
    ASSERT_OK(again);
    EXPECT_FALSE(*again);
    auto gone = r.get("inbound", "s1");
    ASSERT_OK(gone);
    EXPECT_FALSE(gone->has_value());
    // The same id under another kind is a separate blob and outlives the removal.
    auto out = r.get("outbound", "s1");
    ASSERT_OK(out);
    EXPECT_EQ(out->value_or(""), "out");
}

}  // namespace
}  // namespace drelt::matrix::store::test
