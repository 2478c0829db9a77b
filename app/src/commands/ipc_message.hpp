#pragma once
// The wire form of one command between the page's bridge and the dispatcher.
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace drelt::app {

// What the page's call resolves to: {"ok": value} or {"err": text}.
std::string answer_envelope(bool ok, std::string_view json);

// Reads a script message ({cmd, args, headers} as JSON text) into an invocation; false when it is not one.
// Header names are lower-cased; headers that are not texts are dropped.
bool invocation_from_message(std::string_view message_json, Invocation& inv);

}  // namespace drelt::app
