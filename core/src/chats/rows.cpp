// The chat list's texts (previews, alert texts, mentions, sender names) and its rows, built from the room
// model's facts in one pass with no input or output of its own.
#include "drelt/core/chats/rows.hpp"

#include <algorithm>
#include <set>

#include "drelt/core/chats/spoiler.hpp"
#include "drelt/matrix/ids.hpp"
#include "base/text.hpp"

namespace drelt::core::lib {

using nlohmann::json;
namespace room = matrix::room;

namespace {

// Missing, not a string and empty all give an empty text; opt_text is for callers that must tell
// an absent key from an empty one.
std::string text_of(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The limit is in characters, not bytes, so a letter is never cut in half. A longer text comes out
// as 1500 characters and the ellipsis.
std::string cap_alert(std::string text) {
    if (char_count(text) <= 1500) return text;
    return first_chars(text, 1500) + "…";
}

// The search goes on after the inserted text, so a replacement is not replaced again: "&amp;amp;"
// becomes "&amp;", not "&".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The leading @ is optional and a text without a colon is returned whole, so "@user:host" and
// "user" both give "user".
std::string localpart(std::string_view user_id) {
    std::string_view rest = user_id.starts_with('@') ? user_id.substr(1) : user_id;
    return std::string(rest.substr(0, rest.find(':')));
}

// Cuts at the first colon, so a port stays with the server: "@user:host:8448" gives "host:8448".
std::string server_part(std::string_view user_id) {
    const auto colon = user_id.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(user_id.substr(colon + 1));
}

}  // namespace

// Steps by whole characters as next_char measures them, so a Cyrillic letter of two bytes counts
// once.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += chat::text::next_char(text, i).second) ++n;
    return n;
}

std::string first_chars(std::string_view text, std::size_t count) {
    return chat::text::first_chars(text, count);
}

std::string trim_unicode(std::string_view text) {
    return chat::text::trim(text);
}

// The order of the tests matters. State events leave first, and a redacted event is recognised
// before an encrypted one, so a deleted message is not shown as one that could not be decrypted.
ItemContent item_content_of(const room::LatestEvent& e) {
    if (e.kind == room::LatestEvent::Kind::invite) return {};
    if (e.state_key) return {};
    if (e.redacted) return {ItemKind::redacted, json::object()};
    if (e.encrypted || e.type == "m.room.encrypted") return {ItemKind::undecryptable, json::object()};
    if (e.type == "m.room.message") return {ItemKind::message, e.content};
    if (e.type == "m.sticker") return {ItemKind::sticker, e.content};
    if (e.type == "m.poll.start" || e.type == "org.matrix.msc3381.poll.start") return {ItemKind::poll, e.content};
    // Call events must be caught before the last line, which would turn them into other_message.
    if (e.type.starts_with("m.call.") || e.type == "org.matrix.msc4075.rtc.notification" ||
        e.type == "org.matrix.msc4075.call.notify" || e.type == "m.rtc.notification")
        return {};
    // Unknown types keep their content but get neither a summary nor an alert label.
    return {ItemKind::other_message, e.content};
}

// The formatted body is passed on only when the content names a format; if the body itself is
// missing, it goes along as an empty text.
std::string spoiler_text(const std::string& body, const json& content) {
    std::optional<chat::FormattedBody> formatted;
    if (auto format = opt_text(content, "format"))
        formatted = chat::FormattedBody{*format, text_of(content, "formatted_body")};
    return chat::html_to_text(body, formatted);
}

bool is_video_note(const json& content) {
    // The filename decides when there is one; otherwise the body stands for it.
    const auto name = opt_text(content, "filename").value_or(text_of(content, "body"));
    if (name != "кружок.mp4") return false;
    std::int64_t duration = 0;
    if (content.contains("info") && content["info"].is_object()) {
        const auto& d = content["info"].value("duration", json());
        if (d.is_number()) duration = d.get<std::int64_t>();
    }
    // A missing or non-numeric duration stays 0 and passes. Matrix gives it in milliseconds, so 65
    // seconds still counts and 65001 does not.
    return duration <= 65000;
}

// The short text for the chat list. An empty result means there is nothing to show, and build_row
// then gives the row no tick.
std::string content_summary(const ItemContent& item) {
    switch (item.kind) {
        case ItemKind::not_message:
        case ItemKind::other_message: return "";
        case ItemKind::sticker: return "Стикер";
        case ItemKind::poll: return "Опрос";
        case ItemKind::redacted: return "Сообщение удалено";
        case ItemKind::undecryptable: return "Не расшифровано";
        case ItemKind::message: break;
    }
    const std::string type = text_of(item.content, "msgtype");
    if (type == "m.audio") return "Голосовое";
    if (type == "m.file") return "Файл";
    if (type == "m.image" || type == "dm.diviridu.gallery") return "Фото";
    if (type == "m.video") return is_video_note(item.content) ? "Видеосообщение" : "Видео";
    const std::string body = text_of(item.content, "body");
    // Takes the first line that is not blank: "\n  \nHello\nmore" gives "Hello". The <= lets an
    // empty body through one turn, after which start is past the end and the loop stops.
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = trim_unicode(std::string_view(body).substr(start, end - start));
        if (!line.empty()) return first_chars(line, 120);
        start = end + 1;
    }
    return "";
}

