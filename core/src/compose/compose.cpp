// Sending, replies, edits, reactions, deleting and pinning in the open chat. Lock order: the open-chat
// lock first; under it only short locks (the hidden-events set, the echo map, the timeline's own) are
// taken. The client slot is read before the open chat is taken, never under it.
#include "drelt/core/compose/compose.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/core/chat/hidden.hpp"
#include "drelt/core/chat/open_chat.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/chat/own_content.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "base/text.hpp"

namespace drelt::core::chat {

namespace asio = boost::asio;
using matrix::timeline::EventItem;
using nlohmann::json;

// In this file's direct journal calls, true goes with failures and false with successes, so this
// helper is for failures only.
void journal_failure(std::string_view what, const std::string& cause) {
    journal::write(true, std::string(what) + ": " + cause);
}

// Walks the timeline's items and answers with a copy of the event, so the caller's item does not
// depend on the timeline's list. An absent timeline, an unknown id and an id whose item is not an
// event all give the same "gone" text.
Result<EventItem, std::string> find_item(const Open& open, const std::string& id) {
    if (!open.timeline) return fail(std::string(gone_text));
    for (const auto& item : open.timeline->items()) {
        if (item.id != id) continue;
        if (const EventItem* e = item.event()) return *e;
        break;
    }
    return fail(std::string(gone_text));
}

// The plain body is set in either case; the two formatting keys go in together or not at all.
json text_content(const std::string& body, const std::optional<std::string>& html) {
    json content = {{"msgtype", "m.text"}, {"body", body}};
    if (html) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = *html;
    }
    return content;
}

namespace {

constexpr auto& string_in = matrix::api::text;

// Keys of a shown content that belong to the message around the media, not to the media itself.
constexpr const char* message_keys[] = {"m.relates_to", "m.new_content", "m.mentions", "format", "formatted_body"};

}  // namespace

// Builds an edited caption from the media content now shown, keeping keys such as the file
// reference. With body "a.png", the caption "Hi" gives body "Hi" and filename "a.png"; a blank
// caption later turns that back into body "a.png" with no filename.
json caption_content(const json& media, const std::string& text, const std::optional<std::string>& html) {
    json content = media.is_object() ? media : json::object();
    for (const char* key : message_keys) content.erase(key);
    // The file's name lives in `filename` while a caption takes the body, else in the body itself.
    std::string name = string_in(content, "filename");
    // An empty filename means there was no caption, so the body still holds the name. It has to be
    // read here, before the body is overwritten below.
    if (name.empty()) name = string_in(content, "body");
    content.erase("filename");
    // A blank caption removes the caption. Any html is ignored, and the old formatting keys are
    // already gone with the other message keys.
    if (text::blank(text)) {
        content["body"] = name;
        return content;
    }
    content["body"] = text;
    content["filename"] = name;
    if (html) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = *html;
    }
    return content;
}

// Answers the new list, or nothing when the event is already in the wanted state, which lets
// pin_inner skip the request. A new pin goes to the end; the order of the others is kept.
std::optional<std::vector<std::string>> pinned_after(std::vector<std::string> pinned, const std::string& event,
                                                     bool on) {
    auto at = std::find(pinned.begin(), pinned.end(), event);
    if (on) {
        if (at != pinned.end()) return std::nullopt;
        pinned.push_back(event);
        return pinned;
    }
    if (at == pinned.end()) return std::nullopt;
    pinned.erase(at);
    return pinned;
}

// Reads leniently: content that is no object, or a list that is missing or no array, gives an
// empty list, and entries that are not strings are dropped.
std::vector<std::string> pinned_of(const json& content) {
    std::vector<std::string> out;
    if (!content.is_object()) return out;
    auto it = content.find("pinned");
    if (it == content.end() || !it->is_array()) return out;
    for (const auto& id : *it)
        if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
}

namespace {

// Drops the queue's answer and keeps only success or the error's message. Success means the
// message was queued, not that the server has it.
Status queued(const matrix::send_queue::QueueResult<std::string>& result) {
    if (!result) return fail(result.error().message);
    return {};
}

Status done(const matrix::send_queue::QueueStatus& result) {
    if (!result) return fail(result.error().message);
    return {};
}

// Moves on by the byte length next_char reports, so it counts characters and not bytes. Used for
// the journal line in reply, which records the quote's length and not its words.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); at += text::next_char(s, at).second) ++n;
    return n;
}

