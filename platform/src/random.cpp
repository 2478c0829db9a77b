#include "drelt/platform/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace drelt::platform {

namespace {

// splitmix64's finaliser: a bijection on 64 bits, so distinct counters give distinct words.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::vector<std::uint8_t> counter_bytes(std::size_t count) {
    static std::atomic<std::uint64_t> next{
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(getpid()) << 48)};
    // Each id takes one counter value; the first eight bytes are its mixed word, and longer ids go
    // on with words derived from it, so the id stays unique however long it is.
    const std::uint64_t first = mix(next.fetch_add(1, std::memory_order_relaxed));
    std::vector<std::uint8_t> out(count);
    std::uint64_t word = first;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 8 == 0) word = mix(first + i);
        out[i] = static_cast<std::uint8_t>(word >> (56 - 8 * (i % 8)));
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = getrandom(out.data() + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::string random_hex(std::size_t count, RandomSource source) {
    auto bytes = source(count);
    const std::vector<std::uint8_t> raw =
        bytes && bytes->size() == count ? std::move(*bytes) : counter_bytes(count);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::uint8_t b : raw) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace drelt::platform