// Without a filename the body is itself the file's name, so there is no caption. The same holds
// when the two are equal: "a.jpg" with body "a.jpg" has none, with body "At sea" it has "At sea".
std::optional<std::string> media_caption(const json& content) {
    auto filename = opt_text(content, "filename");
    if (!filename) return std::nullopt;
    const std::string body = text_of(content, "body");
    if (body == *filename) return std::nullopt;
    return spoiler_text(body, content);
}

// The longer text for alerts. Nothing returned means no alert, since alert_payload needs
// alert_text; that is how deleted messages and unknown types stay quiet.
std::optional<std::string> preview_label(const ItemContent& item) {
    std::optional<std::string> text;
    switch (item.kind) {
        case ItemKind::not_message:
        case ItemKind::redacted:
        case ItemKind::other_message: return std::nullopt;
        case ItemKind::sticker: text = "Стикер"; break;
        case ItemKind::poll: text = "Опрос"; break;
        case ItemKind::undecryptable: text = "Новое сообщение"; break;
        case ItemKind::message: {
            const json& c = item.content;
            const std::string type = text_of(c, "msgtype");
            const std::string body = text_of(c, "body");
            if (type == "m.audio") {
                // A voice message always gets the fixed label; another audio file shows its
                // caption if it has one.
                text = c.contains("org.matrix.msc3245.voice") ? std::optional<std::string>("Голосовое сообщение")
                                                              : media_caption(c).value_or("Аудио");
            } else if (type == "m.file") {
                // The caption comes first, then the filename, then the body that stands for it in
                // a message without one.
                text = media_caption(c).value_or("Файл: " + opt_text(c, "filename").value_or(body));
            } else if (type == "m.image") {
                text = media_caption(c).value_or("Фото");
            } else if (type == "m.video") {
                text = opt_text(c, "filename").value_or(body) == "кружок.mp4"
                           ? std::string("Видеосообщение")
                           : media_caption(c).value_or("Видео");
            } else if (type == "m.location") {
                text = "Место на карте";
            } else if (type == "m.text" || type == "m.emote" || type == "m.notice") {
                text = spoiler_text(body, c);
            } else if (type == "dm.diviridu.gallery") {
                const std::string trimmed = trim_unicode(body);
                text = trimmed.empty() ? std::string("Альбом") : trimmed;
            } else {
                text = "Сообщение";
            }
        }
    }
    // Every case that does not return has set text by now, so it can be read without a check.
    return cap_alert(std::move(*text));
}

