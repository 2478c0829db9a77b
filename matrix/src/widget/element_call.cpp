/*
 * Builds the call page's address from the settings, the session and the client's properties. The
 * parameters are form-encoded and placed in the fragment after "#?", which browsers do not send to
 * the page's server.
 */
#include "drelt/matrix/widget/element_call.hpp"

#include <vector>

namespace drelt::matrix::widget {

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes: "é" gives "%C3%A9".
std::string form_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high half of the byte comes first: '/' is 0x2F, so it becomes "%2F". The index
            // stays within 0 to 15 because c is unsigned.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

Result<std::string, std::string> compose_call_url(const ElementCallSettings& s, const SessionValues& session,
                                                  const ClientProperties& client) {
    if (s.widget_id.empty()) return fail(std::string("виджет звонка без id"));
    const auto scheme = s.base_url.find("://");
    // An address that begins with "://" has no scheme, and one that already has a '#' would end up
    // with two fragments once "#?" is appended.
    if (scheme == std::string::npos || scheme == 0 || s.base_url.find('#') != std::string::npos)
        return fail(std::string("неверный адрес страницы звонка: ") + s.base_url);
    std::vector<std::pair<std::string, std::string>> params = {
        {"userId", session.user_id},
        {"roomId", session.room_id},
        {"widgetId", s.widget_id},
        {"parentUrl", s.parent_url.value_or(s.base_url)},
        {"displayName", session.display_name},
        {"deviceId", session.device_id.value_or("UNKNOWN")},
        {"baseUrl", session.homeserver},
        {"lang", client.language},
        {"theme", client.theme},
        {"clientId", client.client_id},
    };
    auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    // This one and the intent are left out when unset, while the flags below are written as "true"
    // or "false" either way.
    if (s.per_participant_e2ee) params.emplace_back("perParticipantE2EE", "true");
    if (!s.intent.empty()) params.emplace_back("intent", s.intent);
    params.emplace_back("skipLobby", flag(s.skip_lobby));
    params.emplace_back("confineToRoom", flag(s.confine_to_room));
    params.emplace_back("appPrompt", flag(s.app_prompt));
    params.emplace_back("preload", flag(s.preload));
    params.emplace_back("hideScreensharing", flag(s.hide_screensharing));
    params.emplace_back("controlledAudioDevices", flag(s.controlled_audio_devices));
    std::string out = s.base_url + "#?";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) out += '&';
        // Only values are encoded; the names are the literals above, made of letters and digits
        // that need no escape.
        out += params[i].first + "=" + form_encode(params[i].second);
    }
    return out;
}

}  // namespace drelt::matrix::widget
