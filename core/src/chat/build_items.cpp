// Building the open chat's Msg list from the timeline: which events show, as which kind of bubble,
// with which text, media, reply, reactions and flags.
#include "drelt/core/chat/build_items.hpp"

#include <algorithm>
#include <limits>

#include "drelt/core/chat/hidden.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/chats/rows.hpp"
#include "base/text.hpp"

namespace drelt::core::chat {

using json = nlohmann::json;
using matrix::timeline::ContentKind;
using matrix::timeline::EventItem;
using matrix::timeline::SendState;
using matrix::timeline::TimelineItem;

namespace {

constexpr const char* html_format = "org.matrix.custom.html";

// The pointer reaches into the given object, so it holds only while that object lives and keeps
// the member. A key that is present with a JSON null gives a non-null pointer, which is why
// callers still test the type.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

// The shared empty object stands in for a missing or wrongly typed member, so a caller can read
// straight through it: an event without "info" yields size 0 and no duration. The result is a
// reference, so the argument must outlive it.
const json& object_of(const json& object, const char* key) {
    static const json empty = json::object();
    const json* v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

// A non-negative integer member, else 0.
std::uint64_t count_of(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return 0;
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
    // above the int64 range would turn negative in the signed read below. Fractions and strings
    // fall through to 0.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
}

// Unlike count_of, this keeps "not stated" apart from 0. circle_of lets an unstated length pass
// its limit, and audio_of looks in a second place only when the first states nothing.
std::optional<std::uint64_t> duration_of(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
        return std::nullopt;
    return count_of(object, key);
}

std::uint32_t pixels_of(const json& object, const char* key) {
    std::uint64_t n = count_of(object, key);
    // A size beyond 32 bits becomes 0, the same as unknown, instead of wrapping: 4294967297 would
    // otherwise turn into a width of 1.
    return n > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(n);
}

// The HTML of a message, only in the Matrix HTML format.
std::optional<std::string> html_of(const json& content) {
    if (text_of(content, "format") != html_format) return std::nullopt;
    return text_of(content, "formatted_body");
}

std::string body_of(const json& content) {
    return text_of(content, "body").value_or("");
}

// The file name shown for a file: its file name, else its body.
std::string shown_name(const json& content) {
    return text_of(content, "filename").value_or(body_of(content));
}

// A caption exists when the message names its file and the body says something else.
bool has_caption(const json& content) {
    auto filename = text_of(content, "filename");
    return filename && *filename != body_of(content);
}

MsgMedia file_entry(const json& source, const json& content) {
    // The two zeros are the width and height, which gallery_items and image_content fill from
    // "info" and a plain file does without.
    return {source, 0, 0, shown_name(content), count_of(object_of(content, "info"), "size")};
}

// Being listed here is not enough for editing: item_from_event also wants a text bubble or a true
// answer from fill_message.
bool editable_msgtype(const std::string& type) {
    return type == "m.audio" || type == "m.emote" || type == "m.file" || type == "m.image" ||
           type == "m.text" || type == "m.video";
}

// Kind and content fields of a message; answers whether the caption may be edited.
bool fill_message(Msg& m, const EventItem& item) {
    const json& c = item.content;
    const std::string& type = item.msgtype;
    m.body = body_of(c);
    // Pictures are settled first. A gallery without any picture also gets an image_content, but
    // with empty media, so it falls through to the gallery branch further down; an m.image without
    // a source falls through too.
    if (auto image = image_content(c); image && !image->media.empty()) {
        m.kind = kind::image;
        m.media = std::move(image->media);
        // A mixed gallery stays one image bubble: its pictures go to media and the remaining
        // entries to files.
        if (type == gallery_msgtype) m.files = gallery_items(c, false);
        // This replaces the body set at the top. For a picture without a caption the new value is
        // empty, so its file name does not show up as message text.
        m.body = std::move(image->caption);
        m.html = std::move(image->html);
        return m.media.size() == 1 && type != gallery_msgtype;
    }
    if (type == "m.audio") {
        m.kind = kind::audio;
        m.audio = audio_of(c);
    } else if (type == "m.emote" || type == "m.notice" || type == "m.text") {
        m.kind = type == "m.emote" ? kind::emote : type == "m.notice" ? kind::notice : kind::text;
        m.html = html_of(c);
    } else if (type == "m.file") {
        m.kind = kind::file;
        // Without a readable source the bubble is still a file, with an empty files list.
        if (auto src = media_source(c)) m.files.push_back(file_entry(*src, c));
        if (has_caption(c)) m.html = html_of(c);
        return true;
    } else if (type == "m.video") {
        // The assignment is also the test: circle_of answers nothing for an ordinary video,
        // m.video stays empty and the video is shown as a file.
        if ((m.video = circle_of(c))) {
            m.kind = kind::circle;
        } else {
            m.kind = kind::file;
            if (auto src = media_source(c)) m.files.push_back(file_entry(*src, c));
            if (has_caption(c)) m.html = html_of(c);
        }
    } else if (type == "m.image") {
        m.kind = kind::image;  // its source could not be read
    } else if (type == gallery_msgtype) {
        m.files = gallery_items(c, false);
        // Only a gallery with no usable picture gets here. If it has no other usable entries
        // either, it becomes an image bubble with nothing in it.
        m.kind = m.files.empty() ? kind::image : kind::file;
        m.html = html_of(c);
    } else {
        m.kind = kind::other;
    }
    return false;
}

void fill_state(Msg& m, const EventItem& item) {
    // No send state means the item is not being sent from here, so it counts as sent and its own
    // event id holds.
    if (!item.send_state) {
        m.state = send_state::sent;
        m.event = item.event_id;
        return;
    }
    const SendState& s = *item.send_state;
    switch (s.kind) {
        case SendState::Kind::not_sent:
            m.state = send_state::sending;
            // The test keeps a zero total out of the division and leaves the progress unset. With
            // 3 of 4 bytes done the result is 0.75, and a done count above the total is capped at
            // 1.
            if (s.upload_total > 0)
                m.upload = std::min(1.0f, static_cast<float>(static_cast<double>(s.upload_done) /
                                                             static_cast<double>(s.upload_total)));
            break;
        // Like a message still being sent, a failed one gets no event id. Further on that rules
        // out replying to it, pinning it and matching it against the hidden set.
        case SendState::Kind::failed:
            m.state = send_state::failed;
            break;
        case SendState::Kind::sent:
            m.state = send_state::sent;
            if (!s.event_id.empty())
                m.event = s.event_id;
            else
                m.event = item.event_id;
            break;
    }
}

// Older clients put the replied message in front of a reply's body as "> " lines and an empty line;
// the quote block shows it already.
std::string without_reply_fallback(const std::string& body) {
    // Worked through for "> hi\n\nYes": the quoted line ends at index 4, so at becomes 5; the
    // newline there is the empty line and is skipped, and the text from 6 on, "Yes", is returned.
    // After the first line a bare ">" is enough, which covers empty quoted lines.
    if (!body.starts_with("> ")) return body;
    std::size_t at = 0;
    while (at < body.size() && body[at] == '>') {
        const std::size_t end = body.find('\n', at);
        // The last quoted line has no line end, so no answer follows the quote. The body is kept
        // whole rather than emptied.
        if (end == std::string::npos) return body;
        at = end + 1;
    }
    // When the body ends right after the quote, at equals its size. Both compare and substr accept
    // that position, and the result is an empty string.
    if (body.compare(at, 1, "\n") == 0) ++at;
    return body.substr(at);
}

std::optional<MsgReply> reply_of(const EventItem& item, const OpenContext& ctx) {
    if (!item.reply) return std::nullopt;
    MsgReply reply;
    reply.event = item.reply->event_id;
    // The replied event may not be loaded. The reply is still returned with its event id, but
    // without a name and summary.
    if (const auto& replied = item.reply->event) {
        reply.name = name_or_localpart(replied->sender_profile.display_name, replied->sender);
        reply.body = content_summary(replied->kind, replied->content);
    }
    auto quote = own_content(item, quote_key, body_of(item.content), ctx);
    if (quote && quote->is_object()) {
        auto t = text_of(*quote, "t");
        if (t && !text::blank(*t)) reply.quote = *t;
        const json* o = member(*quote, "o");
        // The type is checked before count_of because that answers 0 for a bad value as well, and
        // 0 is a valid position. A missing or negative "o" leaves reply.at untouched.
        if (o && (o->is_number_unsigned() || (o->is_number_integer() && o->get<std::int64_t>() >= 0)))
            reply.at = count_of(*quote, "o");
    }
    return reply;
}

// The played marker: on own messages someone else heard it, on others' the own user did.
void take_played_marker(Msg& m, bool own_side, const std::string& own_user,
                        const std::vector<matrix::timeline::ReactionGroup>& groups) {
    for (const auto& g : groups) {
        if (g.key != played_key) continue;
        for (const auto& s : g.senders) {
            if (own_side ? s.user_id != own_user : s.user_id == own_user) m.listened = true;
        }
    }
    // The marker group is dropped even if it did not count as listened, so it does not show as a
    // reaction. This works only after build_reacts has filled m.reacts.
    std::erase_if(m.reacts, [](const MsgReact& r) { return r.key == played_key; });
}

// The mark of an encrypted message whose sender is not proven.
std::optional<std::string> sender_warning(const std::optional<matrix::Decryption>& d) {
    using matrix::Decryption;
    // An item without decryption details gets no mark. The order below decides when several
    // reasons apply: a key from backup together with an unknown device gives "backup".
    if (!d || d->vouches()) return std::nullopt;
    if (d->key == Decryption::Key::backup) return "backup";
    if (d->sender == Decryption::Sender::unknown_device) return "device";
    return "unsigned";
}

}  // namespace

// "@ann:host" gives "ann". Without a colon find answers npos and substr keeps the whole rest.
std::string localpart(std::string_view user_id) {
    if (user_id.starts_with('@')) user_id.remove_prefix(1);
    return std::string(user_id.substr(0, user_id.find(':')));
}

std::string name_or_localpart(const std::optional<std::string>& display_name, std::string_view user_id) {
    return lib::name_or_localpart(display_name, user_id);
}

std::string content_summary(ContentKind kind, const json& content) {
    // Kinds without a case below are summarised as not_message.
    lib::ItemKind as = lib::ItemKind::not_message;
    switch (kind) {
        case ContentKind::message:
            as = lib::ItemKind::message;
            break;
        case ContentKind::sticker:
            as = lib::ItemKind::sticker;
            break;
        case ContentKind::poll:
            as = lib::ItemKind::poll;
            break;
        case ContentKind::redacted:
            as = lib::ItemKind::redacted;
            break;
        case ContentKind::unable_to_decrypt:
            as = lib::ItemKind::undecryptable;
            break;
        case ContentKind::other_message:
            as = lib::ItemKind::other_message;
            break;
        default:
            break;
    }
    return lib::content_summary(lib::ItemContent{as, content});
}

std::optional<json> media_source(const json& object, const char* file_key, const char* url_key) {
    // A "file" object wins over a plain URL; one that is not an object is passed over and the URL
    // is tried. The result is keyed "file" or "url" whatever keys were looked up, so a thumbnail
    // source has the same shape as a main one.
    if (const json* file = member(object, file_key); file && file->is_object()) return json{{"file", *file}};
    if (auto url = text_of(object, url_key)) return json{{"url", *url}};
    return std::nullopt;
}

std::vector<MsgMedia> gallery_items(const json& content, bool pictures) {
    std::vector<MsgMedia> out;
    const json* entries = member(content, "itemtypes");
    if (!entries || !entries->is_array()) return out;
    for (const json& entry : *entries) {
        if (!entry.is_object()) continue;
        bool picture = text_of(entry, "itemtype") == "m.image";
        // One call takes the pictures and the other takes everything else, including entries with
        // no itemtype. Together the two calls cover each entry that has a source exactly once, in
        // the sender's order.
        if (picture != pictures) continue;
        std::optional<json> src;
        if (const json* file = member(entry, "file"))
            src = json{{"file", *file}};
        else if (const json* url = member(entry, "url"))
            src = json{{"url", *url}};
        if (!src) continue;
        const json& info = object_of(entry, "info");
        out.push_back({std::move(*src), pixels_of(info, "w"), pixels_of(info, "h"),
                       text_of(entry, "filename").value_or(text_of(entry, "body").value_or("")),
                       count_of(info, "size")});
    }
    return out;
}

// Nothing is returned for an m.image without a source, while a gallery gets a value even when it
// holds no pictures. Callers must therefore check media as well.
std::optional<ImageContent> image_content(const json& content) {
    const std::string type = text_of(content, "msgtype").value_or("");
    if (type == "m.image") {
        auto src = media_source(content);
        if (!src) return std::nullopt;
        const json& info = object_of(content, "info");
        ImageContent out;
        out.media.push_back({std::move(*src), pixels_of(info, "w"), pixels_of(info, "h"), shown_name(content),
                             count_of(info, "size")});
        // Without a caption the body is only the file name, so both caption and html stay empty.
        if (has_caption(content)) {
            out.caption = body_of(content);
            out.html = html_of(content);
        }
        return out;
    }
    if (type == gallery_msgtype)
        return ImageContent{gallery_items(content, true), body_of(content), html_of(content)};
    return std::nullopt;
}

std::optional<MsgVideo> circle_of(const json& content) {
    // The file name is what marks a video as a circle. The length must then fit the limit, and an
    // unstated length passes and is reported as 0.
    if (shown_name(content) != circle_name) return std::nullopt;
    const json& info = object_of(content, "info");
    auto ms = duration_of(info, "duration");
    if (ms && *ms > circle_max_ms) return std::nullopt;
    auto src = media_source(content);
    if (!src) return std::nullopt;
    json thumb = media_source(info, "thumbnail_file", "thumbnail_url").value_or(json(nullptr));
    return MsgVideo{std::move(*src), std::move(thumb), pixels_of(info, "w"), pixels_of(info, "h"),
                    ms.value_or(0)};
}

std::optional<MsgAudio> audio_of(const json& content) {
    auto src = media_source(content);
    if (!src) return std::nullopt;
    const json& info = object_of(content, "info");
    const json* details = member(content, "org.matrix.msc1767.audio");
    MsgAudio audio;
    audio.src = std::move(*src);
    // A length in "info" wins even if it is 0; the audio details are asked only when "info" states
    // none.
    if (auto ms = duration_of(info, "duration"))
        audio.ms = *ms;
    else if (details && details->is_object())
        audio.ms = duration_of(*details, "duration").value_or(0);
    if (details && details->is_object()) {
        if (const json* wave = member(*details, "waveform"); wave && wave->is_array()) {
            for (const json& v : *wave) {
                // Bad samples are left out, not set to 0, so the wave can be shorter than the
                // array sent. The rest are scaled from 1024 to 1: 512 gives 0.5 and 2000 is capped
                // at 1.
                if (!v.is_number() || v.get<double>() < 0) continue;
                audio.wave.push_back(std::min(1.0f, static_cast<float>(v.get<double>() / 1024.0)));
            }
        }
    }
    audio.mime = text_of(info, "mimetype").value_or("");
    const json* voice = member(content, "org.matrix.msc3245.voice");
    audio.voice = voice && voice->is_object();
    // Filled in later by item_from_event, which has the item and context that own_content needs.
    audio.rec = nullptr;
    return audio;
}

std::vector<MsgReact> build_reacts(const std::vector<matrix::timeline::ReactionGroup>& groups,
                                   const std::string& own_user) {
    std::vector<MsgReact> out;
    out.reserve(groups.size());
    // Groups are carried over one for one, the played marker included; item_from_event takes that
    // one out afterwards.
    for (const auto& g : groups) {
        MsgReact r{g.key, g.senders.size(), false, {}};
        for (const auto& s : g.senders) {
            r.mine = r.mine || s.user_id == own_user;
            r.who.push_back(s.user_id);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<Msg> item_from_event(const EventItem& item, const std::string& id, const OpenContext& ctx) {
    // State changes and redacted messages give no bubble, and build_items skips them.
    if (!matrix::timeline::is_message_like(item.kind) || item.kind == ContentKind::redacted)
        return std::nullopt;

    Msg m;
    bool caption_editable = false;
    switch (item.kind) {
        case ContentKind::message:
            caption_editable = fill_message(m, item);
            break;
        case ContentKind::sticker:
            m.kind = kind::sticker;
            break;
        case ContentKind::poll:
            m.kind = kind::poll;
            break;
        case ContentKind::unable_to_decrypt:
            m.kind = kind::locked;
            break;
        default:
            m.kind = kind::other;
            break;
    }
    const bool message = item.kind == ContentKind::message;
    m.edited = message && item.edited;

    // Must run before the can_reply line below, which depends on the event id set here.
    fill_state(m, item);
    // An article is looked for only in plain text. Finding one rules out both the list lookup and
    // editing further down.
    if (m.kind == kind::text) m.doc = article_doc(item);
    if (m.audio)
        m.audio->rec = own_content(item, callrec_key, body_of(item.content), ctx).value_or(json(nullptr));
    m.reply = reply_of(item, ctx);
    // Only these kinds carry the quoted fallback in the text they show. The own_content calls are
    // given the body from the item's content, so shortening m.body here does not affect them.
    if (m.reply && (m.kind == kind::text || m.kind == kind::notice || m.kind == kind::emote))
        m.body = without_reply_fallback(m.body);

    if (m.kind == kind::notice) {
        // The operation is stored together with the sender check, for apply_list_ops to work with
        // once the whole list is built.
        if (auto op = own_content(item, list_op_key, body_of(item.content), ctx))
            m.list_op = ListOp{std::move(*op), vouched_sender(item, ctx)};
    } else if (m.kind == kind::text && m.doc.is_null()) {
        if (auto list = own_content(item, list_key, body_of(item.content), ctx)) {
            m.todo = parse_list(*list);
            m.todo->author = item.sender;
        }
    }

    // A lone file whose body is just its name, say "report.pdf", would show that name twice. A
    // caption differs from the name and stays.
    if (m.files.size() == 1 && m.files.front().name == m.body) m.body.clear();
    m.warn = sender_warning(item.decryption);

    const bool own_side = item.is_own || item.is_local_echo();
    // The reactions must be built before the marker is taken, since take_played_marker removes its
    // entry from m.reacts.
    m.reacts = build_reacts(item.reactions, ctx.own_user);
    take_played_marker(m, own_side, ctx.own_user, item.reactions);

    m.id = id;
    m.sender = item.sender;
    m.name = name_or_localpart(item.sender_profile.display_name, item.sender);
    // A negative time becomes 0; the bare cast would turn it into a date in the far future.
    m.ts = item.timestamp > 0 ? static_cast<std::uint64_t>(item.timestamp) : 0;
    m.own = own_side;
    m.can_reply = item.can_reply && m.event.has_value();
    // Editing is for own messages that are neither an article nor a list. Besides text, only the
    // kinds for which fill_message answered true qualify: a single picture or an m.file.
    m.can_edit = own_side && m.doc.is_null() && !m.todo && message && editable_msgtype(item.msgtype) &&
                 (m.kind == kind::text || caption_editable);
    return m;
}

std::vector<Msg> build_items(std::span<const TimelineItem> items, const OpenContext& ctx) {
    // One copy of the hidden set serves the whole build, so each item is judged against the same
    // state.
    return build_items(items, ctx, hidden_events().copy());
}

std::vector<Msg> build_items(std::span<const TimelineItem> items, const OpenContext& ctx,
                             const std::set<std::string>& hidden) {
    const std::set<std::string> pinned = ctx.pinned();

    // The newest event another member has surely seen: a message of theirs, or one with their receipt.
    // Their joining or a topic change says nothing of what they read.
    std::optional<std::size_t> read_at;
    // Walks from the newest item back and stops at the first match. For an empty list the test
    // fails before any item is read.
    for (std::size_t i = items.size(); i-- > 0 && !read_at;) {
        const EventItem* e = items[i].event();
        if (!e) continue;
        bool theirs = !e->is_local_echo() && !e->is_own && matrix::timeline::is_message_like(e->kind);
        // A receipt counts on any event, own messages and state changes included, as long as it is
        // not the own user's.
        bool seen = std::any_of(e->receipts.begin(), e->receipts.end(),
                                [&](const auto& r) { return r.user_id != ctx.own_user; });
        if (theirs || seen) read_at = i;
    }

    std::vector<Msg> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const EventItem* e = items[i].event();
        if (!e) continue;
        auto m = item_from_event(*e, items[i].id, ctx);
        // An item without an event id cannot be in the hidden set, so it is kept.
        if (!m || (m->event && hidden.contains(*m->event))) continue;
        // Both positions are indexes into items, not out, which skips entries. With their message
        // at 3, own messages at 2 and 4 come out as read and unread; a receipt on 4 makes both
        // read.
        m->read = m->own && m->state == send_state::sent && read_at && i <= *read_at;
        m->pinned = m->event && pinned.contains(*m->event);
        out.push_back(std::move(*m));
    }
    // Runs last because it needs the complete list, with each list and list operation already
    // filled in. Hidden messages are no longer in it.
    return apply_list_ops(std::move(out), ctx);
}

}  // namespace drelt::core::chat
