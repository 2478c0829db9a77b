// The real drelt on a display of its own: its tray item as a StatusNotifierWatcher of the test sees it over
// the session bus (icon, tooltip, menu, start at login, the left click, the update item), and its hotkey
// pressed with xdotool, free, with Win+Alt+U held by another client, and with both combinations held.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "webdriver.hpp"

// Last: Xlib defines words like None that the headers above use.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, so a search in a log not yet written
// finds nothing instead of failing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 50 ms and asks once more after the deadline, so a change during the last sleep still
// counts and even a zero limit tests once. The condition may run many times and should only look,
// not act.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The desktop's side of the tray: owns org.kde.StatusNotifierWatcher and notes every item registered.
class Watcher {
public:
    // The thread starts in the body, once the mutex and the flags declared after it exist. The
    // wait then holds the test until the request for the name is settled, so owned() has its final
    // answer when the constructor returns in time.
    Watcher() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 10s, [&] { return ready_; });
    }
    // Quitting the loop lets run() go on to its cleanup, which closes the connection and so gives
    // up the bus name. The join makes that complete before a later Watcher asks for the same name.
    ~Watcher() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() const { return owned_; }
    // Hands out a copy made under the lock, because the bus thread may insert while the test is
    // looking.
    std::set<std::string> items() {
        std::lock_guard lock(m_);
        return items_;
    }

