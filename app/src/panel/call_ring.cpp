// The incoming ring: the decision, the one current ring, its melody and popup, answering and declining.
#include "panel/call_ring.hpp"

#include <gst/gst.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/core/chats/alerts.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/room/call_decline.hpp"
#include "drelt/matrix/timeline/hooks.hpp"
#include "drelt/platform/random.hpp"
#include "base/app.hpp"
#include "panel/call.hpp"
#include "panel/call_host.hpp"

namespace drelt::app::call {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::journal::write;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct RingState {
    std::string room, event, title;
    bool video = false;
    std::shared_ptr<std::atomic<bool>> stop;
    std::function<void()> abort_follower;
};
// The ring lock and what it guards.
std::mutex ring_m;
std::optional<RingState> ring_state;

std::mutex follower_m;
RingFollower follower;
std::function<void*()> popup_view_maker;

GtkWindow* popup_window = nullptr;  // the window labelled "ring"; main thread only

void emit(std::string_view name, std::string payload) {
    auto hooks = host_hooks();
    if (hooks.emit) hooks.emit(name, std::move(payload));
}

std::string info_text(const std::string& title, bool video) {
    return ordered_json{{"title", title}, {"video", video}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool panel_on_screen(App* app) { return app && panel_visible(*app); }

}  // namespace

CallIn read_call_in(const ordered_json& p) {
    CallIn in;
    if (!p.is_object()) return in;
    auto text = [&](const char* key, std::string& out) {
        if (auto it = p.find(key); it != p.end() && it->is_string()) out = it->get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
        if (auto it = p.find(key); it != p.end() && it->is_boolean()) out = it->get<bool>();
    };
    text("room", in.room);
    text("event", in.event);
    text("title", in.title);
    flag("video", in.video);
    flag("ring", in.ring);
    flag("barred", in.barred);
    if (auto it = p.find("left"); it != p.end()) {
        if (it->is_number_unsigned())
            in.left = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            in.left = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return in;
}

RingOutcome decide_ring(const CallIn& in, const std::optional<std::string>& live, bool current) {
    if (live) return *live == in.room ? RingOutcome::nothing : RingOutcome::missed_talking;
    if (in.barred) return RingOutcome::missed;
    if (!in.ring) return RingOutcome::started;
    return in.left >= min_ring_left && !current ? RingOutcome::ring : RingOutcome::missed;
}

void set_ring_follower(RingFollower f) {
    std::lock_guard g(follower_m);
    follower = std::move(f);
}

asio::awaitable<void> await_ring_outcome(App* app, std::string room, std::string event, std::uint64_t left) {
    auto end = core::call::RingOutcome::time_over;
    std::optional<std::uint64_t> session;
    // Not inside ?: and made first: GCC 12 mishandles both around a co_await.
    if (auto core = host_hooks().core) {
        session = core->generation();
        auto waiting = core::call::wait_ring_outcome(core, room, event, left);
        end = co_await std::move(waiting);
    }
    write(false, "входящий кончился: " + std::string(core::call::ring_outcome_text(end)));
    // Answered or declined here meanwhile: nothing more to do.
    if (!take_ring(app, event)) co_return;
    if (end == core::call::RingOutcome::elsewhere) co_return;
    if (live_call_room()) co_return;
    // A call missed by an account that signed out meanwhile is not the next account's.
    if (auto core = host_hooks().core; core && session && core->generation() != *session) co_return;
    notify_call(room, "Пропущенный звонок");
}

void follow_rings(App* app) {
    set_ring_follower([app](const std::string& room, const std::string& event, const std::string&, std::uint64_t left) {
        auto ex = host_hooks().executor;
        if (!ex) return std::function<void()>();
        // The wait and its abort on one strand: a cancellation signal is not for two threads at once. The
        // signal lives as long as the task's handler or the abort, whichever goes last.
        auto strand = asio::make_strand(ex);
        auto stop = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(strand, await_ring_outcome(app, room, event, left),
                       asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
        // The ring taken here (answered, declined): the wait and its two subscriptions end at once. At the
        // task's own end it finds nothing left to cancel.
        return std::function<void()>([strand, stop] {
            asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
        });
    });
}

void set_popup_view_maker(std::function<void*()> make) {
    std::lock_guard g(follower_m);
    popup_view_maker = std::move(make);
}

void ring_notice(const std::string& text) {
    write(false, "уведомление о звонке (на Windows пока без всплывашки): " + text);
}

void notify_call(const std::string& room, const std::string& text) {
    if (auto core = host_hooks().core) core::lib::mark_missed_call(*core, room);
    ring_notice(text);
}

bool ring_current() {
    std::lock_guard g(ring_m);
    return ring_state.has_value();
}

std::optional<ordered_json> ring_info_json() {
    std::lock_guard g(ring_m);
    if (!ring_state) return std::nullopt;
    return ordered_json{{"title", ring_state->title}, {"video", ring_state->video}};
}

namespace {

// False when a ring was already current: the caller treats it as missed.
bool start_ring(const CallIn& in) {
    std::lock_guard g(ring_m);
    if (ring_state) return false;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread(play_ringtone, stop).detach();
    RingFollower follow;
    {
        std::lock_guard f(follower_m);
        follow = follower;
    }
    std::function<void()> abort_follower;
    if (follow) abort_follower = follow(in.room, in.event, in.title, in.left);
    emit("ring", info_text(in.title, in.video));
    ring_state = RingState{in.room, in.event, in.title, in.video, std::move(stop), std::move(abort_follower)};
    return true;
}

}  // namespace

void dispatch_ring(App* app, const ordered_json& payload) {
    const CallIn in = read_call_in(payload);
    const auto live = live_call_room();
    switch (decide_ring(in, live, ring_current())) {
    case RingOutcome::nothing: return;
    case RingOutcome::missed_talking: return notify_call(in.room, "Звонил, пока ты разговаривал");
    case RingOutcome::missed: return notify_call(in.room, "Пропущенный звонок");
    case RingOutcome::started: return ring_notice("Начался звонок в чате");
    case RingOutcome::ring: break;
    }
    if (!start_ring(in)) return notify_call(in.room, "Пропущенный звонок");
    // The panel's window is GTK's: it is asked on the main thread, never on this run-time thread.
    auto place = [app] {
        const bool shown = panel_on_screen(app);
        write(false, std::string("входящий: ") + (shown ? "у часов" : "всплывашкой у края"));
        if (!shown && app) ring_to_popup(*app);
    };
    if (!app) return place();
    auto post = host_hooks().post_main;
    if (!post) return App::on_main(std::move(place));
    (void)post(std::move(place));
}

std::optional<TakenRing> take_ring(App* app, const std::optional<std::string>& event) {
    std::optional<RingState> taken;
    {
        std::lock_guard g(ring_m);
        if (!ring_state || (event && ring_state->event != *event)) return std::nullopt;
        taken = std::move(ring_state);
        ring_state.reset();
    }
    taken->stop->store(true);
    if (taken->abort_follower) taken->abort_follower();
    emit("ring", "null");
    if (app) App::on_main([app] { close_ring_popup(*app); });
    return TakenRing{taken->room, taken->event, taken->video};
}

// --- the popup --------------------------------------------------------------------------------------

PopupSpot popup_spot(int mx, int my, int mw, int mh, double s, bool right) {
    auto scaled = [s](int logical) {
        const double v = std::round(logical * s);
        return static_cast<long long>(std::clamp(v, -2147483648.0, 2147483647.0));
    };
    auto sat = [](long long v) {
        return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    const long long x = right ? static_cast<long long>(mx) + mw - scaled(232) : static_cast<long long>(mx) + scaled(12);
    const long long y = static_cast<long long>(my) + (mh - scaled(196)) / 2;
    return {sat(x), sat(y)};
}

void ring_to_popup(App& app) {
    if (!ring_current()) return;
    App* a = &app;
    App::on_main([a] { show_ring_popup_on_main(*a); });
}

drelt::Status show_ring_popup(App&) {
    if (popup_window) return {};
    std::function<void*()> make;
    {
        std::lock_guard g(follower_m);
        make = popup_view_maker;
    }
    auto* view = make ? static_cast<WebKitWebView*>(make()) : nullptr;
    if (!view) return fail(std::string("нет страницы для всплывашки"));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Входящий звонок");
    gtk_window_set_default_size(GTK_WINDOW(window), 220, 196);
    // The webview would ask for a little more; the popup keeps its size.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = 220;
    fixed.min_height = fixed.max_height = 196;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // The page draws its own rounded box: the corners show through.
    if (GdkScreen* screen = gtk_widget_get_screen(window))
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    popup_window = GTK_WINDOW(window);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { popup_window = nullptr; }), nullptr);
    webkit_web_view_load_uri(view, "drelt://app/incoming.html");

    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    const bool right = panel::side_flag().load();
    if (monitor) {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
        const auto spot = popup_spot(r.x * s, r.y * s, r.width * s, r.height * s, s, right);
        // GTK places in logical pixels.
        gtk_window_move(GTK_WINDOW(window), spot.x / s, spot.y / s);
    }
    gtk_widget_show_all(window);
    write(false, std::string("всплывашка входящего показана, край ") + (right ? "right" : "left"));
    return {};
}

void show_ring_popup_on_main(App& app) {
    if (auto shown = show_ring_popup(app); !shown) write(true, "всплывашка входящего не открылась: " + shown.error());
}

void close_ring_popup(App&) {
    if (popup_window) gtk_widget_destroy(GTK_WIDGET(popup_window));
}

// --- the melody -------------------------------------------------------------------------------------

namespace {

std::optional<fs::path> ring_sound() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    for (const char* name : {"phone-incoming-call", "alarm-clock-elapsed"}) {
        std::stringstream s(list);
        for (std::string dir; std::getline(s, dir, ':');) {
            if (dir.empty()) continue;
            for (const char* ext : {".oga", ".ogg", ".wav"}) {
                fs::path file = fs::path(dir) / "sounds" / "freedesktop" / "stereo" / (std::string(name) + ext);
                std::error_code ec;
                if (fs::is_regular_file(file, ec)) return file;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

void play_ringtone(std::shared_ptr<std::atomic<bool>> stop) {
    const auto sound = ring_sound();
    if (!sound) {
        write(true, "мелодии звонка в системе нет");
        return;
    }
    static std::once_flag gst_once;
    std::call_once(gst_once, [] { gst_init(nullptr, nullptr); });
    GstElement* play = gst_element_factory_make("playbin", nullptr);
    if (!play) {
        write(true, "мелодия не заиграла");
        return;
    }
    gchar* uri = gst_filename_to_uri(sound->c_str(), nullptr);
    g_object_set(play, "uri", uri, nullptr);
    g_free(uri);
    // Tests choose a sink that plays nowhere.
    if (const char* sink = std::getenv("DRELT_TEST_AUDIO_SINK"); sink && *sink)
        if (GstElement* s = gst_element_factory_make(sink, nullptr)) g_object_set(play, "audio-sink", s, nullptr);
    if (gst_element_set_state(play, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        write(true, "мелодия не заиграла");
        gst_object_unref(play);
        return;
    }
    GstBus* bus = gst_element_get_bus(play);
    while (!stop->load()) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (!m) continue;
        const bool error = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
        gst_message_unref(m);
        if (error) {
            write(true, "мелодия не заиграла");
            break;
        }
        // Looped: back to the start at its end.
        gst_element_seek_simple(play, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH), 0);
    }
    gst_object_unref(bus);
    gst_element_set_state(play, GST_STATE_NULL);
    gst_object_unref(play);
}

// --- commands ---------------------------------------------------------------------------------------

Answer ring_info(Call&) {
    auto info = ring_info_json();
    return info ? reply(*info) : null_reply();
}

asio::awaitable<Answer> ring_answer(Call& call) {
    auto ring = take_ring(call.ctx.app, std::nullopt);
    if (!ring) co_return null_reply();
    write(false, "входящий: ответил");
    auto opened = co_await open_call_window(ring->room, ring->video);
    if (!opened) {
        ring_notice("Звонок не начался. " + opened.error());
        co_return fail(std::move(opened.error()));
    }
    co_return null_reply();
}

namespace {

std::string txn_id() { return "drelt-decline-" + platform::random_hex(12); }

constexpr const char* not_sent = "Отказ не ушёл.";

}  // namespace

asio::awaitable<Answer> ring_decline(Call& call) {
    auto ring = take_ring(call.ctx.app, std::nullopt);
    if (!ring) co_return null_reply();
    write(false, "входящий: отклонил");
    auto c = co_await core::group::connect(*call.ctx.core);
    if (!c) co_return fail(std::move(c.error()));
    auto room = core::group::room_by_id(*c, ring->room);
    if (!room) co_return fail(std::move(room.error()));
    if (!ring->event.starts_with('$') || ring->event.size() < 2) co_return fail(std::string("неверный звонок"));
    const auto me = c->mx().user_id();

    // The notification as the room holds it, decrypted where it was sent encrypted.
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    matrix::api::GetEvent get{ring->room, ring->event};
    auto read = co_await c->mx().send(std::move(get));
    if (!read) {
        write(true, "отказ не собрался: " + read.error().describe());
        co_return fail(std::string(not_sent));
    }
    json notification = std::move(*read);
    if (matrix::api::text(notification, "type") == "m.room.encrypted") {
        const auto decryptor = c->account->sending().decryptor;
        auto plain = decryptor ? decryptor->decrypt(ring->room, notification) : std::nullopt;
        if (!plain) {
            write(true, "отказ не собрался: уведомление не расшифровалось");
            co_return fail(std::string(not_sent));
        }
        notification = std::move(plain->event);
    }
    auto content = matrix::room::call_decline_content(notification, me ? me->str() : "");
    if (!content) {
        write(true, "отказ не собрался: " + content.error());
        co_return fail(std::string(not_sent));
    }
    std::string type = matrix::room::call_decline_type;
    if (room->is_encrypted()) {
        const auto encryptor = c->account->sending().encryptor;
        if (!encryptor) {
            write(true, "отказ не ушёл: шифрование не готово");
            co_return fail(std::string(not_sent));
        }
        auto sealed = co_await encryptor->encrypt_event(ring->room, type, std::move(*content));
        if (!sealed) {
            write(true, "отказ не ушёл: " + sealed.error().describe());
            co_return fail(std::string(not_sent));
        }
        content = std::move(*sealed);
        type = "m.room.encrypted";
    }
    matrix::api::SendMessage send{ring->room, type, txn_id(), std::move(*content)};
    auto sent = co_await c->mx().send(std::move(send));
    if (!sent) {
        write(true, "отказ не ушёл: " + sent.error().describe());
        co_return fail(std::string(not_sent));
    }
    write(false, "звонок отклонён");
    co_return null_reply();
}

}  // namespace drelt::app::call
