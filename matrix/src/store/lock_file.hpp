#pragma once
// The lock that keeps a second process (or a second open in this one) off a store while it is open.
#include <filesystem>

#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store::detail {

class LockFile {
public:
    // flock(LOCK_EX | LOCK_NB) on the file, created when missing; `locked` when someone holds it.
    static StoreResult<LockFile> acquire(const std::filesystem::path& file);
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&&) = delete;
    LockFile(const LockFile&) = delete;
    ~LockFile();

private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace drelt::matrix::store::detail
