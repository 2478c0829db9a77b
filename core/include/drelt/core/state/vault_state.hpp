#pragma once
// What the core keeps of the vault of two-factor codes (Core::vault): the vault room, the key and the
// opened codes while the vault is open, a pending request, behind the vault lock, with the room task's
// wake-up and the vault's clocks. vault/ reads and changes it under the rules written in vault/vault.hpp;
// vault.json is read once, when the core is built.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drelt/core/base/vaultdata.hpp"
#include "drelt/core/base/wake.hpp"

namespace drelt::core::vaultdata {

// One two-factor entry as the phone writes it. The secret is Base32 text and is wiped with the record.
struct Code {
    std::string id;
    std::string issuer;
    std::string name;
    SecretString secret;
    std::string algo = "SHA1";
    std::uint32_t digits = 6;
    std::uint64_t period = 30;
    std::string kind = "totp";
    std::uint64_t counter = 0;
    std::uint64_t c = 0;
};

}  // namespace drelt::core::vaultdata

namespace drelt::core::vault {

using vaultdata::Code;
using vaultdata::SecretBytes;

// The clocks of the vault: the wall clock in milliseconds since the epoch, and a boot-time clock that goes on
// through a suspend, for the 8 hours of an open vault; and the timer that applies the time limits once a
// delay has passed (`vault::expire`), so that they act while nobody looks at the vault too. Tests set their
// own; without a timer the next view applies them.
struct Clocks {
    std::function<std::uint64_t()> wall_ms;
    std::function<std::chrono::milliseconds()> boot;
    std::function<void(std::chrono::milliseconds delay)> after;
};
Clocks real_clocks();

struct Request {
    vaultdata::KeyPair pair;  // wiped when the request ends
    std::uint64_t at = 0;
    bool sent = false;
};

struct Snapshot {
    std::string kid;
    std::vector<std::uint8_t> ct;
    std::uint64_t ts = 0;
};

struct VaultState {
    std::optional<std::string> room;
    std::string dev;
    bool live = false;
    std::optional<SecretBytes> key;
    std::chrono::milliseconds opened{0};  // boot clock
    std::vector<Code> codes;
    std::optional<Snapshot> snapshot;
    std::uint64_t opened_ts = 0;
    std::optional<Request> request;
    std::optional<std::string> note;
    // The snapshot (its time and the key id tried) whose failure to open is already in the journal.
    std::optional<std::pair<std::uint64_t, std::string>> failure_told;
};

struct Shared {
    std::mutex m;
    VaultState state;
    WakeNotice wake;
    Clocks clocks = real_clocks();
    std::filesystem::path file;  // vault.json
};

std::filesystem::path default_file();
// A missing or bad file gives no room and a new device id; nothing is written here.
void load(Shared& v, const std::filesystem::path& file);

}  // namespace drelt::core::vault
