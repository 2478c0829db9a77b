// A locked Secret Service is told apart from a missing entry. Locks the test session's login collection for
// a moment, so it runs alone, and unlocks it again with the session's keyring password.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "drelt/platform/credential_store.hpp"

using drelt::platform::CredentialFailure;
using drelt::platform::secret_service_store;

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kKeyringPassword = "drelt-test";  // set by tests/env/session

// Returns the reply, which the caller must unref, or null after recording a test failure. Floating
// args are consumed by the call.
GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus, kService, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return out;
}

// Returns void because ASSERT_TRUE leaves the function with a bare return.
void set_locked(bool locked) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    if (locked) {
        // The ^ao format reads a null-terminated array of path strings, so the closing nullptr is
        // required.
        const gchar* paths[] = {kLogin, nullptr};
        if (GVariant* r = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(^ao)", paths)))
            g_variant_unref(r);
    } else {
        // The password travels in a plain session, which lives as long as this connection.
        GVariant* opened = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        ASSERT_TRUE(opened);
        const gchar* session = nullptr;
        // The & borrows the path from opened instead of copying it, so opened must stay referenced
        // until session has been packed into the secret.
        g_variant_get(opened, "(v&o)", nullptr, &session);
        // The length leaves out the terminating null: ten bytes for this password.
        GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword,
                                                    std::char_traits<char>::length(kKeyringPassword), 1);
        GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        // The @ places take ready-made values and sink their floating references, so none and
        // value need no unref of their own.
        GVariant* secret = g_variant_new("(o@ay@ays)", session, none, value, "text/plain");
        if (GVariant* r = call(bus, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret)))
            g_variant_unref(r);
        g_variant_unref(opened);
    }
    g_object_unref(bus);
}

TEST(CredentialStoreLocked, ALockedEntryIsNeitherReadNorTakenForAMissingOne) {
    auto store = secret_service_store("drelt-test-locked-" + std::to_string(getpid()));
    ASSERT_TRUE(store->write("db-key", "kept").ok());
    // Both reads happen under the lock, and the collection is unlocked before their results are
    // checked, so a failed assertion about them cannot leave it locked for later tests.
    set_locked(true);
    auto locked = store->read("db-key");
    auto missing = store->read("never-written");
    set_locked(false);
    // A read has two layers: an error means the store could not answer, while success with an
    // empty optional means there is no such entry.
    ASSERT_FALSE(locked.ok()) << "a locked entry read as " << (locked->has_value() ? "a value" : "missing");
    EXPECT_EQ(locked.error().kind, CredentialFailure::Kind::locked);
    ASSERT_TRUE(missing.ok()) << missing.error().cause;
    EXPECT_FALSE(missing->has_value()) << "an entry that does not exist is still only missing";
    // Reading once more shows that the entry survived and that the earlier error came from the
    // lock.
    auto again = store->read("db-key");
    ASSERT_TRUE(again.ok()) << again.error().cause;
    EXPECT_EQ(again->value_or(""), "kept");
    EXPECT_TRUE(store->remove("db-key").ok());
}

}  // namespace
