#pragma once
// The machine plugged into the sync service's end-to-end hooks. The hooks call the machine from the sync
// task; nothing else may call it at the same time. Requests the machine wants sent afterwards
// (outgoing_requests) are the caller's to send once the sync answer has been processed.
#include <functional>
#include <vector>

#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/matrix/sync/hooks.hpp"

namespace drelt::matrix::crypto {

SyncChanges to_sync_changes(const sync::E2eeSyncChanges& changes);

// `on_redecrypted` gets the events that became readable with keys of this answer.
sync::E2eeHooks make_sync_hooks(OlmMachine& machine,
                                std::function<void(std::vector<DecryptedRoomEvent>)> on_redecrypted = {});

}  // namespace drelt::matrix::crypto
