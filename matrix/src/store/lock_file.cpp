#include "lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drelt::matrix::store::detail {

StoreResult<LockFile> LockFile::acquire(const std::filesystem::path& file) {
    // O_CLOEXEC: a child we start must not inherit, and so keep, the lock.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return store_fail(StoreErrorKind::io,
                          "cannot open the lock file " + file.string() + ": " + std::strerror(errno));
    }
    // Locks belong to the open file description, so a second open in this process is refused as well.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return store_fail(StoreErrorKind::locked, "the lock file " + file.string() + " is held");
        }
        return store_fail(StoreErrorKind::io, "cannot lock " + file.string() + ": " + std::strerror(err));
    }
    return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace drelt::matrix::store::detail
