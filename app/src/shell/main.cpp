// drelt: program entry. Panic hook, single-instance guard, the framework context, then the setup step that
// creates the core, installs the command dispatcher and opens the panel window with its page.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "drelt/core/base/bulk.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/calls/ring.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/core.hpp"
#include "base/app.hpp"
#include "base/event_sink.hpp"
#include "base/heap.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "files/clipboard.hpp"
#include "files/produced.hpp"
#include "panel/call.hpp"
#include "panel/call_host.hpp"
#include "panel/call_ring.hpp"
#include "panel/panel.hpp"
#include "shell/bridge.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "shell/hotkey.hpp"
#include "shell/scheme.hpp"
#include "shell/start.hpp"
#include "shell/test_channel.hpp"
#include "shell/tray.hpp"
#include "shell/update.hpp"

namespace drelt::app {
namespace {

constexpr const char* kIdentifier = "com.dastrin.drelt.desktop";
constexpr const char* kProductName = "Дрелт";
// The name the automation session reports.
constexpr const char* kAutomationName = "drelt";
constexpr const char* kResourceIndex = "/ru/dastrin/drelt/ui/index.html";

struct Shell {
    start::Flags flags;
    std::filesystem::path data_dir;
    bool automation = false;  // driven by WebKitWebDriver in the shell tests
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<App> app;
    std::unique_ptr<Dispatcher> dispatcher;
    std::shared_ptr<core::Core> core;
    std::unique_ptr<start::ShowWaiter> show_waiter;
    std::unique_ptr<TestChannel> test_channel;
    WebKitWebView* panel_view = nullptr;
};

// The compiled-in front end must hold its page; nothing is read from disk at run time.
bool build_context(std::string& error) {
    GBytes* index = g_resources_lookup_data(kResourceIndex, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!index) {
        error = "в программе нет страницы панели";
        return false;
    }
    g_bytes_unref(index);
    return true;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
void build_context_on_big_stack() {
    struct Job {
        bool ok = false;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->ok = build_context(j->error);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        report_panic("поток для контекста не запустился");
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.ok) {
        std::fprintf(stderr, "drelt: контекст не собрался: %s\n", job.error.c_str());
        std::exit(101);
    }
}

constexpr double kMemoryPollSeconds = 300;

// Website data (local storage and the like) stays in a folder of its own under the data folder.
WebKitWebContext* make_context(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return webkit_web_context_new();
    const auto base = data_dir / "webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
    // The web process measures its own memory at every poll of the pressure watch, reading all its
    // mappings: the default half minute makes that most of what a quiet page costs.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    return context;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->panel_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    webkit_application_info_set_version(info, 0, 1, 11);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// A run state the shell tests draw the page from while no session runs: phase, error, offline and rows.
bool set_test_state(core::Core& core, const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    try {
        core.update_state([&](core::CoreSnapshot& s) {
            s.phase = j.value("phase", s.phase);
            s.error = j.value("error", std::string());
            s.muted = j.value("muted", std::vector<std::string>());
            s.archive = j.value("archive", std::vector<std::string>());
            s.offline = j.value("offline", false);
            s.rooms.clear();
            for (const auto& r : j.value("rooms", nlohmann::json::array())) {
                core::RoomRow row;
                row.id = r.value("id", "");
                row.name = r.value("name", "");
                row.dm = r.value("dm", false);
                row.unread = r.value("unread", 0u);
                row.last = r.value("last", "");
                row.ts = r.value("ts", std::uint64_t{0});
                row.tick = r.value("tick", std::uint8_t{0});
                row.saved = r.value("saved", false);
                row.admin = r.value("admin", false);
                s.rooms.push_back(std::move(row));
            }
        });
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

// "emit NAME JSON": raises the event in the core from a run-time thread, the way the core's tasks do.
// "pid": the process id, so a test can end the copy its driver started. "serialized": how many times the
// run state was serialized for `state`; "state texts": how many of its answers carried the text; "list
// builds": how many times the chat list's rows were built anew.
std::string on_test_line(Shell& s, const std::string& line) {
    if (line == "pid") return std::to_string(::getpid());
    if (line == "serialized") return std::to_string(s.core->snapshots_serialized());
    if (line == "state texts") return std::to_string(s.core->state_texts());
    if (line == "list builds") return std::to_string(s.core->list_builds());
    if (line == "visible") {
        std::promise<bool> shown;
        App* app = s.app.get();
        App::on_main([app, &shown] { shown.set_value(call::panel_visible(*app)); });
        return shown.get_future().get() ? "1" : "0";
    }
    if (line.starts_with("newer ")) {
        update::UpdateManifest m;
        m.version = line.substr(6);
        update::releases().on_new_version(std::move(m), [&s](std::string_view n, std::string p) {
            s.app->emit(n, std::move(p));
        });
        return "ok";
    }
    if (line.starts_with("state ")) return set_test_state(*s.core, line.substr(6)) ? "ok" : "bad";
    if (!line.starts_with("emit ")) return "unknown";
    const auto space = line.find(' ', 5);
    if (space == std::string::npos) return "bad";
    auto payload = nlohmann::ordered_json::parse(line.substr(space + 1), nullptr, false);
    if (payload.is_discarded()) return "bad";
    // Raised here, in line order: the sink may be called from any thread, and posting each line to the
    // run time's pool would let two lines overtake each other.
    s.core->emit(line.substr(5, space - 5), payload);
    return "ok";
}

// main::setup, in its order. The hotkey is grabbed on the main thread: its key events come through GDK's
// own X connection.
Status setup(Shell& s) {
    App* app = s.app.get();
    core::EventSink sink = [app](const std::string& name, const nlohmann::ordered_json& payload) {
        forward_core_event([app](std::string_view n, std::string p) { app->emit(n, std::move(p)); },
                           [app](const nlohmann::ordered_json& p) { call::dispatch_ring(app, p); }, name,
                           payload);
    };
    s.core = core::Core::create(std::move(sink));
    // Bulk decryption takes every core: the caller and one helper for each further core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    core::set_bulk_spread(matrix::crypto::spread_over(s.runtime->blocking().get_executor(), cores - 1));
    s.dispatcher->manage(s.core);
    // main::start_core: the core's start, awaited once on the run time; its outcome shows in the run state.
    start::start_core(s.runtime->executor(), core::lib::start(s.core));
    heap::start_trimming([pool = s.runtime->blocking().get_executor()](std::function<void()> job) {
        boost::asio::post(pool, std::move(job));
    });

    WebKitWebContext* context = make_context(s.data_dir);
    if (s.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &s);
    }
    scheme_register(context, [app, d = s.dispatcher.get()](WebKitURISchemeRequest* r) {
        handle_ipc_request(r, *app, *d);
    });
    s.panel_view = make_webview(context, *app, *s.dispatcher, s.automation);
    call::set_host_hooks({s.core, s.runtime->executor(),
                          [app](std::string_view name, std::string payload) { app->emit(name, std::move(payload)); },
                          [](std::function<void()> fn) {
                              App::on_main(std::move(fn));
                              return true;
                          },
                          {}, s.data_dir});
    call::follow_rings(app);
    // Tests run the program with this computer's clock set off the server's.
    if (const char* ahead = std::getenv("DRELT_TEST_CLOCK_AHEAD_MS"); s.automation && ahead && *ahead) {
        const std::int64_t by = std::atoll(ahead);
        core::call::ring_timing().now_ms = [by] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   by;
        };
    }
    // The ring popup's page shares the panel's context, bridge and commands.
    call::set_popup_view_maker([context, app, d = s.dispatcher.get(), automation = s.automation]() -> void* {
        return make_webview(context, *app, *d, automation);
    });
    // A file list on the clipboard is what a paste into the page may name.
    produced::set_clipboard_files(clipboard::files_from_any_thread);
    if (auto made = panel::create_panel_window(*app, s.panel_view, s.data_dir); !made) return made;
    webkit_web_view_load_uri(s.panel_view, kStartPage);

    s.show_waiter = start::ShowWaiter::spawn(
        start::show_socket_path(s.data_dir), [app] { App::on_main([app] { call::on_panel_shown(*app); }); },
        start::holds_lock());

    if (const char* path = std::getenv("DRELT_TEST_CHANNEL"); path && path[0] == '/')
        s.test_channel =
            TestChannel::spawn(path, [&s](const std::string& line) { return on_test_line(s, line); });

    Emitter emit = [app](std::string_view name, std::string payload) { app->emit(name, std::move(payload)); };
    hotkey::start([app] { call::toggle_panel(*app); }, emit);

    tray::TrayDeps tray_deps;
    tray_deps.app = app;
    // Held loosely: the tray outlives the core, which goes at the quit with the run time it runs on.
    tray_deps.state = [core = std::weak_ptr(s.core)] {
        auto c = core.lock();
        return c ? c->state() : core::CoreSnapshot{};
    };
    tray_deps.newer_version = [] { return update::releases().info(); };
    tray_deps.update_go = [app] { update::emit_update_go(*app); };
    tray_deps.program = [] { return update::program_file().value_or(std::filesystem::path()); };
    tray::start(std::move(tray_deps));

    // update::start: what a replaced version left behind goes, then the check thread runs.
    update::set_blocking(s.runtime->blocking().get_executor());
    auto program = update::program_file();
    update::start(emit, *s.runtime, program ? program->parent_path() : std::filesystem::path());

    if (s.flags.after_update || s.flags.show) call::on_panel_shown(*app);
    return {};
}

// The running session's sync stops on the run time before its threads end, within a few seconds: a sync
// request under way then has nothing to come back to.
void stop_session(Shell& s) {
    if (!s.core) return;
    auto stopping = boost::asio::co_spawn(s.runtime->executor(), s.core->stop_sync(), boost::asio::use_future);
    if (stopping.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        journal_write(true, "выход: синхронизация не остановилась за 5 с");
}

// After the main loop: in this order, because what goes later is reached by what goes earlier. No command
// is taken any more, the session stops, the run time's threads end, then the dispatcher, the call host and
// the core go (their strands and timers lock services of the io_context as they go), and the io_context
// last with the handlers it still queues.
void quit(Shell& s) {
    s.test_channel.reset();
    s.show_waiter.reset();
    panel::stop_edge_watcher();
    s.dispatcher->close();
    stop_session(s);
    drelt::core::set_bulk_spread({});
    s.runtime->stop();
    call::set_host_hooks({});
    s.dispatcher.reset();
    s.core.reset();
    s.runtime.reset();
}

void on_activate(GtkApplication*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (s.app->panel()) return;
    if (auto r = setup(s); !r) {
        report_panic("приложение не запустилось: " + r.error());
        std::exit(101);
    }
}

}  // namespace
}  // namespace drelt::app

int main(int argc, char** argv) {
    using namespace drelt::app;
    set_journal_writer(&drelt::core::journal::write);
    install_panic_hook();

    Shell shell;
    shell.flags = start::parse_flags(argc, argv);
    shell.data_dir = drelt::core::lib::data_dir();
    start::keep_private(shell.data_dir);
    if (shell.data_dir.empty()) {
        journal_write(true, "одна копия: замок не открылся — нет папки данных");
    } else {
        start::GuardOptions guard;
        guard.data_dir = shell.data_dir;
        guard.show_socket = start::show_socket_path(shell.data_dir);
        guard.after_update = shell.flags.after_update;
        if (start::single_instance(guard) == start::Guard::exit) return 0;
    }

    build_context_on_big_stack();
    // The page's layers are painted on the CPU and only composited through GL: GPU painting keeps a cache
    // of textures, tens of megabytes for this narrow page (in main memory under a software GL), and the
    // few boxes of text it paints gain nothing from it. Set before any thread that might read the
    // environment starts; the web process inherits it, and a value the user set stays.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // The page's scripts run in short bursts on user actions; the optimizing tiers (DFG and FTL) cost the
    // web process ~7 MB at rest (their compiler's memory and code) and did not make the emoji sheet, the
    // page's busiest script, any faster. The interpreter and the baseline JIT stay.
    g_setenv("JSC_useDFGJIT", "0", FALSE);

    const char* automation = std::getenv("DRELT_TEST_AUTOMATION");
    shell.automation = automation && std::string(automation) == "1";
    g_set_prgname("drelt");
    g_set_application_name(kProductName);
    GtkApplication* gtk = gtk_application_new(kIdentifier, G_APPLICATION_NON_UNIQUE);
    shell.runtime = std::make_unique<Runtime>(4, std::max(4u, std::thread::hardware_concurrency()));
    shell.app = std::make_unique<App>(gtk);
    shell.dispatcher =
        std::make_unique<Dispatcher>(Context{nullptr, shell.app.get()}, shell.runtime->executor());
    g_signal_connect(gtk, "activate", G_CALLBACK(on_activate), &shell);
    // The flags are the program's own; GApplication would refuse them as unknown options.
    char* gtk_argv[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(gtk), 1, gtk_argv);
    quit(shell);
    g_object_unref(gtk);
    return status;
}
