#pragma once
// The one way into a session's end-to-end machine.
//
// Lock order: the store's lock, then the machine's. The sync service calls into the machine from inside
// its store batch, and the machine writes its state to that same store, so the store's lock has to come
// first everywhere; a caller that took the machine first and then met the store would deadlock against
// the sync task. The gate makes that order the only one there is: the machine is reachable only through
// `with`, which takes the store's lock before the machine's. Inside, the machine may lock the store
// again (the lock is recursive, and this thread holds it) and the journal; nothing else. The session's
// other locks and their order are listed in core/README.md.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/matrix/store/store.hpp"

namespace drelt::core {

class MachineGate {
public:
    MachineGate(matrix::store::Store& store, std::unique_ptr<matrix::crypto::OlmMachine> machine)
        : store_(store), machine_(std::move(machine)) {}
    MachineGate(const MachineGate&) = delete;
    MachineGate& operator=(const MachineGate&) = delete;

    // Runs f(machine) with the machine to itself and answers what f answers. What the machine writes
    // meanwhile commits together (inside the caller's batch when there is one). Never call a component
    // that takes a lock of its own from f, and never wait in it.
    template <typename F>
    auto with(F&& f) -> std::invoke_result_t<F&, matrix::crypto::OlmMachine&> {
        using R = std::invoke_result_t<F&, matrix::crypto::OlmMachine&>;
        if constexpr (std::is_void_v<R>) {
            enter([&](matrix::crypto::OlmMachine& m) { f(m); });
        } else {
            std::optional<R> out;
            enter([&](matrix::crypto::OlmMachine& m) { out.emplace(f(m)); });
            return std::move(*out);
        }
    }

private:
    void enter(const std::function<void(matrix::crypto::OlmMachine&)>& f) {
        store_.exclusive([&] {
            std::lock_guard lk(m_);
            bool ran = false;
            (void)store_.batch([&]() -> matrix::store::StoreStatus {
                ran = true;
                f(*machine_);
                return {};
            });
            // A store that cannot open a transaction now still serves each write on its own.
            if (!ran) f(*machine_);
        });
    }

    matrix::store::Store& store_;
    std::unique_ptr<matrix::crypto::OlmMachine> machine_;
    std::mutex m_;
};

}  // namespace drelt::core
