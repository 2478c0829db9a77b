// The wire form of one command between the page's bridge and the dispatcher.
#include "commands/ipc_message.hpp"

#include <cctype>

namespace drelt::app {
namespace {

// Turns a page message into an invocation and wraps the answer for the way back. Header names are
// lower-cased on the way in, so later lookups do not depend on how the page spelled them.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The json is spliced in without parsing or escaping, so a text must come already quoted: true and
// "a" with its quotes give {"ok":"a"}.
std::string answer_envelope(bool ok, std::string_view json) {
    std::string s = ok ? "{\"ok\":" : "{\"err\":";
    s.append(json);
    s.push_back('}');
    return s;
}

bool invocation_from_message(std::string_view message_json, Invocation& inv) {
    // With exceptions off, malformed text comes back as a discarded value, which the next check
    // turns into false.
    auto m = nlohmann::json::parse(message_json, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return false;
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return false;
    inv.name = cmd->get<std::string>();
    if (auto args = m.find("args"); args != m.end()) inv.args = std::move(*args);
    if (auto headers = m.find("headers"); headers != m.end() && headers->is_object())
        for (auto& [k, v] : headers->items())
            if (v.is_string()) inv.headers[lower(k)] = v.get<std::string>();
    return true;
}

}  // namespace drelt::app
