// What the user does to items: send, reply, edit, react, redact. Everything goes through the room's
// send queue, so it shows at once and keeps call order. The model's lock is never held while the
// queue is called: the queue announces its echo to this timeline synchronously.
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::matrix::timeline {

using send_queue::QueueError;
using send_queue::QueueErrorKind;
using send_queue::QueueResult;
using send_queue::QueueStatus;

namespace {

// Every action that finds no item, or an item without an id it can use, reports this same
// not_found error.
QueueError gone() {
    return {QueueErrorKind::not_found, "the message is no longer in the timeline"};
}

constexpr auto& string_in = api::text;

}  // namespace

// The event id wins once the server has given one. Until then the transaction id stands in, and an
// empty string means the item has neither, which toggle_reaction treats as gone.
std::string Timeline::target_of(const EventItem& item) const {
    if (item.event_id) return *item.event_id;
    return item.txn_id.value_or("");
}

// Text, replies, reactions, edits and redactions all end here, so a timeline without a queue
// answers with an error instead of dereferencing null.
QueueResult<std::string> Timeline::queue_send(const std::string& event_type, json content) {
    if (!services_.queue) return fail(QueueError{QueueErrorKind::invalid, "this timeline cannot send"});
    return services_.queue->send(room_id(), event_type, std::move(content));
}

QueueResult<std::string> Timeline::send(json content) {
    return queue_send("m.room.message", std::move(content));
}

QueueResult<std::string> Timeline::send_event(const std::string& event_type, json content) {
    return queue_send(event_type, std::move(content));
}

// Builds the content without queueing it. The target needs a real event id: unlike a reaction, a
// reply to a message still being sent is refused.
QueueResult<json> Timeline::reply_content(json content, const std::string& item_id) const {
    auto target = item(item_id);
    if (!target) return fail(gone());
    if (!target->event_id)
        return fail(QueueError{QueueErrorKind::invalid, "the message is still being sent"});
    if (!content.is_object())
        return fail(QueueError{QueueErrorKind::invalid, "the content is not an object"});
    // Assigns the whole relation, so one already in the content is replaced. With target $a,
    // {"body": "hi"} gains {"m.in_reply_to": {"event_id": "$a"}}.
    content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", *target->event_id}}}};
    // The replied sender is told, as a reply without a quoted fallback names nobody in its body.
    if (!target->is_own && !target->sender.empty())
        content["m.mentions"] = {{"user_ids", json::array({target->sender})}};
    return content;
}

// Nothing is queued unless reply_content accepted both the target and the content.
QueueResult<std::string> Timeline::send_reply(json content, const std::string& item_id) {
    auto built = reply_content(std::move(content), item_id);
    if (!built) return fail(built.error());
    return queue_send("m.room.message", std::move(*built));
}

// Takes one of two routes: a message not yet sent has its queued content swapped and keeps its
// transaction id, while a sent one gets a separate m.replace event.
QueueResult<std::string> Timeline::edit(const std::string& item_id, json new_content) {
    auto target = item(item_id);
    if (!target) return fail(gone());
    if (!target->is_own) return fail(QueueError{QueueErrorKind::invalid, "only own messages can be edited"});
    if (!new_content.is_object())
        return fail(QueueError{QueueErrorKind::invalid, "the content is not an object"});
    // A relation from the caller must not slip into either route: the first restores the queued
    // one, the second sets its own.
    new_content.erase("m.relates_to");

    // Still queued: the queued content is replaced, its relation (a reply) kept.
    if (target->is_local_echo() && target->send_state->kind != SendState::Kind::sent) {
        json replaced = new_content;
        if (target->content.contains("m.relates_to"))
            replaced["m.relates_to"] = target->content["m.relates_to"];
        // A failed replacement goes back to the caller; it does not fall through to the m.replace
        // route below.
        auto status =
            services_.queue
                ? services_.queue->replace_content(room_id(), *target->txn_id, replaced)
                : QueueStatus(fail(QueueError{QueueErrorKind::invalid, "this timeline cannot send"}));
        if (!status) return fail(status.error());
        return *target->txn_id;
    }
    // Reached by an own item that has left the queue but has no event id to point the edit at.
    if (!target->event_id) return fail(gone());
    json edit = new_content;
    // The starred text is the fallback for clients that do not know edits, and m.new_content keeps
    // the clean text. Changing "helo" to "hello" sends the body "* hello" with "hello" inside
    // m.new_content.
    edit["body"] = "* " + string_in(new_content, "body");
    if (new_content.contains("formatted_body"))
        edit["formatted_body"] = "* " + string_in(new_content, "formatted_body");
    edit["m.new_content"] = new_content;
    edit["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", *target->event_id}};
    // The edit goes out under the type of the event it replaces, with m.room.message only when
    // that type is empty.
    return queue_send(target->event_type.empty() ? "m.room.message" : target->event_type, std::move(edit));
}

