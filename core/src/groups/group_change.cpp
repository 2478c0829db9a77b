// Name, topic and photo of a group, its page photo at the helper service, admins, removals and rights.
#include "drelt/core/groups/group_change.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_service.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "base/text.hpp"

namespace drelt::core::group {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Right 2 in with_right sets these together, so name, photo and topic share one level after it is
// changed.
constexpr const char* edit_types[] = {"m.room.name", "m.room.avatar", "m.room.topic"};
// The level of this type is what right 3 changes: who may start a call.
constexpr const char* ring_type = "org.matrix.msc4075.rtc.notification";
// Kept apart from the ring type so that joining a call can stay open while starting one is limited
// to admins.
constexpr const char* call_member_type = "org.matrix.msc3401.call.member";
constexpr const char* levels_not_object = "права группы не в виде объекта";

asio::awaitable<Status> send_state(const Connected& c, std::string room, std::string type, json content,
                                   std::string action) {
    matrix::api::SendState send{std::move(room), std::move(type), "", std::move(content)};
    auto sent = co_await c.mx().send(std::move(send));
    if (!sent) co_return fail(error_text(action, sent.error()));
    co_return Status{};
}

// The client, the room and its power levels for a read-modify-write.
struct LevelsAt {
    // The levels stay as they were read; the change is made on a copy, and write_power_levels
    // receives both.
    Connected c;
    matrix::room::RoomInfo room;
    PowerLevels levels;
};
asio::awaitable<Result<LevelsAt, std::string>> levels_at(Core& core, const std::string& room) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto levels = co_await read_power_levels(*c, *info);
    if (!levels) co_return fail(std::move(levels.error()));
    co_return LevelsAt{std::move(*c), std::move(*info), std::move(*levels)};
}

// Writes the changed content back; the change's own error when it could not be made.
asio::awaitable<Status> write_changed(const LevelsAt& at, Result<json, std::string> changed) {
    // The detailed error goes to the journal, and the caller gets the general levels_unread text.
    // Nothing is sent in this case.
    if (!changed) {
        journal::write(true, "права группы не сохранились: " + changed.error());
        co_return fail(std::string(levels_unread));
    }
    co_return co_await write_power_levels(at.c, at.room.room_id, at.levels, std::move(*changed));
}

}  // namespace

// Trimming comes first, so leading spaces do not use up the limit: "  Chess club" cut to 5 gives
// "Chess".
std::string cut_text(std::string_view typed, std::size_t chars) {
    return chat::text::first_chars(chat::text::trim(typed), chars);
}

// An empty topic gives {"topic": ""}, which clears the description. Otherwise the text is written
// twice, as the plain "topic" and in the "m.topic" block for clients that read the newer form, and
// the two must stay equal.
json topic_content(const std::string& topic) {
    json content = {{"topic", topic}};
    if (!topic.empty())
        content["m.topic"] = {{"m.text", json::array({{{"body", topic}, {"mimetype", "text/plain"}}})}};
    return content;
}

// Works on its own copy of the content and sends nothing. Removing an admin depends on
// users_default: at 0 the entry is erased and the user falls back to 0, but at 10 erasing would
// leave them with 10, so an explicit 0 is written.
Result<json, std::string> with_admin(json content, const std::string& user, bool admin) {
    if (!content.is_object()) return fail(std::string(levels_not_object));
    const std::int64_t users_default = json_int_or(content, "users_default", 0);
    // Indexing a missing key creates a null, which the next check turns into an object; a value of
    // a wrong type is replaced the same way.
    json& users = content["users"];
    if (!users.is_object()) users = json::object();
    if (admin)
        users[user] = admin_level;
    else if (users_default != 0)
        users[user] = 0;
    else
        users.erase(user);
    return content;
}

// The right is 0 for writing messages, 1 for inviting, 2 for editing name, photo and topic, 3 for
// starting calls. Opening it to all sets level 0, closing it sets admin_level. The other levels in
// the content are kept, apart from the call member entry under right 3.
Result<json, std::string> with_right(json content, std::uint8_t which, bool all) {
    if (which > 3) return fail(std::string(unknown_right));
    if (!content.is_object()) return fail(std::string(levels_not_object));
    const std::int64_t level = all ? 0 : admin_level;
    const std::int64_t users_default = json_int_or(content, "users_default", 0);
    json& events = content["events"];
    if (!events.is_object()) events = json::object();
    switch (which) {
        case 0:
            // This default covers message types without an entry of their own in "events", so
            // types listed there keep their level.
            content["events_default"] = level;
            break;
        case 1:
            content["invite"] = level;
            break;
        case 2:
            // These are state events, and without their own entries they would fall under
            // state_default, so each type gets an explicit level.
            for (const char* type : edit_types) events[type] = level;
            break;
        default:
            // The call member entry is then lowered to users_default if it is missing or higher:
            // with users_default 0, an entry of 50 becomes 0 and an entry of 0 stays. Missing
            // counts as too high because state_default would apply to it.
            events[ring_type] = level;
            // Joining a call stays open to members whichever way starting one goes.
            if (auto member = json_int(events, call_member_type); !member || *member > users_default)
                events[call_member_type] = users_default;
            break;
    }
    return content;
}

asio::awaitable<Status> group_name(Core& core, std::string room, std::string name) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    const std::string text = cut_text(name, name_chars);
    // The check follows the trimming, so a name made of spaces is refused. group_topic has no such
    // check, because an empty topic is a valid way to remove the description.
    if (text.empty()) co_return fail(std::string(no_name));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    json content = {{"name", text}};
    Status set = co_await send_state(*c, info->room_id, "m.room.name", std::move(content), "название группы");
    if (!set) co_return set;
    journal::write(false, "название группы сменено");
    co_return Status{};
}

