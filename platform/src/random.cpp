#include "drelt/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace drelt::platform {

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

}  // namespace drelt::platform
