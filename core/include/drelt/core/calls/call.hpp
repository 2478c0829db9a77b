#pragma once
// Calls in the core: who may take part in a chat's call (the level call-member records need), this
// device's call-member records left without a leave, and the call page's widget id, address options and
// journal words.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/core/groups/group.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/room/room_info.hpp"
#include "drelt/matrix/store/state_store.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::call {

inline constexpr const char* member_type = "org.matrix.msc3401.call.member";
inline constexpr const char* notification_type = "org.matrix.msc4075.rtc.notification";
inline constexpr const char* no_call_right =
    "В этом чате у тебя нет права на звонки. Пусть позвонит собеседник — его приложение откроет звонки всем.";
inline constexpr const char* admins_only = "Начинать звонок в этой группе могут только админы.";
// The own level when the caller vouches that the user has just made the chat.
inline constexpr std::int64_t trusted_level = INT64_MAX;

// True from a launched call until its launch is released; the start-up clean-up stops when it is set.
std::atomic<bool>& call_active();

// --- call rights ----------------------------------------------------------------------------------

// What opening calls to all comes to for one power-levels content.
struct RightsPlan {
    enum class Kind { nothing, lower, refuse, refuse_no_right };
    Kind kind = Kind::nothing;
    std::int64_t need = 0, fallback = 0, mine = 0, change = 0;
    nlohmann::json content;  // for `lower`: the whole content with call-member records at `fallback`
};
RightsPlan plan_open_calls(const group::PowerLevels& levels, std::string_view own_user, bool trusted);

// Lowers the level call-member records need to the room's default user level where the own user may;
// the user's sentence when the user can neither call nor change the rights.
boost::asio::awaitable<Status> open_calls_to_all(const group::Connected& c, const matrix::room::RoomInfo& room,
                                                 std::string own_user, bool trusted);
// In a direct chat (or one just made), opens calls to both sides when only one may; journals only.
boost::asio::awaitable<void> check_call_rights(group::Connected c, matrix::room::RoomInfo room, bool just_created);

// --- own call-member records ----------------------------------------------------------------------

// Whether a record's state key is this device's own, in one of the forms call pages write.
bool own_record_key(std::string_view state_key, std::string_view user, std::string_view device);
// The state keys of this device's live records among the stored ones, in the store's order.
std::vector<std::string> own_live_records(const std::vector<matrix::store::StateEntry>& stored,
                                          std::string_view user, std::string_view device);

// Withdraws this device's live records in the room (content {}); how many went, or the failure to read.
boost::asio::awaitable<Result<std::size_t, std::string>> clear_own_call_members(const group::Connected& c,
                                                                                 const matrix::room::RoomInfo& room);
boost::asio::awaitable<Result<std::size_t, std::string>> clear_own_call_members(Core& core,
                                                                                 const matrix::room::RoomInfo& room);
// From a thread outside the run time: runs the clean-up of the room there and waits; every failure is
// silent. Never call it on a run-time thread.
void clear_own_call_members_blocking(const boost::asio::any_io_executor& ex, const std::shared_ptr<Core>& core,
                                     const std::string& room_id);

struct CallTiming {
    std::chrono::milliseconds cleanup_wait{15'000};
};
CallTiming& call_timing();

// The session start's pass over every joined room after the wait; ends early once a call is launched.
boost::asio::awaitable<void> member_cleanup_task(std::shared_ptr<Core> core, group::Connected c);
void spawn_member_cleanup(const boost::asio::any_io_executor& ex, const std::shared_ptr<Core>& core,
                          group::Connected c);

// --- the call page --------------------------------------------------------------------------------

// A random version-4 UUID in its text form, from the system's random source.
Result<std::string, std::string> random_id();
std::string uuid_text(const std::uint8_t (&bytes)[16]);

// Header off, the ring or the announcement, and a group's voice intents, in the address's fragment.
void set_widget_options(std::string& address, bool dm);
// "вход"/"начало", "личный"/"группа", and a direct chat's ", видео"/", голос".
std::string describe_call(bool dm, bool joining, bool video);
// Element Call's intent for the chat kind, a running call and the camera.
std::string call_intent(bool dm, bool running, bool video);

}  // namespace drelt::core::call

namespace drelt::core::chat {
// The open chat's one check of a direct chat's call rights; runs to its end even when the chat closes.
boost::asio::awaitable<void> call_rights_task(std::shared_ptr<Core> core, std::string room_id);
}  // namespace drelt::core::chat