private:
    void run() {
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. With a context of its own, pushed before that, the calls run in this
        // thread's loop; the global context has no loop here.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        // A private connection, not the shared one that g_bus_get_sync gives to Bus: closing it
        // drops the watcher's name without cutting off the test's own calls.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // GDBus checks incoming calls against this description, so the handler below can unpack
        // its one string without testing the type first.
        static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
          <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
          <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
        </interface></node>)xml";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vt{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer self) {
                // Both methods get an empty reply, but only items are noted. The name is kept as
                // sent, and the set absorbs an item that registers twice.
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* name = nullptr;
                    g_variant_get(params, "(&s)", &name);
                    auto* w = static_cast<Watcher*>(self);
                    std::lock_guard lock(w->m_);
                    w->items_.insert(name);
                }
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
               gpointer) -> GVariant* {
                if (std::string_view(name) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
                // Of the declared properties only the list of items is left here. It is answered
                // as empty, whatever was registered; the tests read items() instead.
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        if (bus && node) {
            // The object is in place before the name is requested, so a program that reacts to the
            // name appearing finds something to register with.
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vt, this, nullptr,
                                              nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 answer = 0;
                g_variant_get(r, "(u)", &answer);
                // Only the answer 1 counts as owning the name. A failed call or another answer
                // leaves the flag false, and the tests stop at their check of owned().
                owned_ = answer == 1;
                g_variant_unref(r);
            }
        }
        {
            // Set after failure too, so the constructor does not sit out its 10 s when there is no
            // bus.
            std::lock_guard lock(m_);
            ready_ = true;
        }
        cv_.notify_all();
        // Calls are served from here until the destructor quits the loop; those that came in
        // earlier wait in the context's queue.
        g_main_loop_run(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    // Guards ready_ and items_. loop_ and owned_ are written before ready_ is set under this lock
    // and not changed later, so a constructor that saw ready_ may leave them to be read without
    // it.
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::set<std::string> items_;
};

// A drelt of the test's own, driven through its page and its test channel.
class Desk {
public:
    // Only prepares the directory and the environment; start() launches the program, which leaves
    // room to write preferences in between. The name and the test's process id make the directory,
    // as in tray-4321, so parallel runs stay apart.
    explicit Desk(const std::string& name) {
        const char* state = std::getenv("DRELT_TEST_STATE");
        home_ = (state ? fs::path(state) : fs::temp_directory_path()) / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        // The XDG rules want the runtime directory open to its owner alone.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // Data, settings, cache and runtime files all point below home_, which keeps the user's
        // own drelt out of the test and lets one remove_all clear up.
        env_ = {"XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                "XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                "DRELT_TEST_AUTOMATION=1", "DRELT_TEST_CHANNEL=" + channel(),
                // No homeserver answers here: the page stays at sign-in.
                "DRELT_HOMESERVER=https://127.0.0.1:9"};
    }
    ~Desk() {
        // Asked first, while the program can still answer on its channel; after the driver is
        // released it may be gone.
        const pid_t p = pid();
        driver_.reset();
        // An unanswered question gives 0, and kill with 0 would signal the test's own process
        // group.
        if (p > 0) {
            ::kill(p, SIGTERM);
            // Signal 0 sends nothing and only tells whether the process exists. It gets 5 s to end
            // by itself before SIGKILL, and the directory goes last so that it is not removed
            // under a running program.
            wait_for([&] { return ::kill(p, 0) != 0; }, 5s);
            ::kill(p, SIGKILL);
        }
        fs::remove_all(home_);
    }
    // Returns true once the page has set its ready mark. page() dereferences the driver made here,
    // so it needs start() first.
    bool start() {
        driver_ = std::make_unique<WebDriver>(Program{DRELT_BINARY, env_, true});
        return wait_for([&] { return driver_->run("return document.documentElement.dataset.ready === '1';") == true; });
    }
    WebDriver& page() { return *driver_; }
    // Sends one command and drops the newlines at the end of the answer, so "ok\n" compares equal
    // to "ok".
    std::string line(const std::string& text) const {
        std::string answer = test_channel_line(channel(), text);
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    // Text that is no number, including an empty answer, becomes 0, which callers must not take
    // for a process.
    pid_t pid() const {
        const std::string p = line("pid");
        return static_cast<pid_t>(std::atol(p.c_str()));
    }
    // Anything but "1" counts as hidden, an empty answer too; a test that needs to know the
    // program is alive has to look at the line itself.
    bool visible() const { return line("visible") == "1"; }
    // Read from disk at each call, so it can be polled while the program is still writing.
    std::string journal() const { return read_file(home_ / "data" / "drelt" / "journal" / "journal.log"); }
    std::string errors() const { return read_file(home_ / "data" / "drelt" / "journal" / "errors.log"); }
    fs::path autostart() const { return home_ / "config" / "autostart" / "drelt.desktop"; }
    // The computer's preferences the program finds at start.
    void prefs(const json& value) const {
        // The constructor makes only the runtime directory, and the program has not run yet to
        // make this one.
        fs::create_directories(home_ / "data" / "drelt");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // start() can follow.
        std::ofstream(home_ / "data" / "drelt" / "prefs.json") << value.dump();
    }
    // Beside home_, not inside it, so the pictures outlive the destructor's cleanup.
    fs::path screenshots() const { return home_.parent_path() / "screenshots"; }

private:
    std::string channel() const { return (home_ / "channel.sock").string(); }
    fs::path home_;
    std::vector<std::string> env_;
    std::unique_ptr<WebDriver> driver_;
};

// --- the tray over the bus ---------------------------------------------------------------------------------

class Bus {
public:
    Bus() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~Bus() {
        if (bus_) g_object_unref(bus_);
    }
    // Takes over the floating params and returns a reference the caller must release, or null on
    // an error or after 5 s. The reply's type is not checked here, so each caller unpacks with the
    // format its method answers in.
    GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* params) {
        return g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, params, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    // Get wraps the value in a variant inside a tuple. The inner value comes out with a reference
    // of its own, so the reply can be released and the caller releases only the value.
    GVariant* property(const std::string& dest, const char* name) {
        GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!r) return nullptr;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    }

private:
    GDBusConnection* bus_;
};

// The tooltip's text line.
std::string tooltip_text(Bus& bus, const std::string& item) {
    GVariant* v = bus.property(item, "ToolTip");
    // No expected text is "?", so a property that cannot be read fails the comparison rather than
    // passing for an empty tooltip.
    if (!v) return "?";
    const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
    GVariantIter* pix = nullptr;
    // The strings are borrowed from v and must be copied into out before v is released; the pixmap
    // list comes as an iterator that has to be freed.
    g_variant_get(v, "(&sa(iiay)&s&s)", &icon, &pix, &title, &text);
    std::string out = std::string(title) + "|" + text;
    g_variant_iter_free(pix);
    g_variant_unref(v);
    return out;
}

// ARGB of the icon pixel at column c, row r.
std::array<int, 4> icon_pixel(Bus& bus, const std::string& item, int c, int r) {
    GVariant* v = bus.property(item, "IconPixmap");
    // Bytes run from 0 to 255, so -1 marks an icon that could not be read or has another size.
    std::array<int, 4> out{-1, -1, -1, -1};
    if (!v) return out;
    GVariantIter* it = nullptr;
    g_variant_get(v, "a(iiay)", &it);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // Only the first pixmap is looked at. The @ keeps its bytes as one value, which can then be
    // read as a block.
    if (g_variant_iter_next(it, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Four bytes a pixel, row by row: column 24, row 24 at width 32 gives (24 * 32 + 24) * 4 =
        // 3168, so bytes 3168 to 3171 of 4096. The size is checked before anything is read there.
        const std::size_t at = static_cast<std::size_t>((r * w + c) * 4);
        if (w == 32 && h == 32 && n == 32 * 32 * 4) out = {p[at], p[at + 1], p[at + 2], p[at + 3]};
        g_variant_unref(bytes);
    }
    g_variant_iter_free(it);
    g_variant_unref(v);
    return out;
}

// The menu's items as (id, label or "-", toggle state).
struct MenuItem {
    int id;
    std::string label;
    // -1 for an item without a toggle state, 0 for off, 1 for on.
    int toggle;
    bool operator==(const MenuItem&) const = default;
};
// Flattens the layout to the direct children of the root; their own children are released unread.
// No reply gives an empty list.
std::vector<MenuItem> menu(Bus& bus, const std::string& item) {
    std::vector<MenuItem> out;
    GVariant* r = bus.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* kids = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        // Each child is boxed in a variant and has to be opened before its fields can be taken.
        // Every step yields a new reference, hence the four releases at the end of the round.
        GVariant* boxed = g_variant_get_child_value(kids, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* sub = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        gint32 toggle = -1;
        // A lookup that finds no such key leaves the variable alone, so the defaults above stand
        // for absent. The strings belong to props and are copied into the item before it is
        // released.
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        g_variant_lookup(props, "toggle-state", "i", &toggle);
        out.push_back({id, type && std::string_view(type) == "separator" ? "-" : (label ? label : ""), toggle});
        g_variant_unref(props);
        g_variant_unref(sub);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// The reply does not tell whether the click had its effect, so the tests poll for the result; a
// call that failed shows up there as a wait that runs out.
void click(Bus& bus, const std::string& item, int id) {
    GVariant* r = bus.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
}

// An id that is not in the menu gives an empty string, which matches none of the labels the tests
// expect.
std::string label_of(const std::vector<MenuItem>& items, int id) {
    for (const auto& i : items)
        if (i.id == id) return i.label;
    return "";
}

TEST(DeskTray, IconTooltipMenuStartAtLoginAndTheLeftClick) {
    Watcher watcher;
    ASSERT_TRUE(watcher.owned());
    Desk desk("tray");
    ASSERT_TRUE(desk.start());
    // The item's bus name carries the program's process id, as in
    // org.kde.StatusNotifierItem-4321-1, so an item of another drelt cannot be mistaken for it.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desk.pid()) + "-1";
    ASSERT_TRUE(wait_for([&] { return watcher.items().contains(item); })) << "registered with the watcher";
    EXPECT_NE(desk.journal().find("трей: значок встал"), std::string::npos);
    Bus bus;
    // False means a left click is an activation, which the test uses further down, and not a
    // request for the menu.
    GVariant* is_menu = bus.property(item, "ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);
    EXPECT_EQ(tooltip_text(bus, item), "Дрелт|");
    // Kept as the look without a mark, to compare with once the unread messages are gone.
    const auto plain = icon_pixel(bus, item, 24, 24);
    // Id 1 is missing because it belongs to the update item, which appears only when a newer
    // release is known.
    EXPECT_EQ((menu(bus, item)), (std::vector<MenuItem>{{3, "Показать панель", -1}, {4, "Чаты", -1}, {5, "-", -1},
                                                         {6, "Запускать при входе", 0}, {7, "-", -1}, {8, "Выход", -1}}));

    // 3 unread in a plain chat, 5 in a muted one.
    ASSERT_EQ(desk.line(R"(state {"phase":"login","rooms":[{"id":"!a:x","unread":3},{"id":"!m:x","unread":5}],"muted":["!m:x"]})"), "ok");
    // The muted chat's 5 are left out: 3, not 8. The change takes a moment to reach the tray, so
    // the tooltip is polled first and the icon and the label are read after it.
    EXPECT_TRUE(wait_for([&] { return tooltip_text(bus, item) == "Дрелт|Непрочитанных: 3"; }));
    // Opaque, with 217, 119, 87, which is D97757 in hex, the accent the dark look shows below.
    EXPECT_EQ(icon_pixel(bus, item, 24, 24), (std::array<int, 4>{255, 217, 119, 87}));
    EXPECT_EQ(label_of(menu(bus, item), 4), "Чаты · 3");
    // Unread only in an archived chat and in the administration chat: no mark.
    ASSERT_EQ(desk.line(R"(state {"phase":"login","rooms":[{"id":"!o:x","unread":4},{"id":"!adm:x","unread":2,"admin":true}],"archive":["!o:x"]})"), "ok");
    EXPECT_TRUE(wait_for([&] { return tooltip_text(bus, item) == "Дрелт|"; }));
    EXPECT_EQ(icon_pixel(bus, item, 24, 24), plain);
    EXPECT_EQ(label_of(menu(bus, item), 4), "Чаты");

    // Start at login, twice: the entry is written, then removed; the mark follows the file.
    click(bus, item, 6);
    ASSERT_TRUE(wait_for([&] { return fs::exists(desk.autostart()); }));
    EXPECT_NE(read_file(desk.autostart()).find("Exec=\"" + fs::canonical(DRELT_BINARY).string() + "\""), std::string::npos);
    // Position 3 is the entry with id 6 while there is no update item; with one, everything moves
    // down by two.
    EXPECT_TRUE(wait_for([&] { return menu(bus, item).at(3).toggle == 1; }));
    click(bus, item, 6);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(desk.autostart()); }));
    EXPECT_TRUE(wait_for([&] { return menu(bus, item).at(3).toggle == 0; }));
    const std::string journal = desk.journal();
    const auto on = journal.find("трей: запуск при входе включён");
    ASSERT_NE(on, std::string::npos);
    // The search starts at the first message, so the order is tested as well: on, then off.
    EXPECT_NE(journal.find("трей: запуск при входе выключен", on), std::string::npos);

    // The left click toggles the panel.
    const bool before = desk.visible();
    GVariant* r = bus.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    // The second click waits for the first to show. Two sent at once could cancel out and look as
    // if neither had worked.
    EXPECT_TRUE(wait_for([&] { return desk.visible() != before; }));
    r = bus.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    g_variant_unref(r);
    EXPECT_TRUE(wait_for([&] { return desk.visible() == before; }));

    // A newer release becomes known: the menu starts with its item and a separator; a later one renames it.
    ASSERT_EQ(desk.line("newer 0.1.12"), "ok");
    EXPECT_TRUE(wait_for([&] {
        auto m = menu(bus, item);
        // Six entries before, plus the update item and its separator, make 8.
        return m.size() == 8 && m[0].label == "Обновить до 0.1.12" && m[1].label == "-";
    }));
    ASSERT_EQ(desk.line("newer 0.1.13"), "ok");
    EXPECT_TRUE(wait_for([&] { return label_of(menu(bus, item), 1) == "Обновить до 0.1.13"; }));
    // Still 8: the later release took over the entry instead of adding one.
    EXPECT_EQ(menu(bus, item).size(), 8u);

    // "Выход" ends the program.
    const pid_t pid = desk.pid();
    click(bus, item, 8);
    // An ended child that nobody has reaped yet still answers signal 0, so a channel that no
    // longer gives this id counts as an end too.
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0 || desk.line("pid") != std::to_string(pid); }));
}

