/*
 * Connects a room's model to live events, receipts, the send queue, the store and the server.
 * Incoming events are decrypted and their senders looked up without the lock, then applied through
 * change(), which holds mutex_ while it alters the model, raises the version and publishes the
 * batch. build() loads stored profiles and cached events first, then follows the queue and adds
 * its waiting echoes. Reply targets that are not loaded are fetched by a coroutine and join the
 * model as related events.
 */
#include "drelt/matrix/timeline/timeline.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "drelt/matrix/api/rooms.hpp"
#include "drelt/platform/escape.hpp"
#include "event_view.hpp"

namespace drelt::matrix::timeline {

namespace asio = boost::asio;
using detail::object_at;
using detail::string_at;

namespace {

// A member's name and picture from its member event. A leave or a ban usually carries neither: the ones the
// member had before stay, from the event's previous content.
Profile member_profile(const json& event) {
    const json* source = &object_at(event, "content");
    const std::string membership = string_at(*source, "membership");
    // The whole source is switched, so the picture is then read from the previous content too. A
    // leave that still carries a name is used as it is.
    if ((membership == "leave" || membership == "ban") && string_at(*source, "displayname").empty())
        source = &object_at(object_at(event, "unsigned"), "prev_content");
    Profile p;
    if (std::string name = string_at(*source, "displayname"); !name.empty()) p.display_name = std::move(name);
    if (std::string avatar = string_at(*source, "avatar_url"); !avatar.empty())
        p.avatar_url = std::move(avatar);
    return p;
}

bool is_member_event(const json& event) {
    // An empty state key names no user and is refused.
    return string_at(event, "type") == "m.room.member" && detail::is_state_event(event) &&
           !string_at(event, "state_key").empty();
}

}  // namespace

json decrypted_form(const json& envelope, const json& payload) {
    // Only the type and content come from the payload; the id, sender and timestamp stay those of
    // the envelope.
    json out = envelope;
    out["type"] = string_at(payload, "type");
    json content = object_at(payload, "content");
    const json& clear = object_at(envelope, "content");
    // A relation inside the payload wins; the clear one fills in when the payload has none.
    if (!content.contains("m.relates_to") && clear.contains("m.relates_to"))
        content["m.relates_to"] = clear["m.relates_to"];
    out["content"] = std::move(content);
    return out;
}

Timeline::Timeline(TimelineServices services, TimelineSetup setup)
    : services_(std::move(services)),
      setup_(std::move(setup)),
      model_(TimelineOptions{
          services_.client && services_.client->user_id() ? services_.client->user_id()->str() : "",
          setup_.filter ? setup_.filter : default_event_filter, setup_.day_of}),
      changes_(setup_.change_capacity) {}

Timeline::~Timeline() {
    changes_.close();
}

// The function runs with the mutex held and should use only the model it is given, not call back
// into the timeline's locking methods. An empty batch leaves the version alone and publishes
// nothing. Publishing under the same lock keeps the batches in the order they were made.
void Timeline::change(const std::function<ChangeBatch(TimelineModel&)>& f) {
    std::lock_guard lock(mutex_);
    ChangeBatch batch = f(model_);
    if (batch.empty()) return;
    ++version_;
    changes_.publish(batch);
}

std::uint64_t Timeline::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

asio::awaitable<MxResult<std::shared_ptr<Timeline>>> Timeline::build(TimelineServices services,
                                                                     TimelineSetup setup) {
    if (!services.client || !services.store)
        co_return fail(Error::invalid("a timeline needs a client and a store"));
    auto timeline = std::shared_ptr<Timeline>(new Timeline(std::move(services), std::move(setup)));
    // Names are loaded before the events, so the first items can already show them.
    timeline->load_profiles();
    // A pinned timeline gets profiles only: it neither reads recent events here nor follows the
    // send queue.
    if (timeline->setup_.focus == Focus::pinned_events) co_return timeline;

    auto loaded = co_await timeline->load_from_cache(timeline->setup_.initial_events);
    if (!loaded) co_return fail(std::move(loaded.error()));
    if (auto& queue = timeline->services_.queue) {
        // The listener holds a weak pointer, so the queue does not keep the timeline alive.
        std::weak_ptr<Timeline> weak = timeline;
        timeline->queue_token_ = queue->listen(timeline->room_id(), [weak](const send_queue::QueueUpdate& u) {
            if (auto self = weak.lock()) self->on_queue_update(u);
        });
        // Listening starts before the waiting echoes are read, so one added in between is not
        // missed. One seen both ways is added once, because the model ignores a known transaction
        // id.
        for (auto& queued : queue->echoes(timeline->room_id())) {
            timeline->change([&](TimelineModel& m) {
                auto batch = m.add_local_echo(queued.echo);
                auto state = m.set_send_state(queued.echo.txn_id, queued.state);
                // Batches may be joined only in the order they were made, as the indices of the
                // second assume the first has been applied.
                batch.insert(batch.end(), state.begin(), state.end());
                return batch;
            });
        }
    }
    timeline->fetch_missing_replies();
    co_return timeline;
}

std::vector<TimelineItem> Timeline::items() const {
    std::lock_guard lock(mutex_);
    return model_.items();
}

std::pair<std::vector<TimelineItem>, Broadcast<ChangeBatch>::Receiver> Timeline::subscribe() {
    // The snapshot and the subscription share one lock, so no batch falls between them and none
    // already in the snapshot is received again.
    std::lock_guard lock(mutex_);
    return {model_.items(), changes_.subscribe()};
}

std::optional<EventItem> Timeline::item(const std::string& item_id) const {
    std::lock_guard lock(mutex_);
    // Returns a copy, because the model's pointer is valid only until the next change.
    if (const EventItem* e = model_.find_item(item_id)) return *e;
    return std::nullopt;
}

ReceivedEvent Timeline::decrypt(const json& event, const std::optional<Decryption>& known) {
    if (string_at(event, "type") != "m.room.encrypted") return {event, known};
    // Without a decryptor, or when decryption fails, the envelope comes back unchanged. Callers
    // recognize this by the type still being "m.room.encrypted".
    if (!services_.decryptor) return {event, std::nullopt};
    auto payload = services_.decryptor->decrypt(room_id(), event);
    if (!payload) return {event, std::nullopt};
    return {decrypted_form(event, payload->event), payload->decryption};
}

void Timeline::add_live_events(std::span<const ReceivedEvent> events) {
    std::vector<ReceivedEvent> ready;
    ready.reserve(events.size());
    for (const ReceivedEvent& e : events) ready.push_back(decrypt(e.event, e.decryption));
    // A first-time sender's member event came in the answer's state (members are loaded lazily), which
    // the store holds by now.
    learn_senders(ready);
    change([&](TimelineModel& m) {
        auto batch = m.push_back_events(std::span<const ReceivedEvent>(ready));
        // Renames, joins and leaves of this batch, in order: the names shown follow them.
        std::vector<std::pair<std::string, Profile>> members;
        for (const ReceivedEvent& e : ready)
            if (is_member_event(e.event))
                members.emplace_back(string_at(e.event, "state_key"), member_profile(e.event));
        // Events and profiles go out as one batch, so subscribers never see the events without the
        // names that came with them. If someone is renamed twice in the batch, the later name
        // stays.
        auto more = m.set_profiles(std::move(members));
        batch.insert(batch.end(), more.begin(), more.end());
        return batch;
    });
    fetch_missing_replies();
}

void Timeline::add_live_events(std::span<const json> events) {
    std::vector<ReceivedEvent> clear;
    clear.reserve(events.size());
    for (const json& e : events) clear.push_back({e, std::nullopt});
    add_live_events(std::span<const ReceivedEvent>(clear));
}

void Timeline::add_receipts(const json& receipt_content) {
    if (!receipt_content.is_object()) return;
    change([&](TimelineModel& m) {
        ChangeBatch all;
        // The content nests event id, receipt type, user, then the timestamp and thread.
        for (const auto& [event_id, types] : receipt_content.items()) {
            for (const char* type : {"m.read", "m.read.private"}) {
                const json& users = object_at(types, type);
                for (const auto& [user, info] : users.items()) {
                    // Only the main timeline's receipts: unthreaded, or of the "main" thread.
                    std::string thread = string_at(info, "thread_id");
                    if (!thread.empty() && thread != "main") continue;
                    // Public and private receipts share one slot per user, and the model refuses
                    // to move it back between loaded events. A user with m.read at position 8 and
                    // m.read.private at 5 stays at 8.
                    auto batch = m.set_receipt(user, event_id, detail::int_at(info, "ts"));
                    all.insert(all.end(), batch.begin(), batch.end());
                }
            }
        }
        return all;
    });
}

void Timeline::set_fully_read(const std::string& event_id) {
    change([&](TimelineModel& m) { return m.set_fully_read(event_id); });
}

void Timeline::set_profile(const std::string& user_id, Profile profile) {
    change([&](TimelineModel& m) { return m.set_profile(user_id, std::move(profile)); });
}

void Timeline::load_profiles() {
    // Null stands for all members of the room, unlike an empty list, which would look up nobody.
    apply_stored_profiles(nullptr);
}

void Timeline::learn_senders(std::span<const ReceivedEvent> events) {
    std::vector<std::string> unknown;
    {
        std::lock_guard lock(mutex_);
        for (const ReceivedEvent& e : events) {
            std::string sender = string_at(e.event, "sender");
            // A sender who writes several events in one batch is looked up once.
            if (sender.empty() || model_.has_profile(sender) ||
                std::find(unknown.begin(), unknown.end(), sender) != unknown.end())
                continue;
            unknown.push_back(std::move(sender));
        }
    }
    // The lock is released by now: the store is read without it, and change() takes it again.
    if (!unknown.empty()) apply_stored_profiles(&unknown);
}

void Timeline::apply_stored_profiles(const std::vector<std::string>* users) {
    std::vector<std::pair<std::string, Profile>> found;
    auto take = [&](const std::string& user, const std::string& text) {
        // Parsing without exceptions turns broken text into a discarded value, which fails the
        // member check and is skipped.
        json event = json::parse(text, nullptr, false);
        if (is_member_event(event) && string_at(event, "state_key") == user)
            found.emplace_back(user, member_profile(event));
    };
    auto& state = services_.store->state();
    if (!users) {
        auto entries = state.state_of_type(room_id(), "m.room.member");
        if (!entries) return;  // the names stay localparts until the next member event
        for (const auto& e : *entries) take(e.state_key, e.event);
    } else {
        for (const auto& user : *users) {
            auto stored = state.state(room_id(), "m.room.member", user);
            // A failed read is not recorded, so the user can be looked up again with a later
            // event.
            if (!stored) continue;
            if (*stored)
                take(user, **stored);
            else
                found.emplace_back(user, Profile{});  // none: not looked up again for every event
        }
    }
    if (found.empty()) return;
    change([&](TimelineModel& m) { return m.set_profiles(std::move(found)); });
}

void Timeline::retry_decryption() {
    if (!services_.decryptor) return;
    std::vector<std::pair<std::string, json>> pending;
    {
        std::lock_guard lock(mutex_);
        for (const auto& id : model_.undecryptable_event_ids())
            if (const json* e = model_.event_json(id)) pending.emplace_back(id, *e);
    }
    for (const auto& [event_id, envelope] : pending) {
        const std::string& id = event_id;  // a plain reference: the lambda below may capture it
        ReceivedEvent plain = decrypt(envelope);
        // Still unreadable: the model and the cache keep the envelope for a later try.
        if (string_at(plain.event, "type") == "m.room.encrypted") continue;
        // Each event that becomes readable goes out as its own batch, so results show as they
        // come.
        change([&](TimelineModel& m) { return m.replace_event(id, plain.event, plain.decryption); });
        // The cache keeps the readable form, so the next build need not decrypt again.
        (void)services_.store->events().replace_event(room_id(), id, plain.event.dump(), plain.decryption);
    }
}

void Timeline::add_decrypted(const json& event, const std::optional<Decryption>& decryption) {
    const std::string id = string_at(event, "event_id");
    // An event that is still encrypted must not overwrite one that may already be readable.
    if (id.empty() || string_at(event, "type") == "m.room.encrypted") return;
    {
        std::lock_guard lock(mutex_);
        const json* loaded = model_.event_json(id);
        if (!loaded) return;
        const bool undecrypted = string_at(*loaded, "type") == "m.room.encrypted";
        // Copied while locked. A clear event has no decryption data and is left alone; a readable
        // one is replaced only if both verdicts are present and differ.
        const auto held = model_.decryption_of(id);
        // Only what was unreadable, or a decrypted event whose verdict moved: never a clear event.
        if (!undecrypted && !(held && decryption && *held != *decryption)) return;
    }
    change([&](TimelineModel& m) { return m.replace_event(id, event, decryption); });
    // The reply named by the event may point to a target that is not loaded.
    fetch_missing_replies();
}

void Timeline::on_queue_update(const send_queue::QueueUpdate& u) {
    using Kind = send_queue::QueueUpdate::Kind;
    change([&](TimelineModel& m) -> ChangeBatch {
        switch (u.kind) {
            case Kind::added:
                // The echo's fields are filled by position, so their order here must follow the
                // struct's.
                return m.add_local_echo({u.txn_id, u.event_type, u.content, u.timestamp});
            case Kind::state:
                return m.set_send_state(u.txn_id, u.state);
            case Kind::progress:
                return m.set_upload_progress(u.txn_id, u.state.upload_done, u.state.upload_total);
            case Kind::content:
                return m.replace_local_content(u.txn_id, u.content);
            case Kind::removed:
                return m.remove_local_echo(u.txn_id);
        }
        return {};
    });
}

void Timeline::fetch_missing_replies() {
    std::vector<std::string> wanted;
    {
        std::lock_guard lock(mutex_);
        for (auto& id : model_.missing_reply_targets())
            if (std::find(fetching_replies_.begin(), fetching_replies_.end(), id) ==
                fetching_replies_.end()) {
                // Marked under the same lock as the check, so two calls at once do not request the
                // same target twice.
                fetching_replies_.push_back(id);
                wanted.push_back(id);
            }
    }
    if (wanted.empty()) return;
    asio::co_spawn(services_.client->http()->executor(), fetch_replies(std::move(wanted)),
                   platform::report_escape);
}

asio::awaitable<void> Timeline::fetch_replies(std::vector<std::string> event_ids) {
    std::weak_ptr<Timeline> weak = weak_from_this();
    auto client = services_.client;
    const std::string room = room_id();
    for (const auto& id : event_ids) {
        json event;
        if (auto self = weak.lock()) {
            auto cached = self->services_.store->events().find(room, id);
            // Three things may be missing: a successful read, an entry for the id, and an event in
            // that entry. In each case `event` stays null and the server is asked.
            if (cached && *cached)
                if (auto* e = std::get_if<store::CachedEvent>(&(*cached)->entry))
                    event = json::parse(e->json, nullptr, false);
        } else {
            co_return;
        }
        // Also true for cached text that did not parse, so a damaged entry is fetched again.
        if (!event.is_object()) {
            api::GetEvent get{room, id};
            auto answer = co_await client->send(get);
            if (!answer) continue;  // unreadable or gone: the reply shows without its target
            event = *answer;
        }
        // Locked anew for each target: no strong pointer is held during the request, so a slow
        // answer does not keep the timeline alive.
        auto self = weak.lock();
        if (!self) co_return;
        ReceivedEvent ready = self->decrypt(event);
        // The sender's profile is learned first, so the quoted event can show a name as soon as it
        // is added.
        self->learn_senders(std::span<const ReceivedEvent>(&ready, 1));
        self->change([&](TimelineModel& m) { return m.add_related_event(ready.event); });
    }
}

}  // namespace drelt::matrix::timeline
