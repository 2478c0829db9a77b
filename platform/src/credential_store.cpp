// Credential store on libsecret: entries carry the attributes service and entry, stored in the default
// collection (the login keyring), so they live as long as the user's keyring.
#include "drelt/platform/credential_store.hpp"

#include <libsecret/secret.h>

namespace drelt::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "ru.dastrin.drelt.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

CredentialFailure failure_of(GError* error) {
    CredentialFailure f;
    f.cause = error && error->message ? error->message : "unknown Secret Service error";
    // D-Bus level failures, and a session bus that cannot be connected at all, mean the service is not
    // there; a cancelled prompt or a denied access is the store refusing.
    const bool no_bus = error && error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED &&
                        error->code != G_IO_ERROR_PERMISSION_DENIED;
    f.kind = error && (error->domain == G_DBUS_ERROR || no_bus) ? CredentialFailure::Kind::unreachable
                                                                : CredentialFailure::Kind::refused;
    if (error) g_error_free(error);
    return f;
}

// A lookup finds nothing both when there is no entry and when its collection is locked (the unlock prompt
// has nobody to answer it); a search that does not unlock tells the two apart.
bool entry_locked(const std::string& service, const std::string& name) {
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", service.c_str(), "entry", name.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_error_free(error);
        return false;
    }
    bool locked = false;
    for (GList* l = items; l != nullptr; l = l->next) locked = locked || secret_item_get_locked(SECRET_ITEM(l->data));
    g_list_free_full(items, g_object_unref);
    return locked;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

    Result<std::optional<std::string>, CredentialFailure> read(const std::string& name) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                    "entry", name.c_str(), nullptr);
        if (error) return fail(failure_of(error));
        if (!secret) {
            if (entry_locked(service_, name))
                return fail(CredentialFailure{CredentialFailure::Kind::locked, "the entry's collection is locked"});
            return std::optional<std::string>{};
        }
        std::optional<std::string> value{std::string(secret)};
        secret_password_free(secret);  // wipes the copy libsecret made
        return value;
    }

    Result<void, CredentialFailure> write(const std::string& name, const std::string& secret) override {
        GError* error = nullptr;
        const std::string label = service_ + " " + name;
        gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), nullptr, &error, "service",
                                                     service_.c_str(), "entry", name.c_str(), nullptr);
        if (error || !stored) return fail(failure_of(error));
        return {};
    }

    Result<void, CredentialFailure> remove(const std::string& name) override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "entry",
                                   name.c_str(), nullptr);
        if (error) return fail(failure_of(error));
        return {};
    }

private:
    std::string service_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::string service) {
    return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace drelt::platform