TEST(DeskTray, WithoutAWatcherTheProgramRunsOnAndTheItemComesWithALaterOne) {
    Desk desk("notray");
    ASSERT_TRUE(desk.start());
    EXPECT_TRUE(wait_for([&] { return desk.errors().find("трей: значок не встал: ") != std::string::npos; }));
    // visible() would say false for a dead program as well; one character proves there was an
    // answer.
    EXPECT_EQ(desk.line("visible").size(), 1u) << "still answering";
    EXPECT_EQ(desk.journal().find("трей: значок встал"), std::string::npos);

    // The desktop's panel starts after the program, as it may at login.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desk.pid()) + "-1";
    {
        // Declared in a block of its own, so that its end takes the name off the bus again.
        Watcher watcher;
        ASSERT_TRUE(watcher.owned());
        ASSERT_TRUE(wait_for([&] { return watcher.items().contains(item); }));
        EXPECT_TRUE(wait_for([&] { return desk.journal().find("трей: значок встал") != std::string::npos; }));
        ASSERT_EQ(desk.line(R"(state {"phase":"login","rooms":[{"id":"!a:x","unread":2}]})"), "ok");
        Bus bus;
        EXPECT_TRUE(wait_for([&] { return tooltip_text(bus, item) == "Дрелт|Непрочитанных: 2"; })) << "the refresher runs";
    }
    // And again when it comes back.
    Watcher again;
    ASSERT_TRUE(again.owned());
    EXPECT_TRUE(wait_for([&] { return again.items().contains(item); }));
}

