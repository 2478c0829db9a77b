// The group commands, forwarded to the core; the group photo and its page copy made on the picture pool.
#include "bodies/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/groups/group_address.hpp"
#include "drelt/core/groups/group_change.hpp"
#include "drelt/core/groups/group_cmds.hpp"
#include "drelt/core/groups/group_privacy.hpp"
#include "drelt/core/groups/group_remove.hpp"
#include "drelt/core/groups/group_sheet.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/platform/escape.hpp"
#include "files/main_media.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"

namespace drelt::app::peer {

namespace asio = boost::asio;
namespace group = core::group;
using nlohmann::json;

namespace {

Answer status_answer(const Status& s) {
    if (!s) return fail(s.error());
    return null_reply();
}

// The span only points into `s`, so the string must stay alive and unchanged while the span is
// used, including during work on the picture pool.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Picture work on the picture pool; a failure of the work itself is its text.
template <typename T, typename Work>
asio::awaitable<Result<T, std::string>> on_picture_pool(Work work) {
    // Capturing by reference works because `work` and this lambda live in the frame of the outer
    // coroutine, which stays suspended until the pool task ends. The value of a spawned task needs
    // a default, so callers choose an optional as `T`.
    auto task = [&]() -> asio::awaitable<T> { co_return work(); };
    try {
        // The caller's coroutine waits without blocking its thread and resumes on its own
        // executor; an exception thrown by `work` on the pool is rethrown at this point.
        co_return co_await asio::co_spawn(main::picture_pool(), task(), asio::use_awaitable);
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception become text; others travel on to the caller.
        co_return fail(std::string(e.what()));
    }
}

// A page-photo task runs on its own; the command's answer never waits for it.
asio::awaitable<void> start(asio::awaitable<void> task) {
    // Awaiting `start` only launches the task on the current executor. The task may outlive the
    // command and its `Call`, so it must own what it uses, which is why the tasks below take a
    // shared pointer to the core and strings by value.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, std::move(task), platform::report_escape);
}

}  // namespace

boost::asio::awaitable<Answer> group_info(Call& call) {
    // `room` and `wrote` come from the call, which stays alive while this coroutine is suspended.
    auto sheet = co_await group::build_group_sheet(call.core(), call.arg<std::string>("room"),
                                                   std::move(call.arg<std::vector<std::string>>("wrote")));
    if (!sheet) co_return fail(std::move(sheet.error()));
    co_return reply(group::to_json(*sheet));
}

boost::asio::awaitable<Answer> knocks(Call& call) {
    auto count = co_await group::knocks(call.core(), call.arg<std::string>("room"));
    if (!count) co_return fail(std::move(count.error()));
    co_return reply(nlohmann::json(*count));
}

boost::asio::awaitable<Answer> chat_owner(Call& call) {
    auto owner = co_await group::chat_owner(call.core(), call.arg<std::string>("room"));
    if (!owner) co_return fail(std::move(owner.error()));
    co_return reply(nlohmann::json(*owner));
}

boost::asio::awaitable<Answer> group_new(Call& call) {
    auto room =
        co_await group::group_new(call.core(), call.arg<std::string>("name"), call.arg<std::string>("topic"),
                                  std::move(call.arg<std::vector<std::string>>("users")));
    if (!room) co_return fail(std::move(room.error()));
    co_return reply(nlohmann::json(*room));
}

boost::asio::awaitable<Answer> group_invite(Call& call) {
    auto sent = co_await group::group_invite(call.core(), call.arg<std::string>("room"),
                                             call.arg<std::string>("user"));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return null_reply();
}

boost::asio::awaitable<Answer> group_name(Call& call) {
    co_return status_answer(co_await group::group_name(call.core(), call.arg<std::string>("room"),
                                                       call.arg<std::string>("name")));
}

boost::asio::awaitable<Answer> group_topic(Call& call) {
    co_return status_answer(co_await group::group_topic(call.core(), call.arg<std::string>("room"),
                                                        call.arg<std::string>("topic")));
}

boost::asio::awaitable<Answer> group_photo(Call& call) {
    // Without a `path` this stays empty, and the emptiness carries through: `set_group_photo` gets
    // no photo and the page task withdraws its copy.
    std::optional<group::RoomPhoto> photo;
    if (const std::string* path = call.maybe<std::string>("path")) {
        const auto file = media_win::local_path(*path);
        // The permission check comes before the file is opened. Refusal gives the same text as a
        // file that will not decode, so the page cannot tell the two apart.
        if (!produced::may_read(file)) co_return fail(std::string(group::not_a_picture));
        // There are two layers of failure: the outer result fails when the work threw, and an
        // empty optional inside it means the file did not yield a picture. They are checked
        // separately below, since only the first has a text of its own.
        auto made = co_await on_picture_pool<std::optional<group::RoomPhoto>>(
            [&]() -> std::optional<group::RoomPhoto> {
                auto jpeg = media_win::square_jpeg(file, group::room_photo_side);
                if (!jpeg) return std::nullopt;
                // The size is read back from the encoded bytes instead of assuming
                // `room_photo_side`, so the recorded number matches the JPEG that is sent. The
                // picture is square, so the width is enough.
                auto size = media_win::picture_size(bytes_of(*jpeg));
                if (!size) return std::nullopt;
                return group::RoomPhoto{std::move(*jpeg), size->width};
            });
        if (!made) co_return fail(std::move(made.error()));
        if (!*made) co_return fail(std::string(group::not_a_picture));
        // The first star opens the result, the second the optional; both were checked just above.
        photo = std::move(**made);
    }
    std::optional<std::string> kept;
    // This copy must be taken before `photo` is moved into `set_group_photo`, because the page
    // task needs the same bytes afterwards.
    if (photo) kept = photo->jpeg;
    const std::string room = call.arg<std::string>("room");
    auto linked = co_await group::set_group_photo(call.core(), room, std::move(photo));
    if (!linked) co_return fail(std::move(linked.error()));
    // The page copy is touched only after the room photo was changed successfully and the core
    // answered true. With no new photo `kept` is empty, which makes the task withdraw the page
    // copy.
    if (*linked) co_await start(group_photo_task(call.ctx.core, room, std::move(kept)));
    co_return null_reply();
}

boost::asio::awaitable<Answer> group_admin(Call& call) {
    co_return status_answer(co_await group::group_admin(
        call.core(), call.arg<std::string>("room"), call.arg<std::string>("user"), call.arg<bool>("admin")));
}

boost::asio::awaitable<Answer> group_kick(Call& call) {
    co_return status_answer(co_await group::group_kick(call.core(), call.arg<std::string>("room"),
                                                       call.arg<std::string>("user")));
}

boost::asio::awaitable<Answer> group_right(Call& call) {
    co_return status_answer(co_await group::group_right(
        call.core(), call.arg<std::string>("room"), call.arg<std::uint8_t>("which"), call.arg<bool>("all")));
}

boost::asio::awaitable<Answer> group_type(Call& call) {
    std::optional<std::string> address;
    // The address is copied, and a missing one stays nullopt, so the core can tell "no address
    // given" from an address that is an empty string.
    if (const std::string* a = call.maybe<std::string>("address")) address = *a;
    const std::string room = call.arg<std::string>("room");
    auto link = co_await group::group_type(call.core(), room, std::move(address));
    if (!link) co_return fail(std::move(link.error()));
    // There are three outcomes: an error, success without a link, and success with one. Without a
    // link the reply is null and no page photo is prepared.
    if (!*link) co_return null_reply();
    // The photo is fetched, shrunk and published in the background, so the link is returned
    // without waiting for it, and a failure there does not fail this command.
    co_await start(group_page_photo_task(call.ctx.core, room));
    co_return reply(json(**link));
}

boost::asio::awaitable<Answer> group_kind(Call& call) {
    auto kind = co_await group::group_kind(call.core(), call.arg<std::string>("room"));
    if (!kind) co_return fail(std::move(kind.error()));
    co_return reply(group::to_json(*kind));
}

boost::asio::awaitable<Answer> group_link(Call& call) {
    const std::string room = call.arg<std::string>("room");
    auto link = co_await group::group_link(call.core(), room, call.arg<bool>("reset"));
    if (!link) co_return fail(std::move(link.error()));
    // This runs after each successful call whatever `reset` was, so merely asking for the link
    // also publishes the page photo again.
    co_await start(group_page_photo_task(call.ctx.core, room));
    co_return reply(json(*link));
}

boost::asio::awaitable<Answer> group_history(Call& call) {
    co_return status_answer(
        co_await group::group_history(call.core(), call.arg<std::string>("room"), call.arg<bool>("on")));
}

boost::asio::awaitable<Answer> group_flag(Call& call) {
    co_return status_answer(co_await group::group_flag(call.core(), call.arg<std::string>("room"),
                                                       call.arg<std::string>("key"), call.arg<bool>("on")));
}

boost::asio::awaitable<Answer> set_room_dm_mode(Call& call) {
    co_return status_answer(co_await group::set_room_dm_mode(call.core(), call.arg<std::string>("room"),
                                                             call.arg<std::string>("mode")));
}

boost::asio::awaitable<Answer> room_dm_mode(Call& call) {
    auto mode = co_await group::room_dm_mode(call.core(), call.arg<std::string>("room"));
    if (!mode) co_return fail(std::move(mode.error()));
    co_return reply(json(*mode));
}

boost::asio::awaitable<Answer> remove_chat(Call& call) {
    co_return status_answer(
        co_await group::remove_chat(call.core(), call.arg<std::string>("room"), call.arg<bool>("all")));
}

asio::awaitable<void> group_photo_task(std::shared_ptr<core::Core> core, std::string room,
                                       std::optional<std::string> jpeg) {
    // The face stays empty in three cases: no photo was given, the pool work threw, or no small
    // JPEG could be made. All three reach the same publish call.
    std::optional<std::string> face;
    if (jpeg) {
        // `jpeg` is a parameter held in this coroutine's frame, so the bytes stay valid while the
        // pool reads them through the span.
        auto made = co_await on_picture_pool<std::optional<std::string>>(
            [&] { return media_win::small_jpeg(bytes_of(*jpeg)); });
        if (made) face = std::move(*made);
    }
    // A face that could not be made withdraws the old one.
    co_await group::publish_group_face(*core, std::move(face), std::move(room));
}

// Unlike `group_photo_task`, a failure here leaves the published face as it is, since the room
// photo itself has not changed. Only a room that has no photo gets its face withdrawn.
asio::awaitable<void> group_page_photo_task(std::shared_ptr<core::Core> core, std::string room) {
    auto photo = co_await group::room_photo_bytes(*core, room);
    // An error means the photo could not be fetched, which says nothing about whether one exists.
    // It is kept apart from the empty optional below, or a failed fetch would remove a good page
    // photo.
    if (!photo) {
        core::journal::write(true, "фото группы для страницы: " + photo.error());
        co_return;
    }
    if (!*photo) {
        // `room` is moved away here, so the return that follows is needed: the publish at the end
        // uses it too.
        co_await group::publish_group_face(*core, std::nullopt, std::move(room));
        co_return;
    }
    auto made = co_await on_picture_pool<std::optional<std::string>>(
        [&] { return media_win::small_jpeg(bytes_of(**photo)); });
    // Work that threw and bytes that did not decode end in one journal line; the exception's text
    // is not kept.
    if (!made || !*made) {
        core::journal::write(true, "фото группы для страницы не разобралось");
        co_return;
    }
    co_await group::publish_group_face(*core, std::move(*made), std::move(room));
}

}  // namespace drelt::app::peer
