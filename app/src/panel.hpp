#pragma once
// The panel window's process-wide state that other parts of the shell read.
#include <atomic>

namespace drelt::app::panel {

// Set: the panel stands at the right edge; clear: the left. Right until the saved side says otherwise.
std::atomic<bool>& side_flag();

}  // namespace drelt::app::panel