// --- the hotkey ----------------------------------------------------------------------------------------------

// Another client holding key combinations on the root window.
class Holder {
public:
    // X grabs belong to the connection that made them and last until it closes, so this has to be
    // a client separate from the program, living as long as the keys are to be held.
    Holder() : display_(XOpenDisplay(nullptr)) {}
    ~Holder() {
        if (display_) XCloseDisplay(display_);
    }
    void hold(unsigned mods) {
        const int code = XKeysymToKeycode(display_, XK_u);
        // A grab matches the modifiers exactly, Caps Lock and Num Lock included. All four mixes
        // are taken, or the combination would be free again with one of the locks on.
        for (unsigned v : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display_, code, mods | v, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        // Xlib buffers requests; without the round trip the program could start before the server
        // has made the grabs.
        XSync(display_, False);
    }

private:
    Display* display_;
};

json hotkey_state(Desk& desk) {
    return invoke_in_page(desk.page(), "hotkey_state");
}

// The exit code is dropped: a key press that did not happen shows as a wait that runs out in the
// test.
void keys(const std::string& args) {
    [[maybe_unused]] int rc = std::system(("xdotool " + args).c_str());
}

TEST(DeskHotkey, WinAltUTogglesAndAHeldKeyTogglesOnce) {
    Desk desk("hotkey");
    ASSERT_TRUE(desk.start());
    EXPECT_EQ(hotkey_state(desk), (json{{"ok", {{"key", "Win+Alt+U"}, {"state", "set"}}}}));
    EXPECT_NE(desk.journal().find("горячая клавиша: Win+Alt+U"), std::string::npos);
    const bool before = desk.visible();
    keys("key super+alt+u");
    ASSERT_TRUE(wait_for([&] { return desk.visible() != before; }));
    keys("key super+alt+u");
    ASSERT_TRUE(wait_for([&] { return desk.visible() == before; }));
    // Two presses and one release, as a held key repeats: one toggle.
    keys("keydown super keydown alt keydown u keydown u keyup u keyup alt keyup super");
    ASSERT_TRUE(wait_for([&] { return desk.visible() != before; }));
    // A second toggle could come after the first was seen, so the state is given time to settle
    // and checked again.
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(desk.visible(), before) << "the second press was a repeat";
}

TEST(DeskHotkey, AHeldCombinationFallsBackAndBothHeldAreTold) {
    Holder holder;
    // Win is Mod4 and Alt is Mod1 here. The grab must exist before the program starts, since it
    // picks its combination then.
    holder.hold(Mod4Mask | Mod1Mask);
    {
        Desk desk("hotkey-ctrl");
        ASSERT_TRUE(desk.start());
        EXPECT_EQ(hotkey_state(desk), (json{{"ok", {{"key", "Ctrl+Alt+U"}, {"state", "set"}}}}));
        EXPECT_NE(desk.journal().find("горячая клавиша: Ctrl+Alt+U"), std::string::npos);
        const bool before = desk.visible();
        keys("key ctrl+alt+u");
        EXPECT_TRUE(wait_for([&] { return desk.visible() != before; }));
    }
    // The first program ended with the block above and let go of Ctrl+Alt+U. While it still ran,
    // this grab would be refused.
    holder.hold(ControlMask | Mod1Mask);
    Desk desk("hotkey-none");
    ASSERT_TRUE(desk.start());
    EXPECT_EQ(hotkey_state(desk), (json{{"ok", {{"key", ""}, {"state", "absent"}}}}));
    EXPECT_NE(desk.errors().find("горячая клавиша: Win+Alt+U и Ctrl+Alt+U заняты другой программой"), std::string::npos);
    EXPECT_NE(desk.journal().find("горячая клавиша: absent"), std::string::npos);
    EXPECT_TRUE(wait_for([&] {
        // The page's hint must be both shown and worded for this case; it is polled because the
        // page may fill it in after it is ready.
        return desk.page().run("const b = document.getElementById('keyHint');"
                               "return !b.hidden && b.textContent.startsWith('Сочетание клавиш здесь не назначить');") == true;
    }));
}

// --- the look ------------------------------------------------------------------------------------------------

TEST(DeskLook, TheLightAndTheDarkThemeWithTheirWallpapers) {
    const struct {
        const char* name;
        json look;
        // The expected data-theme of the page; empty stands for a page without the attribute, as
        // in the dark case.
        const char* theme;
        const char* accent;  // the accent property the page shows
    } cases[] = {
        {"light", {{"theme", "light"}, {"accent", "E3B341"}, {"wall", "stars"}}, "light", nullptr},
        {"dark", {{"base", "101A2E"}, {"wall", "waves"}}, "", "#D97757"},
    };
    for (const auto& c : cases) {
        Desk desk(std::string("look-") + c.name);
        // Has to come before start(), as the program reads the look when it starts.
        desk.prefs({{"look", c.look}});
        ASSERT_TRUE(desk.start()) << c.name;
        // One press must show the panel, so this counts on it being hidden after the start.
        keys("key super+alt+u");
        ASSERT_TRUE(wait_for([&] { return desk.visible(); })) << c.name;
        // Pinned, so the panel stays while the picture is taken.
        desk.page().run("const p = document.getElementById('pin'); if (!p.classList.contains('on')) p.click(); return null;");
        // The class tells that the wallpaper is on; the theme and the accent are read only after
        // it.
        ASSERT_TRUE(wait_for([&] {
            return desk.page().run("return document.documentElement.classList.contains('walled');") == true;
        })) << c.name;
        EXPECT_EQ(desk.page().run("return document.documentElement.dataset.theme || '';"), c.theme);
        const json accent = desk.page().run(
            "return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();");
        // The dark case sets no accent and expects this very colour. The light one asks for E3B341
        // and has no exact expectation, only that the page does not use it unchanged.
        if (c.accent) EXPECT_EQ(accent, c.accent);
        else EXPECT_NE(accent, "#E3B341") << "the pale accent is darkened on the white panel";
        EXPECT_NE(desk.journal().find(std::string("обои панели: ") + c.look["wall"].get<std::string>()), std::string::npos);
        fs::create_directories(desk.screenshots());
        std::this_thread::sleep_for(300ms);  // the last frame painted before the picture is taken
        const fs::path file = desk.screenshots() / (std::string("desk-look-") + c.name + ".png");
        // --all wants both conditions met, the process and the whole title, so other windows of
        // the program or of the same name are passed over. The first match is used.
        const std::string id = command_output("xdotool search --all --onlyvisible --pid " + std::to_string(desk.pid()) +
                                              " --name '^Дрелт$' 2>/dev/null | head -n 1");
        ASSERT_FALSE(id.empty()) << c.name;
        [[maybe_unused]] int rc =
            std::system(("import -window " + id.substr(0, id.find('\n')) + " " + file.string()).c_str());
        EXPECT_TRUE(fs::exists(file));
    }
}

}  // namespace
