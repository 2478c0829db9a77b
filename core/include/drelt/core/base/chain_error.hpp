#pragma once
// A failure with one text for the user on top and what caused it kept behind, for the journal.
#include <string>

namespace drelt::core {

struct ChainError {
    std::string text;   // what the user sees
    std::string cause;  // the causes below it, already joined by ": "; empty when none

    // The whole chain for a journal line: the texts joined by ": ".
    std::string chain() const { return cause.empty() ? text : text + ": " + cause; }
    bool operator==(const ChainError&) const = default;
};

}  // namespace drelt::core
