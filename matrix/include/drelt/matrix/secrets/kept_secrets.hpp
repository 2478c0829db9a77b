#pragma once
// The secrets recovery took from secret storage, kept in the sealed crypto store so that a restart holds
// them without the recovery key. Whether they still fit what is published is checked after loading
// (`check_held`), not here.
#include <optional>

#include "drelt/matrix/crypto/crypto_store.hpp"
#include "drelt/matrix/secrets/recovery.hpp"

namespace drelt::matrix::secrets {

Done keep_secrets(crypto::CryptoStore& store, const RecoveredSecrets& secrets);
// None when nothing was kept.
Outcome<std::optional<RecoveredSecrets>> load_kept_secrets(crypto::CryptoStore& store);
Done forget_kept_secrets(crypto::CryptoStore& store);

}  // namespace drelt::matrix::secrets
