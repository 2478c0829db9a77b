#pragma once
// The states the sync service reports on its state stream.
#include <string>

namespace drelt::matrix::sync {

struct SyncState {
    enum class Kind {
        Idle,        // built, not started
        Running,     // syncing; the last request got an answer
        Offline,     // the homeserver cannot be reached; retrying by itself
        Error,       // the last request failed otherwise (see cause); retrying by itself
        Terminated,  // stopped; no more requests
    };
    Kind kind = Kind::Idle;
    std::string cause;  // for Error: a readable line, never a token

    bool operator==(const SyncState&) const = default;
};

const char* state_name(SyncState::Kind kind);

}  // namespace drelt::matrix::sync
