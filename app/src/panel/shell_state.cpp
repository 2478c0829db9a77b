// The small synchronous commands of the shell and the platform stubs.
#include "panel/shell_state.hpp"

#include "panel/panel.hpp"

namespace drelt::app::shell_state {

std::atomic<bool>& hold_flag() {
    // Built on first use and shared by every caller, so the writer below and any reader see the
    // same flag.
    static std::atomic<bool> flag{false};
    return flag;
}

Answer app_version(Call&) {
    return reply(nlohmann::json(DRELT_VERSION));
}

Answer side(Call&) {
    // Relaxed order is enough: the flag is read alone and guards no other data.
    return reply(nlohmann::json(panel::side_flag().load(std::memory_order_relaxed) ? "right" : "left"));
}

Answer hold(Call& call) {
    hold_flag().store(call.arg<bool>("on"), std::memory_order_relaxed);
    return null_reply();
}

Answer not_here(Call&) {
    return fail(std::string(stub_text));
}
Answer recording_stop(Call&) {
    return fail(std::string(stub_text));
}
Answer apps_launch(Call&) {
    return fail(std::string(stub_text));
}
// An empty array is a success with nothing in it; `apps_all` and `apps_chosen` both land here.
Answer apps_list(Call&) {
    return reply(nlohmann::json::array());
}
Answer hotkey_set(Call&) {
    return null_reply();
}

}  // namespace drelt::app::shell_state
