#pragma once
// The one open chat. The timeline side adds its live timeline and feed tasks to this record.
#include <string>

namespace drelt::core {

struct Open {
    std::string room;
};

}  // namespace drelt::core
