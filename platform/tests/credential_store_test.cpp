// Runs against the Secret Service of the test session (gnome-keyring in its own D-Bus session).
#include <gtest/gtest.h>
#include <unistd.h>

#include "drelt/platform/credential_store.hpp"

using drelt::platform::secret_service_store;

namespace {
// The process id keeps simultaneous runs apart. Tests in one process share the name, so they
// remove what they write.
std::string unique_service() { return "drelt-test-" + std::to_string(getpid()); }
}  // namespace

TEST(CredentialStore, WritesReadsAndDeletesAnEntry) {
    auto store = secret_service_store(unique_service());
    // Two UTF-8 bytes, spaces and a line break show that the value comes back unchanged, not
    // trimmed or cut at the newline.
    const std::string secret = "s3cr\xc3\xa9t with spaces\nand a line";
    ASSERT_TRUE(store->write("db-key", secret).ok());

    auto read = store->read("db-key");
    ASSERT_TRUE(read.ok()) << read.error().cause;
    ASSERT_TRUE(read->has_value());
    // The first star opens the Result, the second the optional inside it.
    EXPECT_EQ(**read, secret);

    ASSERT_TRUE(store->remove("db-key").ok());
    // Absence is a successful read with an empty optional, not an error.
    auto gone = store->read("db-key");
    ASSERT_TRUE(gone.ok()) << gone.error().cause;
    EXPECT_FALSE(gone->has_value());
}

TEST(CredentialStore, EntriesOfOneServiceAreApart) {
    auto store = secret_service_store(unique_service());
    ASSERT_TRUE(store->write("db-key", "one").ok());
    ASSERT_TRUE(store->write("session", "two").ok());
    auto other = secret_service_store(unique_service() + "-other");
    // The same key exists under the first service, so finding nothing here proves that the service
    // name takes part in the lookup.
    auto missing = other->read("db-key");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(**store->read("db-key"), "one");
    EXPECT_EQ(**store->read("session"), "two");
    // Writing again replaces the value rather than adding a second entry.
    ASSERT_TRUE(store->write("db-key", "three").ok());
    EXPECT_EQ(**store->read("db-key"), "three");
    EXPECT_TRUE(store->remove("db-key").ok());
    EXPECT_TRUE(store->remove("session").ok());
    EXPECT_TRUE(store->remove("session").ok()) << "removing a missing entry succeeds";
}
