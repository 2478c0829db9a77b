#pragma once
// Named secrets in the desktop's credential store (the Secret Service), one entry per name.
#include <memory>
#include <optional>
#include <string>

#include "drelt/platform/result.hpp"

namespace drelt::platform {

// A missing entry is not a failure; only a store that cannot be reached, refuses or is locked is.
struct CredentialFailure {
    enum class Kind { unreachable, refused, locked };
    Kind kind = Kind::unreachable;
    std::string cause;  // technical text for the journal; never holds the secret
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::optional<std::string>, CredentialFailure> read(const std::string& name) = 0;
    virtual Result<void, CredentialFailure> write(const std::string& name, const std::string& secret) = 0;
    // Removing an entry that does not exist succeeds.
    virtual Result<void, CredentialFailure> remove(const std::string& name) = 0;
};

// The Secret Service, with entries found by the attributes service=<service> and entry=<name>.
std::unique_ptr<CredentialStore> secret_service_store(std::string service);

}  // namespace drelt::platform