bool mentions_me(const ItemContent& item, std::string_view own) {
    if (item.kind != ItemKind::message) return false;
    const json& c = item.content;
    // When m.mentions is present it decides alone, even if it is malformed or empty; links in the
    // text are then not looked at.
    if (c.is_object() && c.contains("m.mentions")) {
        const json& m = c["m.mentions"];
        if (!m.is_object() || !m.contains("user_ids") || !m["user_ids"].is_array()) return false;
        for (const auto& u : m["user_ids"])
            if (u.is_string() && u.get<std::string>() == own) return true;
        return false;
    }
    // Without m.mentions a mention is a matrix.to link to the own id in the HTML body. Other
    // message types and plain text are not searched.
    static const std::set<std::string> considered{"m.audio", "m.emote", "m.file", "m.image",
                                                   "m.notice", "m.text", "m.video"};
    if (!considered.contains(text_of(c, "msgtype"))) return false;
    if (text_of(c, "format") != "org.matrix.custom.html") return false;
    const std::string html = text_of(c, "formatted_body");
    static constexpr std::string_view marker = "href=\"";
    static constexpr std::string_view prefix = "https://matrix.to/#/";
    for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at)) {
        // Moving past the marker first is what lets each continue below go on to the next link and
        // not find the same one again.
        at += marker.size();
        // If the closing quote is missing, the rest of the text is taken as the target.
        const std::size_t quote = html.find('"', at);
        std::string target = html.substr(at, quote == std::string::npos ? std::string::npos : quote - at);
        // The address stands in an HTML attribute, where & is written as &amp;.
        replace_all(target, "&amp;", "&");
        if (!target.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(target).substr(prefix.size());
        // The @ of a user id may stand as it is or as %40. Links to rooms begin with another sign
        // and are passed over.
        if (rest.starts_with("@")) rest.remove_prefix(1);
        else if (rest.starts_with("%40")) rest.remove_prefix(3);
        else continue;
        // A further /, ? or # means the link holds more than a bare user id.
        if (rest.empty() || rest.find_first_of("#/?") != std::string_view::npos) continue;
        std::string decoded;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // Two hex digits must follow the percent sign within the text: "%3A" is 3 * 16 + 10 =
            // 58, a colon. Anything else, such as a final "%", is copied as it stands.
            if (rest[i] == '%' && i + 2 < rest.size() &&
                hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
                decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
                i += 2;
            } else {
                decoded += rest[i];
            }
        }
        // Decoding can produce any bytes, so a result that valid_utf8 would alter is not taken as
        // an id.
        if (chat::text::valid_utf8(decoded) != decoded) continue;
        const std::string candidate = "@" + decoded;
        const auto colon = candidate.find(':');
        // The colon must come after at least one character of the name: in "@:host" it stands at 1
        // and the link is refused.
        if (colon == std::string::npos || colon < 2) continue;
        if (candidate == own) return true;
    }
    return false;
}

// An empty display name counts as none, so a row or a pin does not end up with an empty name
// because of it.
std::string name_or_localpart(const std::optional<std::string>& display_name, std::string_view user_id) {
    if (display_name && !display_name->empty()) return *display_name;
    return localpart(user_id);
}

// --- rows --------------------------------------------------------------------------------------------

bool is_own_room(const room::RoomInfo& r, std::string_view own) {
    // Own means created by the user with nobody else joined or invited. A pending invitation is
    // already enough to end it, and an unknown own id never matches.
    return !own.empty() && r.creation.is_creator(own) && r.joined_count <= 1 && r.invited_count == 0;
}

// Returns the first match in the order of the list. The topic alone is not enough: a room of the
// same kind made by someone else, or shared with others, is passed over.
std::optional<std::string> find_room_by_topic(const std::vector<room::RoomInfo>& rooms, std::string_view kind,
                                              std::string_view own) {
    for (const auto& r : rooms) {
        if (r.topic.empty() || !types::kind_is(r.topic, kind)) continue;
        if (is_own_room(r, own)) return r.room_id;
    }
    return std::nullopt;
}

// The topic tag is required in every case. After that, the remembered id is accepted even if
// is_own_room would refuse the room.
bool is_saved_room(const room::RoomInfo& r, std::string_view own, const std::optional<std::string>& saved_room) {
    std::optional<std::string> topic;
    if (!r.topic.empty()) topic = r.topic;
    if (!types::kind_is(topic, saved_tag)) return false;
    if (saved_room && *saved_room == r.room_id) return true;
    return is_own_room(r, own);
}

// Gives 1 for sent and 2 for read by someone else. Own receipts do not count, nor do those inside
// a thread other than "main".
std::uint8_t own_tick(const room::LatestEvent& event, const room::Receipts& receipts, std::string_view own,
                      const std::function<std::optional<std::int64_t>(const std::string&)>& event_order) {
    if (event.event_id.empty()) return 1;
    // event_order may be unset. own_at is then empty too, which also keeps the call in the loop
    // from reaching an empty function; only a receipt on this very event gives 2.
    const auto own_at = event_order ? event_order(event.event_id) : std::nullopt;
    for (const auto& r : receipts.all()) {
        if (r.user_id == own) continue;
        if (r.type != "m.read" && r.type != "m.read.private") continue;
        if (r.thread != room::unthreaded && r.thread != "main") continue;
        if (r.event_id == event.event_id) return 2;
        // A receipt that moved on to a later event has read this one too.
        if (own_at) {
            auto at = event_order(r.event_id);
            // With this event at 10, a receipt on an event at 12 gives 2; one at 8, or on an event
            // of unknown order, does not.
            if (at && *at > *own_at) return 2;
        }
    }
    return 1;
}