asio::awaitable<Status> group_topic(Core& core, std::string room, std::string topic) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    const std::string text = cut_text(topic, topic_chars);
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    Status set =
        co_await send_state(*c, info->room_id, "m.room.topic", topic_content(text), "описание группы");
    if (!set) co_return set;
    journal::write(false, std::string("описание группы ") + (text.empty() ? "убрано" : "сменено"));
    co_return Status{};
}

// The returned bool does not mean success, which is the result itself; it tells whether the main
// alias gives the group a link. An absent photo asks for removal.
asio::awaitable<Result<bool, std::string>> set_group_photo(Core& core, std::string room,
                                                           std::optional<RoomPhoto> photo) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    if (photo) {
        // Taken before the bytes are moved into the upload, after which the size could no longer
        // be relied on.
        const auto size = photo->jpeg.size();
        auto uploaded = co_await c->mx().upload(std::move(photo->jpeg), "image/jpeg");
        if (!uploaded) co_return fail(error_text("фото группы не встало", uploaded.error()));
        // The size the picture really has: a small one is never enlarged to the full side.
        json content = {
            {"url", *uploaded},
            {"info", {{"h", photo->side}, {"w", photo->side}, {"size", size}, {"mimetype", "image/jpeg"}}}};
        Status set = co_await send_state(*c, info->room_id, "m.room.avatar", std::move(content),
                                         "фото группы не встало");
        if (!set) co_return fail(std::move(set.error()));
    } else {
        // An empty object takes the photo away, since a state event can be overwritten but not
        // deleted.
        Status set = co_await send_state(*c, info->room_id, "m.room.avatar", json::object(),
                                         "фото группы не убралось");
        if (!set) co_return fail(std::move(set.error()));
    }
    journal::write(false, std::string("фото группы ") + (photo ? "сменено" : "убрано"));
    // The photo event has already been sent here, so an error from this point on does not undo it.
    auto server = my_server_name(*c);
    if (!server) co_return fail(std::move(server.error()));
    std::optional<std::string> alias;
    if (!info->canonical_alias.empty()) alias = info->canonical_alias;
    co_return group_link_of(alias, *server).has_value();
}

// An empty optional means the group has no photo, which callers can tell apart from a failed
// download.
asio::awaitable<Result<std::optional<std::string>, std::string>> room_photo_bytes(Core& core,
                                                                                  std::string room) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    if (info->avatar_url.empty()) co_return std::optional<std::string>{};
    // Matrix keeps media under mxc addresses; anything else in the field ends as an error before a
    // download is tried.
    auto uri = matrix::MxcUri::parse(info->avatar_url);
    if (!uri) co_return fail(error_text("фото группы не пришло", uri.error()));
    auto got = co_await c->mx().download(std::move(*uri));
    if (!got) co_return fail(error_text("фото группы не пришло", got.error()));
    co_return std::optional<std::string>(std::move(got->bytes));
}

// A face is uploaded with PUT, and no face means DELETE for the same room. The outcome goes to the
// journal alone, so trouble at the helper service does not reach the caller.
asio::awaitable<void> publish_group_face(Core& core, std::optional<std::string> face, std::string room) {
    const bool put = face.has_value();
    QueryPairs query = {{"room", std::move(room)}};
    auto done = co_await service_request(core, put ? "PUT" : "DELETE", "/group/face", std::move(query),
                                         std::nullopt, std::move(face));
    if (done)
        journal::write(false, "фото группы для страницы ссылки обновлено");
    else
        journal::write(true, "фото группы для страницы: " + done.error());
}

asio::awaitable<Status> group_admin(Core& core, std::string room, std::string user, bool admin) {
    auto at = co_await levels_at(core, room);
    if (!at) co_return fail(std::move(at.error()));
    // with_admin takes the content by value, so at->levels still holds what was read when
    // write_changed passes it on.
    Status written = co_await write_changed(*at, with_admin(at->levels.content, user, admin));
    if (!written) co_return written;
    journal::write(false, std::string("админ группы ") + (admin ? "назначен" : "снят"));
    co_return Status{};
}

// The user must be given as a full ID, since no server name is added as group_invite does. A kick
// is not a ban: where the join rule allows it, the person can come back.
asio::awaitable<Status> group_kick(Core& core, std::string room, std::string user) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto id = parse_user_id(user);
    if (!id) co_return fail(std::move(id.error()));
    matrix::api::Kick kick{info->room_id, id->str(), std::nullopt};
    auto sent = co_await c->mx().send(std::move(kick));
    if (!sent) co_return fail(error_text("исключение из группы", sent.error()));
    journal::write(false, "исключён из группы");
    co_return Status{};
}

asio::awaitable<Status> group_right(Core& core, std::string room, std::uint8_t which, bool all) {
    auto c = co_await connect(core);
    if (!c) co_return fail(std::move(c.error()));
    auto info = room_by_id(*c, room);
    if (!info) co_return fail(std::move(info.error()));
    auto levels = co_await read_power_levels(*c, *info);
    if (!levels) co_return fail(std::move(levels.error()));
    auto changed = with_right(levels->content, which, all);
    // An unknown right is answered here with its own text, because write_changed would replace it
    // with levels_unread. Other errors go on to write_changed to be journalled.
    if (!changed && changed.error() == unknown_right) co_return fail(std::move(changed.error()));
    // Built after with_right has worked on its copy, because the levels are moved from here.
    LevelsAt at{std::move(*c), std::move(*info), std::move(*levels)};
    Status written = co_await write_changed(at, std::move(changed));
    if (!written) co_return written;
    journal::write(false, "право участников " + std::to_string(which) + ": " + (all ? "все" : "админы"));
    co_return Status{};
}

}  // namespace drelt::core::group
