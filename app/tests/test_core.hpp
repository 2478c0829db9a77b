#pragma once
// A context whose managed state holds a core, for tests that only decode and never reach a core body.
#include "commands/command.hpp"

inline drelt::app::Context test_context() {
    static char stand_in;
    drelt::app::Context c;
    c.core = std::shared_ptr<drelt::core::Core>(reinterpret_cast<drelt::core::Core*>(&stand_in),
                                                [](drelt::core::Core*) {});
    return c;
}
