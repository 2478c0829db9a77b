// Starting or joining a chat's call: rights, members and their devices, stale own records, the intent,
// the encryption mode, the page's address, the homeserver's member events and the widget task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "drelt/core/base/guard.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/call_widget.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/api/account.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/matrix/room/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/matrix/timeline/hooks.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core::call {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Prepares a chat's call and hands back what is needed to show it: the page address, the widget
// id, the driver handle, the member records and the task. start_call first settles rights, members
// and devices, then withdraws this device's stale records, and only after that decides between
// starting and joining, because the intent and the address depend on it. Missing rights, a missing
// session, room or id, or a failed address end the start; gaps in member, device or profile data
// are journalled or replaced by a fallback. The widget task is spawned last and runs on after the
// launch is returned.
std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

// The room's members by user id with whether each is joined, from the local store.
std::map<std::string, bool> local_joined(const group::Connected& c, const std::string& room) {
    // An unreadable store gives an empty map, the same as a room with no members.
    std::map<std::string, bool> out;
    auto members = matrix::room::stored_members(c.account->store()->state(), room);
    if (!members) return out;
    // Members who left or are only invited stay in the map as false, so callers must test the
    // value and not mere presence.
    for (const auto& m : *members) out[m.user_id] = m.membership == matrix::room::Membership::join;
    return out;
}

// Asks the cheapest source first: the room's own flag, then whether its absence is certain, then
// the encryptor. With no encryptor or no answer the room counts as encrypted, so doubt never leads
// to an unencrypted call.
asio::awaitable<bool> room_encrypted(const group::Connected& c, const matrix::room::RoomInfo& room) {
    if (room.is_encrypted()) co_return true;
    if (room.encryption_known) co_return false;
    const auto encryptor = c.account->sending().encryptor;
    if (!encryptor) co_return true;
    auto asked = co_await encryptor->is_encrypted(room.room_id);
    // Not learnt: the safer mode.
    co_return !asked || *asked;
}

// A failed request, a missing name and an empty name all fall back to the local part of the user
// id.
asio::awaitable<std::string> display_name(const group::Connected& c, const std::string& me) {
    matrix::api::GetProfile ask{me};
    auto got = co_await c.mx().send(std::move(ask));
    if (got && got->displayname && !got->displayname->empty()) co_return *got->displayname;
    co_return group::user_local_part(me);
}

}  // namespace

