#pragma once
// Independent jobs spread over threads: bulk decryption runs one job per Megolm session.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>

namespace drelt::matrix::crypto {

// Runs job(0) .. job(count - 1), each once, and returns when all have finished. Jobs must not throw, and
// must take no lock the caller may hold: the caller waits for them holding its own.
using Spread = std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// Every job on the calling thread, in order.
void run_in_order(std::size_t count, const std::function<void(std::size_t)>& job);

// The calling thread and up to `helpers` tasks posted to `pool` take jobs until none is left. The
// caller works too, so the jobs finish even when every thread of the pool is busy elsewhere.
Spread spread_over(boost::asio::any_io_executor pool, unsigned helpers);

}  // namespace drelt::matrix::crypto
