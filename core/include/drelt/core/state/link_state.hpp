#pragma once
// What the core keeps of the QR sign-in (Core::link): the meeting the login window shows, its note and
// state, the link generation and the renewals, behind one lock, with the clock of its deadlines and
// polls. session/link.hpp holds the handover and the rules of the lock.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "drelt/core/base/vaultdata.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::link {

struct Meeting {
    std::string id;  // as the service gave it
    std::string text;
    std::chrono::steady_clock::time_point deadline;
    vaultdata::KeyPair pair;  // its secret is wiped when the meeting goes
};

struct LinkState {
    std::optional<Meeting> meeting;
    std::optional<std::string> note;
    std::string state;  // "", "wait", "enter", "old" or "error"
    std::uint64_t generation = 0;
    std::uint32_t renewals = 0;
};

// The clock of the deadlines and the pause between polls; tests set their own.
struct Timing {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Null: a real timer on the task's executor.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
    std::chrono::milliseconds poll_pause{1'500};
    std::chrono::seconds start_timeout{15};
    std::chrono::seconds poll_timeout{10};
};

struct Shared {
    std::mutex m;
    LinkState state;
    Timing timing;
};

// The sign-out's part: the meeting forgotten, state "" and no note, the renewals counted afresh and the
// phone's recovery key dropped; the poll task ends at its next look.
void clear(Core& core);

}  // namespace drelt::core::link