std::optional<std::string> room_avatar_url(const room::RoomInfo& r) {
    if (r.avatar_url.empty()) return std::nullopt;
    return r.avatar_url;
}

RoomRow build_row(const room::RoomInfo& r, const RowsInput& in) {
    RoomRow row;
    row.id = r.room_id;
    const std::string own_server = server_part(in.own_user_id);
    if (!own_server.empty()) {
        // The alias begins with a # that localpart does not strip. The empty case is taken apart
        // because substr(1) on an empty string throws.
        const bool alias_admin = localpart(r.canonical_alias.empty() ? "" : r.canonical_alias.substr(1)) ==
                                     "admins" &&
                                 server_part(r.canonical_alias) == own_server;
        bool creator_admin = false;
        for (const auto& c : r.creation.creators)
            if (localpart(c) == "conduit" && server_part(c) == own_server) creator_admin = true;
        // An administration room is known by the alias "admins" or a creator "conduit", both on
        // the user's own server. alert_payload keeps such rows silent.
        row.admin = alias_admin || creator_admin;
    }

    bool own_for_tick = false;
    // A message on its way stands for the room until sync brings it back; a sent one no longer once the
    // room has it, or something newer. A queued or failed one gives way to a newer event too, so the
    // messages that came after it show, tick and raise their alerts.
    std::optional<LocalLatest> echo = in.local_echo ? in.local_echo(r.room_id) : std::nullopt;
    // For a sent echo at 100, a latest event at 100 is enough to drop it, while an unsent one
    // gives way only to an event at 101 or later. An invite as the latest does not overtake it.
    const bool back =
        echo && echo->sent &&
        ((r.latest && (r.latest->event_id == echo->event.event_id || r.latest->ts >= echo->event.ts)) ||
         (in.event_order && in.event_order(r.room_id, echo->event.event_id)));
    const bool overtaken =
        echo && r.latest && r.latest->kind == room::LatestEvent::Kind::event && r.latest->ts > echo->event.ts;
    if (back || overtaken) echo.reset();
    // Must follow the reset above. The pointer aims into echo or into r, and both live until the
    // row is finished.
    const room::LatestEvent* latest = echo ? &echo->event : r.latest ? &*r.latest : nullptr;
    // An echo leaves sender_name, alert_text and mentions_me unset and marks the row as own, so it
    // raises no alert.
    if (echo) {
        const ItemContent item = item_content_of(echo->event);
        if (item.kind != ItemKind::redacted) {
            row.last = content_summary(item);
            row.ts = echo->event.ts > 0 ? static_cast<std::uint64_t>(echo->event.ts) : 0;
            row.own_last = true;
            // A message still queued or failed gets no tick.
            own_for_tick = echo->sent;
        }
    } else if (r.latest && r.latest->kind == room::LatestEvent::Kind::event && !r.latest->redacted) {
        const auto& e = *r.latest;
        const ItemContent item = item_content_of(e);
        row.last = content_summary(item);
        // The row's time is unsigned, so a negative one is set to 0 rather than wrapping round to
        // a huge value that would sort and compare as the newest.
        row.ts = e.ts > 0 ? static_cast<std::uint64_t>(e.ts) : 0;
        row.own_last = e.is_own(in.own_user_id);
        std::optional<std::string> shown_name;
        if (!e.sender_name.empty()) shown_name = e.sender_name;
        row.sender_name = name_or_localpart(shown_name, e.sender);
        row.alert_text = preview_label(item);
        row.mentions_me = !in.own_user_id.empty() && mentions_me(item, in.own_user_id);
        own_for_tick = row.own_last;
    }

    // Decided before the rest because the tick, avatar, name, placeholder text and call count all
    // depend on it.
    row.saved = is_saved_room(r, in.own_user_id, in.saved_room);
    if (!row.saved && !row.last.empty() && own_for_tick) {
        const auto receipts = in.receipts ? in.receipts(r.room_id) : room::Receipts{};
        std::function<std::optional<std::int64_t>(const std::string&)> ts_of;
        // own_tick asks by event id alone, so the room id is bound here. The references it
        // captures are used only during the call below. If it stays empty, own_tick manages
        // without it.
        if (in.event_order) ts_of = [&](const std::string& ev) { return in.event_order(r.room_id, ev); };
        // latest cannot be null here, since own_for_tick is set only in the two branches above
        // that had an event.
        row.tick = own_tick(*latest, receipts, in.own_user_id, ts_of);
    }

    row.dm = r.is_direct();
    if (row.saved) {
        row.avatar = std::nullopt;
    } else if (auto own = room_avatar_url(r)) {
        // The room's own picture wins; a direct chat without one borrows that of its first hero.
        row.avatar = std::move(*own);
    } else if (row.dm && !r.heroes.empty() && !r.heroes.front().avatar_url.empty()) {
        row.avatar = r.heroes.front().avatar_url;
    }

    if (row.saved) row.name = "Избранное";
    else if (!r.display_name.empty()) row.name = r.display_name;
    else if (!r.name.empty()) row.name = r.name;
    else row.name = "Без названия";

    row.unread = r.unread;
    // Filled in after the tick was worked out, so this placeholder is never taken for a message.
    if (row.saved && row.last.empty()) row.last = "Заметки";
    if (row.dm)
        for (const auto& t : r.direct_targets)
            if (matrix::UserId::parse(t)) {
                // The first target that parses as a user id becomes the peer; others are ignored.
                row.peer = t;
                break;
            }
    if (!row.saved) {
        const auto active = r.active_call(in.now_ms);
        // A call that is active but has no counted participants still shows as 1, so that the row
        // does not look like one without a call.
        if (!active.empty()) row.call = std::max<std::uint64_t>(1, r.call_participant_users(in.now_ms).size());
    }
    return row;
}

