// A /sync answer into the store through the sync processing, with a real end-to-end machine behind its
// hooks: the same path every answer from the server takes.
#include "drelt/matrix/crypto/sqlite_crypto_store.hpp"
#include "drelt/matrix/crypto/sync_hooks.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/store/store.hpp"
#include "drelt/matrix/sync/process.hpp"
#include "world.hpp"

using namespace drelt::fuzz;
namespace matrix = drelt::matrix;

namespace {

// Members are built top to bottom and each leans on the one above: the crypto store takes the
// store's crypto part, the machine opens over that crypto store, and the hooks are made from the
// machine. Reordering them would use a member before it exists.
struct SyncWorld {
    std::unique_ptr<matrix::store::Store> store =
        std::move(matrix::store::Store::open(scratch("sync"), "fuzz-passphrase-fuzz-passphrase").value());
    matrix::crypto::SqliteCryptoStore crypto_store{store->crypto()};
    std::unique_ptr<matrix::crypto::OlmMachine> machine =
        std::move(matrix::crypto::OlmMachine::open("@me:fuzz", "ME", crypto_store).value());
    matrix::room::Rooms rooms;
    matrix::sync::E2eeHooks hooks = matrix::crypto::make_sync_hooks(*machine);
    std::size_t runs = 0;
};

SyncWorld& world() {
    // Built on the first input and kept for the process, so rooms, store and machine state carry
    // over from one input to the next.
    static SyncWorld w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json answer = json_of(text_of(data, size));
    // Only malformed text stops here; valid JSON of another shape, such as 7 or [], goes on to the
    // processing.
    if (answer.is_discarded()) return 0;
    SyncWorld& w = world();
    matrix::sync::ProcessContext ctx{"@me:fuzz", 1'700'000'000'000, &w.hooks};
    auto out = matrix::sync::process_sync_response(*w.store, w.rooms, answer, ctx);
    if (out && w.hooks.room_members_changed)
        for (const auto& [room, users] : out->member_changes) w.hooks.room_members_changed(room, users);
    // Nothing is sent, so each request the machine wants out is reported as failed, even when the
    // answer was refused.
    for (const auto& r : w.machine->outgoing_requests()) w.machine->mark_request_failed(r.id);
    return 0;
}