asio::awaitable<Result<CallLaunch, std::string>> start_call(std::shared_ptr<Core> core, std::string room_id,
                                                           bool video) {
    auto connected = co_await group::connect(*core);
    if (!connected) co_return fail(std::move(connected.error()));
    group::Connected c = std::move(*connected);
    auto found = group::room_by_id(c, room_id);
    if (!found) co_return fail(std::move(found.error()));
    matrix::room::RoomInfo room = std::move(*found);
    const auto own = c.mx().user_id();
    if (!own) co_return fail(std::string(not_connected));
    const std::string me = own->str();

    // False makes the plan use our real level. This fails only when that level is too low to send
    // call-member records; a room that stays closed to others does not stop us.
    if (auto opened = co_await open_calls_to_all(c, room, me, false); !opened) co_return fail(opened.error());

    if (c.sync)
        if (auto loaded = co_await c.sync->load_members(room.room_id); !loaded)
            journal::write(true, "участники чата не подгрузились: " + loaded.error().describe());
    {
        auto stored = c.account->store()->state().state_of_type(room.room_id, "m.room.member");
        journal::write(false, "звонок: записей участников в базе " + std::to_string(stored ? stored->size() : 0));
    }
    // Built after load_members so that the store is as full as it can be; if loading failed, the
    // list holds whoever was already known.
    std::vector<std::string> others;
    for (const auto& [user, joined] : local_joined(c, room.room_id))
        if (joined && user != me) others.push_back(user);

    auto e2ee = c.account->e2ee();
    std::size_t devices = 0;
    if (e2ee && !others.empty()) {
        // The refresh comes before the count below, which would otherwise miss devices not yet
        // fetched. A partial refresh is tolerated.
        if (!co_await e2ee->refresh_devices(others))
            journal::write(true, "устройства участников звонка запросились не у всех");
        for (const auto& user : others) devices += e2ee->known_devices(user);
    }
    journal::write(false, "звонок: участников кроме меня " + std::to_string(others.size()) + ", их устройств известно " +
                              std::to_string(devices));

    const bool dm = room.is_direct();
    // Must come before the check for a running call: a record left by an earlier call of ours
    // would pass for a live one, and we would join an empty call instead of starting it.
    auto removed = co_await clear_own_call_members(c, room);
    if (c.sync)
        if (auto fresh = c.sync->rooms().get(room.room_id)) room = std::move(*fresh);
    bool running = false;
    // With nothing withdrawn, or the withdrawal failed, the room's list is taken as it stands.
    if (!removed || *removed == 0) {
        running = !room.active_call(now_ms()).empty();
    } else {
        // The records just withdrawn may still be listed as ours.
        for (const auto& user : room.call_participant_users(now_ms()))
            if (user != me) running = true;
    }

    // Starting a group call needs the level for the notification event; joining one that runs does
    // not, and neither does a direct chat. Unreadable levels let the start go on.
    if (!dm && !running) {
        auto levels = co_await group::read_power_levels(c, room);
        if (levels && group::user_level(*levels, me) < group::event_level(levels->content, notification_type, false))
            co_return fail(std::string(admins_only));
    }
    const std::string intent = call_intent(dm, running, video);
    const bool encrypted = co_await room_encrypted(c, room);
    // One id serves the address, the driver and the launch, and it has to be the same in all three
    // for the page and the driver to mean the same widget.
    auto widget = random_id();
    if (!widget) co_return fail("id виджета не получился: " + widget.error());

    matrix::widget::ElementCallSettings settings;
    settings.base_url = call_page;
    settings.widget_id = *widget;
    settings.per_participant_e2ee = encrypted;
    settings.intent = intent;
    matrix::widget::SessionValues values;
    values.user_id = me;
    values.room_id = room.room_id;
    values.display_name = co_await display_name(c, me);
    if (auto session = c.mx().session(); session && !session->device_id.empty()) values.device_id = session->device_id;
    values.homeserver = c.mx().homeserver();
    auto url = matrix::widget::compose_call_url(settings, values, {client_id, "ru", "dark"});
    if (!url) co_return fail(std::move(url.error()));
    // Comes after composing because it rewrites the options of the finished address.
    set_widget_options(*url, dm);

    // If the request fails, the records stay empty and the call still starts.
    auto members = std::make_shared<ServerMembers>();
    {
        matrix::api::ApiRequest r;
        r.method = "GET";
        r.path = matrix::api::path("/_matrix/client/v3/rooms/", matrix::api::seg(room.room_id), "/members");
        auto answer = co_await c.mx().call(std::move(r));
        if (!answer)
            journal::write(true, "участники с сервера не пришли: " + answer.error().describe());
        else
            members->records = member_records(*answer, room.room_id);
    }
    {
        // The comparison feeds the journal only. It walks the server's records, so a user known
        // only locally is not counted as differing: with A and B joined on the server and A and C
        // locally, B alone makes it 1.
        const auto local = local_joined(c, room.room_id);
        std::size_t engine = 0, server = 0, differ = 0;
        for (const auto& [user, joined] : local) engine += joined;
        for (const auto& [user, record] : members->records) {
            const bool joined =
                matrix::api::text(matrix::api::object_at(record, "content"), "membership") == "join";
            server += joined;
            auto it = local.find(user);
            if (joined != (it != local.end() && it->second)) ++differ;
        }
        journal::write(false, "участники: у движка вступивших " + std::to_string(engine) + ", на сервере " +
                                  std::to_string(server) + ", расходятся " + std::to_string(differ));
    }

    // The two ends of one widget channel: the driver goes to the task spawned here, the handle to
    // the caller through the launch.
    auto [driver, handle] = matrix::widget::WidgetDriver::create({*widget, room.room_id});
    CallWidget running_widget{c, room, driver};
    const auto ex = co_await asio::this_coro::executor;
    // Spawned and not awaited, so the launch can be returned while the widget task is running.
    guard::spawn(ex, "звонок: виджет", call_widget_task(std::move(running_widget)));

    journal::write(false, "звонок: " + describe_call(dm, running, video) + ", " +
                              (encrypted ? "шифрование участников" : "без шифрования"));
    // member_cleanup_task reads this flag before each room and stops once it is set, so it does
    // not go on to withdraw the new call's record. It is set after the last failure exit, so a
    // start that failed never leaves it on.
    call_active().store(true);
    CallLaunch launch;
    launch.url = std::move(*url);
    launch.widget = *widget;
    launch.driver = std::move(handle);
    launch.members = std::move(members);
    launch.task = std::make_shared<WidgetTask>(driver);
    co_return launch;
}

}  // namespace drelt::core::call
