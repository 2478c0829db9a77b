#pragma once
// Element Call as a widget: its settings and the call page's address, whose parameters travel
// form-encoded in the fragment.
#include <optional>
#include <string>
#include <string_view>

#include "drelt/platform/result.hpp"

namespace drelt::matrix::widget {

struct ElementCallSettings {
    std::string base_url;  // the page, without a fragment
    std::string widget_id;
    // The host's address the page posts its widget messages to; unset, the page's own: the call window
    // hosts the page in its own top-level window, and the page is a widget only with a parent.
    std::optional<std::string> parent_url;
    bool per_participant_e2ee = false;
    std::string intent;
    bool skip_lobby = true;
    bool confine_to_room = true;
    bool app_prompt = false;
    bool preload = false;
    bool hide_screensharing = false;
    bool controlled_audio_devices = false;
};

struct ClientProperties {
    std::string client_id;
    std::string language;
    std::string theme;
};

// What the session gives the page.
struct SessionValues {
    std::string user_id;
    std::string room_id;
    std::string display_name;
    std::optional<std::string> device_id;  // "UNKNOWN" without one
    std::string homeserver;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+".
std::string form_encode(std::string_view value);

// Fails when the base is no absolute address or already has a fragment, or the widget id is empty.
Result<std::string, std::string> compose_call_url(const ElementCallSettings& settings, const SessionValues& session,
                                                  const ClientProperties& client);

}  // namespace drelt::matrix::widget
