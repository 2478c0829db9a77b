#pragma once
// Widget API capabilities: what a widget may read and send in its room, and its flags, parsed from and
// written back to the capability strings of the published widget API.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace drelt::matrix::widget {

enum class FilterKind { message, state, to_device };

struct Filter {
    FilterKind kind = FilterKind::message;
    std::string type;
    // A state filter's one state key, or an m.room.message filter's msgtype; none for any.
    std::optional<std::string> key;
    bool operator==(const Filter&) const = default;
};

struct Capabilities {
    std::vector<Filter> read, send;
    bool requires_client = false;
    bool update_delayed_events = false;
    bool send_delayed_events = false;
    bool download_file = false;
    bool rtc_transports = false;
    bool turn_servers = false;
    std::vector<std::string> other;  // every further capability, as asked
    bool operator==(const Capabilities&) const = default;
};

inline constexpr std::string_view cap_requires_client = "io.element.requires_client";
inline constexpr std::string_view cap_update_delayed = "org.matrix.msc4157.update_delayed_event";
inline constexpr std::string_view cap_send_delayed = "org.matrix.msc4157.send.delayed_event";
inline constexpr std::string_view cap_download_file = "org.matrix.msc4039.download_file";
inline constexpr std::string_view cap_rtc_transports = "org.matrix.msc4515.rtc_transports";
inline constexpr std::string_view cap_turn_servers = "town.robin.msc3846.turn_servers";

Capabilities parse_capabilities(const nlohmann::json& strings);
// In the order read, send, flags, other; each string once.
std::vector<std::string> capability_strings(const Capabilities& caps);
// Everything of both.
Capabilities merged(Capabilities a, const Capabilities& b);

bool may_read_state(const Capabilities& c, std::string_view type, std::string_view key);
bool may_read_message(const Capabilities& c, std::string_view type, std::string_view msgtype);
bool may_send_state(const Capabilities& c, std::string_view type, std::string_view key);
bool may_send_message(const Capabilities& c, std::string_view type, std::string_view msgtype);
bool may_read_to_device(const Capabilities& c, std::string_view type);
bool may_send_to_device(const Capabilities& c, std::string_view type);
// Whether an event (state or not) of the room may reach the widget.
bool may_read_event(const Capabilities& c, const nlohmann::json& event);

}  // namespace drelt::matrix::widget
