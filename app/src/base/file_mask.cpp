// The program's file mode mask and the user's own.
#include "base/file_mask.hpp"

#include <sys/stat.h>

#include <atomic>

namespace drelt::app::file_mask {

namespace {

std::atomic<mode_t>& kept() {
    static std::atomic<mode_t> mask{077};
    return mask;
}

}  // namespace

void make_private() {
    static const bool once = [] {
        kept().store(::umask(077));
        return true;
    }();
    (void)once;
}

mode_t users() {
    return kept().load();
}

mode_t user_file_mode() {
    return 0666 & ~users();
}

}  // namespace drelt::app::file_mask
