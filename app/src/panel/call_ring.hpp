#pragma once
// The incoming ring: a core's "call_in" report turned into nothing, a missed call, a notice or a ring; the
// one current ring with its melody, shown under the panel's clock or in the popup at the screen edge; and
// answering or declining it.
//
// Locks: the ring lock guards the current ring only; it is held for a test, a copy, taking the ring out or
// starting one, never across a wait, never while the popup is built, and never with the call-window lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "drelt/platform/result.hpp"
#include "commands/command.hpp"

namespace drelt::app {
class App;
}

namespace drelt::app::call {

// The payload of "call_in", each key read on its own with its default.
struct CallIn {
    std::string room;
    std::string event;
    std::string title = "Звонок";
    bool video = false;
    bool ring = false;
    std::uint64_t left = 0;
    bool barred = false;
};
CallIn read_call_in(const nlohmann::ordered_json& payload);

enum class RingOutcome {
    nothing,         // the call window runs for that very room
    missed_talking,  // "Звонил, пока ты разговаривал"
    missed,          // "Пропущенный звонок"
    ring,
    started,         // "Начался звонок в чате"
};
// Below this many milliseconds left, a ring is not started.
inline constexpr std::uint64_t min_ring_left = 2000;
RingOutcome decide_ring(const CallIn& in, const std::optional<std::string>& live_room, bool ring_current);

// What follows a ring to its end elsewhere: started with the ring, it answers how to stop it.
using RingFollower = std::function<std::function<void()>(const std::string& room, const std::string& event,
                                                         const std::string& title, std::uint64_t left)>;
void set_ring_follower(RingFollower follower);
// The shell's follower: the core's wait on the run time, then the ring taken off and, when nobody answered
// and no call runs, the room marked missed.
void follow_rings(App* app);
boost::asio::awaitable<void> await_ring_outcome(App* app, std::string room, std::string event, std::uint64_t left);

// Shell side: the app (null in tests without windows).
void dispatch_ring(App* app, const nlohmann::ordered_json& payload);

struct TakenRing {
    std::string room;
    std::string event;
    bool video = false;
};
// Ends the current ring (only the one of that event when given); of racing callers exactly one gets it.
std::optional<TakenRing> take_ring(App* app, const std::optional<std::string>& event);
// Marks the room as a missed call and writes the ring notice.
void notify_call(const std::string& room, const std::string& text);
void ring_notice(const std::string& text);

bool ring_current();
// {title, video} of the current ring.
std::optional<nlohmann::ordered_json> ring_info_json();

// The popup, main thread only except ring_to_popup.
void ring_to_popup(App& app);
drelt::Status show_ring_popup(App& app);
void show_ring_popup_on_main(App& app);
void close_ring_popup(App& app);
// The popup's top-left corner on a monitor (physical pixels) for the panel's side.
struct PopupSpot {
    int x = 0, y = 0;
};
PopupSpot popup_spot(int mx, int my, int mw, int mh, double scale, bool right);

// The melody thread's body: loops the theme's incoming-call sound until the flag is set.
void play_ringtone(std::shared_ptr<std::atomic<bool>> stop);

// The popup's webview, made by the shell (null: no popup can be made).
void set_popup_view_maker(std::function<void*()> make);

Answer ring_info(Call& call);
boost::asio::awaitable<Answer> ring_answer(Call& call);
boost::asio::awaitable<Answer> ring_decline(Call& call);

}  // namespace drelt::app::call
