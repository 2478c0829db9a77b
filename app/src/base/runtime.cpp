/*
 * Runs one io_context on several worker threads beside a separate blocking pool, with a work guard
 * that keeps idle workers from returning.
 */
#include "base/runtime.hpp"

namespace drelt::app {

Runtime::Runtime(unsigned workers, unsigned blocking) : guard_(io_.get_executor()), blocking_(blocking) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Joined without a stop, so blocking work already posted runs to its end first.
    blocking_.join();
}

}  // namespace drelt::app
