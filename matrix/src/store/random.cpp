#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "drelt/matrix/store/key.hpp"

namespace drelt::matrix::store {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without a random source no nonce is safe; carrying on would risk reusing one.
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace drelt::matrix::store
