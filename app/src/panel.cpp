// The panel window at the screen edge.
#include "panel.hpp"

namespace drelt::app::panel {

std::atomic<bool>& side_flag() {
    static std::atomic<bool> right{true};
    return right;
}

}  // namespace drelt::app::panel
