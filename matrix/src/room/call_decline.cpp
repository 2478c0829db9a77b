/*
 * Builds the content of a call decline and reads one back. call_decline_content writes an
 * m.reference relation to the notification's event id, and declined_notification returns that id
 * from an event of the decline type. Neither sends anything or keeps state.
 */
#include "drelt/matrix/room/call_decline.hpp"

namespace drelt::matrix::room {

using nlohmann::json;

bool is_call_notification_type(std::string_view type) {
    return type == "org.matrix.msc4075.rtc.notification" || type == "m.rtc.notification" ||
           type == "org.matrix.msc4075.call.notify" || type == "m.call.notify";
}

// The checks go from shape to type to id to sender, and the first to fail supplies the error text.
Result<json, std::string> call_decline_content(const json& notification, std::string_view own_user) {
    if (!notification.is_object()) return fail(std::string("не событие"));
    const auto type = notification.find("type");
    if (type == notification.end() || !type->is_string() || !is_call_notification_type(type->get<std::string>()))
        return fail(std::string("не уведомление о звонке"));
    const auto id = notification.find("event_id");
    if (id == notification.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return fail(std::string("у уведомления нет id"));
    const auto sender = notification.find("sender");
    if (sender != notification.end() && sender->is_string() && sender->get<std::string>() == own_user)
        return fail(std::string("своё уведомление не отклоняют"));
    return json{{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", *id}}}};
}

std::optional<std::string> declined_notification(const json& event) {
    // value() with a json default hands back the field whatever its type, so a type that is
    // missing or not a string compares unequal instead of throwing. rel_type below is read the
    // same way.
    if (!event.is_object() || event.value("type", json()) != call_decline_type) return std::nullopt;
    const auto content = event.find("content");
    if (content == event.end() || !content->is_object()) return std::nullopt;
    const auto rel = content->find("m.relates_to");
    if (rel == content->end() || !rel->is_object() || rel->value("rel_type", json()) != "m.reference") return std::nullopt;
    const auto id = rel->find("event_id");
    if (id == rel->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace drelt::matrix::room