// Null stands both for no client and for a client that is not a MatrixAccount. The caller must
// check; pin_inner answers null as not signed in.
asio::awaitable<std::shared_ptr<MatrixAccount>> account_of(Core& core) {
    auto c = co_await core.client();
    if (!c) co_return nullptr;
    co_return std::dynamic_pointer_cast<MatrixAccount>(*c);
}

// A plain reply goes through the timeline's send_reply. One with a quote has its content built
// first, so that the quote can be added under its own key before the whole is sent as an ordinary
// message event.
Status reply_inner(Open& open, const std::string& id, const std::string& text, const std::optional<std::string>& html,
                   const std::optional<json>& quote) {
    auto item = find_item(open, id);
    if (!item) return fail(item.error());
    // The answered message has no event id until the server has accepted it, and a reply must name
    // that id.
    if (!item->event_id) return fail(std::string(still_sending_text));
    json content = text_content(text, html);
    if (!quote) return queued(open.timeline->send_reply(std::move(content), id));
    auto built = open.timeline->reply_content(std::move(content), id);
    if (!built) return fail(built.error().message);
    (*built)[std::string(quote_key)] = *quote;
    // Before queueing: the echo is built as soon as it is queued, and shows its quote from here.
    if (open.context) open.context->put_pending(std::string(quote_key) + "\n" + text, *quote);
    return queued(open.timeline->send_event("m.room.message", std::move(*built)));
}

// The new content depends on what is edited: an image or file keeps its media keys and only its
// caption changes, while anything else gets fresh text content. Sending plain text for an image
// would lose the picture.
Status edit_inner(Open& open, const std::string& id, const std::string& text, const std::optional<std::string>& html) {
    auto item = find_item(open, id);
    if (!item) return fail(item.error());
    const bool media = item->kind == matrix::timeline::ContentKind::message &&
                       (item->msgtype == "m.image" || item->msgtype == "m.file");
    json content = media ? caption_content(item->content, text, html) : text_content(text, html);
    return queued(open.timeline->edit(id, std::move(content)));
}

// The room's pinned list: the stored state's, else the server's, else none yet.
asio::awaitable<Result<std::vector<std::string>, std::string>> current_pins(MatrixAccount& account,
                                                                            const std::string& room) {
    auto stored = account.store()->state().state(room, "m.room.pinned_events", "");
    // A failed read must not pass for an empty list: pinning sends the whole list back, so the
    // room's other pins would be wiped.
    if (!stored) co_return fail(matrix::store::describe(stored.error()));
    if (*stored) {
        json event = json::parse(**stored, nullptr, false);
        // The store holds the whole event, so its content is taken out first; the server's answer
        // further down is the content itself.
        co_return pinned_of(event.is_object() ? event.value("content", json::object()) : json::object());
    }
    matrix::api::GetState get{room, "m.room.pinned_events", ""};
    auto loaded = co_await account.mx()->send(get);
    if (!loaded) {
        // Not found means that nothing was ever pinned in the room. That is an empty list, so the
        // first pin can go through.
        if (loaded.error().not_found()) co_return std::vector<std::string>{};
        co_return fail(loaded.error().describe());
    }
    co_return pinned_of(*loaded);
}

// Answers whether the list changed.
asio::awaitable<Result<bool, std::string>> pin_inner(MatrixAccount* account, const std::string& room,
                                                     const std::string& event, bool on) {
    // A malformed event id is refused before the account is looked at or any request is made.
    auto id = matrix::EventId::parse(event);
    if (!id) co_return fail(id.error().describe());
    if (!account) co_return fail(std::string(not_signed_in));
    auto pins = co_await current_pins(*account, room);
    if (!pins) co_return fail(pins.error());
    auto changed = pinned_after(std::move(*pins), event, on);
    if (!changed) co_return false;
    // A state event replaces the one before it, so the complete list is sent and not just the
    // changed entry.
    matrix::api::SendState put{room, "m.room.pinned_events", "", json{{"pinned", *changed}}};
    auto sent = co_await account->mx()->send(put);
    if (!sent) co_return fail(sent.error().describe());
    co_return true;
}

}  // namespace