// Looks the item up afresh, so it sees an event id learnt since the caller took its own look.
// Empty if the item is gone, or if the user's reaction is missing or still unsent.
std::optional<std::string> Timeline::sent_reaction(const std::string& item_id, const std::string& key) const {
    auto target = item(item_id);
    if (!target) return std::nullopt;
    const std::string own = model_own_user();
    for (const auto& group : target->reactions)
        if (group.key == key)
            for (const auto& sender : group.senders)
                if (sender.user_id == own && sender.event_id) return sender.event_id;
    return std::nullopt;
}

// Withdraws the user's own reaction with this key if there is one, by redaction or cancelling
// depending on how far it got; otherwise adds it.
QueueStatus Timeline::toggle_reaction(const std::string& item_id, const std::string& key) {
    auto target = item(item_id);
    if (!target) return fail(gone());
    const std::string own = model_own_user();
    for (const auto& group : target->reactions) {
        if (group.key != key) continue;
        for (const auto& sender : group.senders) {
            if (sender.user_id != own) continue;
            if (sender.event_id) {
                auto r = queue_send("m.room.redaction", {{"redacts", *sender.event_id}});
                if (!r) return fail(r.error());
                return {};
            }
            // Without an event id the reaction is still an echo, and only its transaction id can
            // name it to the queue.
            if (!sender.txn_id || !services_.queue) return fail(gone());
            // Cancelling comes first because a reaction stopped in the queue needs no redaction.
            // The failures are told apart below.
            auto cancelled = services_.queue->cancel(room_id(), *sender.txn_id);
            if (cancelled) return cancelled;
            if (cancelled.error().kind == QueueErrorKind::too_late) {
                // Going out right now: its redaction follows it and names it once its event id is known.
                auto r = queue_send("m.room.redaction", {{"redacts", *sender.txn_id}});
                if (!r) return fail(r.error());
                return {};
            }
            // Sent just now: the item has learnt its event id meanwhile.
            if (auto sent = sent_reaction(item_id, key)) {
                auto r = queue_send("m.room.redaction", {{"redacts", *sent}});
                if (!r) return fail(r.error());
                return {};
            }
            // Neither cancelled nor found as sent, so the queue's own error is the answer.
            return cancelled;
        }
    }
    // No own reaction with this key exists, so one is added. A message still in the queue is named
    // by its transaction id.
    std::string relates = target_of(*target);
    if (relates.empty()) return fail(gone());
    auto r =
        queue_send("m.reaction",
                   {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", relates}, {"key", key}}}});
    if (!r) return fail(r.error());
    return {};
}

// An unsent message is cancelled in the queue and the reason is not used; a sent one gets a
// redaction event.
QueueStatus Timeline::redact(const std::string& item_id, std::optional<std::string> reason) {
    auto target = item(item_id);
    if (!target) return fail(gone());
    // The order of the tests matters: send_state is dereferenced only for a local echo. An echo
    // already marked sent goes on to the redaction.
    if (target->is_local_echo() && target->send_state->kind != SendState::Kind::sent) {
        if (!services_.queue) return fail(gone());
        return services_.queue->cancel(room_id(), *target->txn_id);
    }
    if (!target->event_id) return fail(gone());
    json content = {{"redacts", *target->event_id}};
    // Without a reason the field is left out rather than sent as null.
    if (reason) content["reason"] = *reason;
    auto r = queue_send("m.room.redaction", std::move(content));
    if (!r) return fail(r.error());
    return {};
}

QueueResult<std::string> Timeline::send_attachments(const std::vector<send_queue::Attachment>& files,
                                                    const send_queue::Caption& caption) {
    // This call does not pass through queue_send, so it has to check for the queue itself.
    if (!services_.queue) return fail(QueueError{QueueErrorKind::invalid, "this timeline cannot send"});
    return services_.queue->send_attachments(room_id(), files, caption);
}

}  // namespace drelt::matrix::timeline