// Joined rooms only, newest first, with at most one saved room, which goes to the top. The sorting
// works on pointers into in.rooms to avoid copying the rooms.
std::vector<RoomRow> build_room_rows(const RowsInput& in) {
    std::vector<const room::RoomInfo*> order;
    order.reserve(in.rooms.size());
    for (const auto& r : in.rooms)
        if (r.membership == room::Membership::join) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const room::RoomInfo* a, const room::RoomInfo* b) {
        // Rooms with a stamp come before those without: stamps 5, none and 9 end as 9, 5, none.
        // Equal stamps keep the order they came in, thanks to the stable sort.
        if (a->recency_stamp.has_value() != b->recency_stamp.has_value()) return a->recency_stamp.has_value();
        return a->recency_stamp && *a->recency_stamp > *b->recency_stamp;
    });

    std::vector<RoomRow> rows;
    rows.reserve(order.size());
    for (const auto* r : order) rows.push_back(build_row(*r, in));

    std::size_t tagged = std::count_if(rows.begin(), rows.end(), [](const RoomRow& r) { return r.saved; });
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].saved) continue;
        // The remembered room ends the search at once, whatever its time.
        if (in.saved_room && rows[i].id == *in.saved_room) {
            chosen = i;
            break;
        }
        // Otherwise the saved room with the latest message wins, and on equal times the later row:
        // times 10, 30, 30 choose the third.
        if (!chosen || rows[i].ts >= rows[*chosen].ts) chosen = i;
    }
    // Past this point at least one row is saved, so chosen has a value.
    if (tagged == 0) return rows;
    std::vector<RoomRow> out;
    out.reserve(rows.size());
    out.push_back(std::move(rows[*chosen]));
    // Saved rooms that were not chosen are left out of the list altogether. The index is compared
    // first because the chosen row has already been moved from.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (i != *chosen && !rows[i].saved) out.push_back(std::move(rows[i]));
    return out;
}

matrix::api::CreateRoom own_room_request(std::string name, std::string topic) {
    matrix::api::CreateRoom create;
    create.name = std::move(name);
    create.topic = std::move(topic);
    create.preset = "private_chat";
    // Encryption is part of the creation itself, so no message can get into the room before it is
    // on. The key changes after 604800000 ms, which is 7 days, or after 100 messages.
    create.initial_state.push_back(
        {"m.room.encryption", "",
         json{{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000}, {"rotation_period_msgs", 100}}});
    return create;
}

}  // namespace drelt::core::lib