// Blank text counts as success and sends nothing, even when no chat is open.
asio::awaitable<Status> send(std::shared_ptr<Core> core, std::string text, std::optional<std::string> html) {
    if (text::blank(text)) co_return Status{};
    // Only plain text is trimmed; a body that comes with html is kept as given.
    std::string body = html ? std::move(text) : text::trim(text);
    auto slot = co_await core->chat_slot();
    auto& open = slot.slot();
    if (!open || !open->timeline) co_return fail(std::string("чат не открыт"));
    auto sent = open->timeline->send(text_content(body, html));
    if (!sent) {
        journal::write(true, "отправка не удалась: " + sent.error().message);
        co_return fail(std::string(reply_failed_text));
    }
    co_return Status{};
}

asio::awaitable<Status> reply(std::shared_ptr<Core> core, std::string id, std::string text,
                              std::optional<std::string> html, std::optional<std::string> quote,
                              std::optional<std::uint64_t> at) {
    // A blank reply is dropped as a success before the open chat is asked for.
    if (text::blank(text)) co_return Status{};
    std::optional<json> ref;
    // A blank quote is treated as none. Without a position the offset is 0, so the quote "abc"
    // alone gives t "abc" and o 0.
    if (quote && !text::blank(*quote)) ref = json{{"t", *quote}, {"o", at.value_or(0)}};
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    // The real cause goes to the journal, while the caller gets one fixed text.
    Status outcome = log_failure("ответ", reply_inner(**open, id, text, html, ref));
    if (!outcome) co_return fail(std::string(reply_failed_text));
    if (ref)
        journal::write(false, "ответ с цитатой ушёл, цитата " + std::to_string(code_points(*quote)) + " знаков");
    co_return Status{};
}

// Blank text is not refused here, unlike in send and reply: for an image or file it is how a
// caption is removed.
asio::awaitable<Status> edit(std::shared_ptr<Core> core, std::string id, std::string text,
                             std::optional<std::string> html) {
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    Status outcome = log_failure("правка", edit_inner(**open, id, text, html));
    if (!outcome) co_return fail(std::string(edit_failed_text));
    co_return Status{};
}

asio::awaitable<Status> react(std::shared_ptr<Core> core, std::string id, std::string key) {
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    auto item = find_item(**open, id);
    // find_item fails when there is no timeline, so a found item also proves that the timeline can
    // be used here.
    Status outcome = item ? done((*open)->timeline->toggle_reaction(id, key)) : Status(fail(item.error()));
    co_return log_failure("реакция", std::move(outcome));
}

// With an event id and all unset, the message is only hidden for this user and nothing is sent. In
// the other cases, including a message without an event id, it is redacted through the timeline.
asio::awaitable<Status> remove(std::shared_ptr<Core> core, std::string id, std::optional<std::string> event,
                               bool all) {
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    Open& chat = **open;
    if (event && !all) {
        Status hidden = log_failure("удаление у себя", hidden_events().hide(*event));
        if (!hidden) co_return hidden;
        // Hiding leaves the timeline itself unchanged, so it is emitted again to make the message
        // disappear from view. If one of these parts is absent the hiding still stands.
        if (chat.timeline && chat.context && chat.sink)
            emit_timeline(*chat.timeline, *chat.context, *chat.sink, chat.room);
        co_return Status{};
    }
    auto item = find_item(chat, id);
    Status outcome = item ? done(chat.timeline->redact(id)) : Status(fail(item.error()));
    if (!log_failure("удаление", std::move(outcome))) co_return fail(std::string(delete_failed_text));
    co_return Status{};
}

// The account is fetched before the open chat to keep the lock order. A null account is not
// answered here but inside pin_inner.
asio::awaitable<Status> pin(std::shared_ptr<Core> core, std::string event, bool on) {
    std::shared_ptr<MatrixAccount> account = co_await account_of(*core);
    auto open = co_await core->open_room();
    if (!open) co_return fail(open.error());
    // pin_inner takes the room and the event by reference, so the open chat and this frame must
    // stay alive until it finishes, which awaiting it right here ensures.
    auto changed = co_await pin_inner(account.get(), (*open)->room, event, on);
    if (!changed) {
        journal_failure("закрепление", changed.error());
        co_return fail(std::string(pin_failed_text));
    }
    journal::write(false, std::string("закрепление: ") + (on ? "закрепить" : "открепить") + " — " +
                              (*changed ? "сделано" : "без перемен"));
    co_return Status{};
}

}  // namespace drelt::core::chat
