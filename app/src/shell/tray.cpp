// The tray over D-Bus: org.kde.StatusNotifierItem at /StatusNotifierItem and com.canonical.dbusmenu at
// /MenuBar, both on the main thread's context. The menu is small and fixed, so every change bumps the
// layout revision and the host reads the whole layout again.
#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "panel/call.hpp"

namespace drelt::app::tray {

namespace fs = std::filesystem;

namespace {

// Puts an icon and a menu on the session bus and keeps them in step with the unread count and
// updates. start draws both pictures, fills g_tray, exports the objects and registers with the
// desktop's watcher; on_watcher registers again whenever a watcher appears. From the first success
// a timer runs refresh, which changes the Tray state and then signals the host, and the host reads
// the new values back through the property and layout callbacks. Clicks come in as method calls
// and end in on_menu or toggle_panel. The callbacks share g_tray without locks, so all of this
// must stay on the main thread.
constexpr const char* kTitle = "Дрелт";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kIconResource = "/ru/dastrin/drelt/ui/icon.png";

// These numbers travel to the host and come back in its events. Root must be 0, the dbusmenu
// protocol's number for the whole menu. The update rows keep 1 and 2 even while hidden, so their
// coming and going never renumbers the other rows.
enum Id : gint32 { root = 0, update = 1, update_sep = 2, show = 3, chats = 4, sep1 = 5, autostart = 6, sep2 = 7, quit = 8 };

// GDBus checks calls and property reads against this text before the callbacks see them, so a
// member added here also needs its branch in on_item_call or item_property. export_object
// registers the first interface of the node only.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here must match the format strings in on_menu_call, which unpack and build
// values by the same signatures.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// The one tray of the process; main thread only.
struct Tray {
    TrayDeps deps;
    // Null until build connects; start gives up when it stays null.
    GDBusConnection* bus = nullptr;
    std::vector<std::uint8_t> png;
    // RGBA pixels without and with the dot, both made once at start so that a change of the unread
    // count only picks the other one.
    std::vector<std::uint8_t> plain, marked;
    bool mark = false;
    std::string tip;  // the tooltip's second line; empty without unread messages
    std::string chats_label = "Чаты";
    // While empty, the update row and its separator are left out of the menu.
    std::optional<std::string> update_label;
    // A copy of whether the autostart file exists, taken at start and after each toggle; a change
    // made outside shows only then.
    bool auto_on = false;
    // Goes up with each layout change; GetLayout returns it so the host can tell whether its copy
    // is old.
    guint32 revision = 1;
    // The count the icon, tooltip and label now show; refresh does nothing for the count while it
    // stays equal.
    std::uint64_t last_total = 0;
    bool shown = false;  // registered with a watcher at least once; the refresher runs from then on
};
Tray* g_tray = nullptr;

void info(const std::string& line) {
    core::journal::write(false, line);
}

// An array holding a single picture. The bytes are copied into the variant, so the local `argb`
// may go at return.
GVariant* pixmap_variant(const std::vector<std::uint8_t>& rgba) {
    const auto argb = argb_network(rgba);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(
        &b, g_variant_new("(ii@ay)", icon_side, icon_side,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
    return g_variant_builder_end(&b);
}

// The icon name and picture list stay empty, leaving the title as the heading and `tip` as the
// text below it.
GVariant* tooltip_variant(const Tray& t) {
    GVariantBuilder pix;
    g_variant_builder_init(&pix, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&pix), kTitle, t.tip.c_str());
}

// Values are built afresh from g_tray on each read, which is why a change needs only a signal. The
// null at the end is for names without a value here.
GVariant* item_property(const gchar* name) {
    const Tray& t = *g_tray;
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("drelt");
    if (n == "Title") return g_variant_new_string(kTitle);
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
    if (n == "IconPixmap") return pixmap_variant(t.mark ? t.marked : t.plain);
    if (n == "ToolTip") return tooltip_variant(t);
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

// Sends no arguments, so it suits NewIcon, NewToolTip and NewTitle but not NewStatus, which is
// declared with one.
void emit_item(const char* signal) {
    if (g_tray && g_tray->bus)
        g_dbus_connection_emit_signal(g_tray->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr,
                                      nullptr);
}

// --- the menu -----------------------------------------------------------------------------------------------

std::vector<gint32> menu_ids(const Tray& t) {
    // The order here is the order on screen. With an update the ids run 1 to 8, without one 3 to
    // 8.
    std::vector<gint32> ids;
    if (t.update_label) ids = {update, update_sep};
    ids.insert(ids.end(), {show, chats, sep1, autostart, sep2, quit});
    return ids;
}

bool is_separator(gint32 id) {
    return id == update_sep || id == sep1 || id == sep2;
}

// A row carries only the properties that apply to its kind: the root says it has children, a
// separator gives its type, and the autostart row adds a checkmark to the usual label and flags.
GVariant* menu_props(const Tray& t, gint32 id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == root) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (is_separator(id)) {
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        std::string label;
        switch (id) {
            case update: label = t.update_label.value_or(""); break;
            case show: label = "Показать панель"; break;
            case chats: label = t.chats_label; break;
            case autostart: label = "Запускать при входе"; break;
            case quit: label = "Выход"; break;
            default: break;
        }
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label.c_str()));
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
        if (id == autostart) {
            g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(t.auto_on ? 1 : 0));
        }
    }
    return g_variant_builder_end(&b);
}

// The update ids count as known only while an update is offered, because the list is that of the
// menu as it stands now.
bool known_id(const Tray& t, gint32 id) {
    if (id == root) return true;
    const auto ids = menu_ids(t);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Only the root has children. A depth of 0 gives the item alone, 1 adds its children, and a
// negative one means no limit and is passed down as -1. The child variants are floating, so the
// builder takes them over and nothing is freed here.
GVariant* layout_of(const Tray& t, gint32 id, gint32 depth) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == root && depth != 0)
        for (gint32 child : menu_ids(t))
            g_variant_builder_add(&kids, "v", layout_of(t, child, depth < 0 ? -1 : depth - 1));
    return g_variant_new("(i@a{sv}@av)", id, menu_props(t, id), g_variant_builder_end(&kids));
}

void layout_changed() {
    Tray& t = *g_tray;
    // Raised before the signal, so the number sent is the one the next GetLayout answers with. The
    // 0 in the signal is the root: the host is told to reread the whole menu. The bus is not
    // checked because the timer and the menu calls that lead here exist only once it is connected.
    ++t.revision;
    g_dbus_connection_emit_signal(t.bus, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", t.revision, 0), nullptr);
}

void toggle_autostart() {
    Tray& t = *g_tray;
    // Asks the disk, not `auto_on`, so a file added or removed outside the program still toggles
    // the right way.
    const bool was_on = autostart_enabled();
    Status done;
    if (was_on) {
        std::error_code ec;
        // A file that is already gone is not an error for remove, so switching off then still
        // succeeds.
        fs::remove(autostart_file(), ec);
        if (ec) done = fail(ec.message());
    } else {
        // The path is asked for at the moment of switching on; an unset callback gives an empty
        // path, reported as a program not found.
        const fs::path program = t.deps.program ? t.deps.program() : fs::path();
        done = program.empty() ? Status(fail(std::string("не нашёл файл программы")))
                               : autostart_write(autostart_file(), program);
    }
    if (!done)
        core::journal::write(true, "трей: запуск при входе не переключился: " + done.error());
    else
        info(std::string("трей: запуск при входе ") + (was_on ? "выключен" : "включён"));
    // Read back from the disk instead of flipped, so after a failed write or removal the checkmark
    // still tells the truth. The layout is announced on failure as well, since a host may have
    // already flipped its own mark.
    t.auto_on = autostart_enabled();
    layout_changed();
}

void on_menu(gint32 id) {
    Tray& t = *g_tray;
    App& app = *t.deps.app;
    switch (id) {
        // Shows the panel and never hides it, unlike the left click on the icon, which toggles.
        case show: call::on_panel_shown(app); break;
        case chats:
            call::on_panel_shown(app);
            app.emit("open_chats", "null");
            break;
        case autostart: toggle_autostart(); break;
        case quit:
            info("трей: выход");
            g_application_quit(G_APPLICATION(app.gtk()));
            break;
        case update:
            if (t.deps.update_go) t.deps.update_go();
            break;
        default: break;
    }
}

void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* inv, gpointer) {
    Tray& t = *g_tray;
    const std::string_view m(method);
    if (m == "GetLayout") {
        gint32 parent = 0, depth = -1;
        g_autoptr(GVariant) names = nullptr;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        // The update row may have been asked for while hidden; the error answers the call, as each
        // invocation must get exactly one reply.
        if (!known_id(t, parent)) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such item");
            return;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", t.revision, layout_of(t, parent, depth)));
    } else if (m == "GetGroupProperties") {
        g_autoptr(GVariantIter) ids = nullptr;
        g_autoptr(GVariant) names = nullptr;
        g_variant_get(params, "(ai@as)", &ids, &names);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        // Ids that are not in the menu are left out of the answer without an error, so the result
        // can be shorter than the request.
        for (gint32 id; g_variant_iter_next(ids, "i", &id);)
            if (known_id(t, id)) g_variant_builder_add(&b, "(i@a{sv})", id, menu_props(t, id));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        g_autoptr(GVariant) props = known_id(t, id) ? menu_props(t, id) : nullptr;
        // The lookup gives a reference of its own. Packing it into "(v)" takes another, which is
        // why `value` is released after the reply.
        GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        if (!value) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_autoptr(GVariant) data = nullptr;
        guint32 ts = 0;
        g_variant_get(params, "(i&svu)", &id, &event, &data, &ts);
        // The reply goes out before the click is acted on, so the host does not wait while a panel
        // opens or the program quits. `event` points into `params`, which lives until this
        // callback returns.
        g_dbus_method_invocation_return_value(inv, nullptr);
        if (std::string_view(event) == "clicked") on_menu(id);
    } else if (m == "EventGroup") {
        g_autoptr(GVariantIter) events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        // Clicks are gathered first and acted on after the reply, in the order they came. Other
        // event kinds are read past.
        std::vector<gint32> clicked;
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 ts = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
            if (std::string_view(event) == "clicked") clicked.push_back(id);
            // The "v" in the format hands out a new reference on each round, so each is dropped
            // here; `event` is only borrowed.
            g_variant_unref(data);
        }
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (gint32 c : clicked) on_menu(c);
    } else if (m == "AboutToShow") {
        // No update is needed before opening, because each change was already announced through
        // LayoutUpdated.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        GVariantBuilder a, b;
        g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_builder_end(&a), g_variant_builder_end(&b)));
    } else {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    }
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
    const std::string_view n(name);
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// --- the item ------------------------------------------------------------------------------------------------

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* inv, gpointer) {
    // Every method of the item returns nothing, so one empty reply serves them all, and those
    // without an action here are still answered.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The left click toggles; the menu opens by the host on the right button, never here.
    if (std::string_view(method) == "Activate") call::toggle_panel(*g_tray->deps.app);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
    return item_property(name);
}

// update::refresh_tray, on the main loop every 2 s.
gboolean refresh(gpointer) {
    Tray& t = *g_tray;
    // An offered version stays in the menu even if a later call gives none. Comparing the whole
    // label means only a different version, or the first one, redraws the menu. An unset callback
    // counts as no update.
    if (auto version = t.deps.newer_version ? t.deps.newer_version() : std::nullopt) {
        const std::string label = "Обновить до " + *version;
        if (t.update_label != label) {
            t.update_label = label;
            layout_changed();
        }
    }
    const std::uint64_t total = t.deps.state ? unread_total(t.deps.state()) : 0;
    // Everything shown about the count changes together. Going from 0 to 5 sets the dot, the
    // tooltip line and "Чаты · 5"; back at 0 the picture is plain, the line is empty and the label
    // is "Чаты". The fields are set before the signals, because the host reads them in reply.
    if (total != t.last_total) {
        t.mark = total > 0;
        t.tip = total > 0 ? "Непрочитанных: " + std::to_string(total) : "";
        t.chats_label = total > 0 ? "Чаты · " + std::to_string(total) : "Чаты";
        t.last_total = total;
        emit_item("NewIcon");
        emit_item("NewToolTip");
        layout_changed();
    }
    return G_SOURCE_CONTINUE;
}

std::vector<std::uint8_t> built_in_png() {
    GBytes* bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // The empty result is not fatal: tray_icon cannot decode it and falls back to a clear picture.
    if (!bytes) return {};
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
    std::vector<std::uint8_t> out(data, data + n);
    g_bytes_unref(bytes);
    return out;
}

// Registers one object; the error's text when it cannot.
Status export_object(GDBusConnection* bus, const char* xml, const char* path, const GDBusInterfaceVTable* vtable) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node) {
        std::string text = error->message;
        g_error_free(error);
        return fail(text);
    }
    const guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, nullptr, nullptr, &error);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go whether it succeeded or not.
    g_dbus_node_info_unref(node);
    if (id == 0) {
        std::string text = error->message;
        g_error_free(error);
        return fail(text);
    }
    return {};
}

// Blocks the main thread until the reply, an error or five seconds. A floating `params` is
// consumed by the call, and the reply's content is dropped: success means only that the method
// returned without an error.
Status call_bus(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                GVariant* params) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &error);
    if (!r) {
        std::string text = error->message;
        g_error_free(error);
        return fail(text);
    }
    g_variant_unref(r);
    return {};
}

std::string item_name() {
    // The process id keeps the names of two running copies apart on one bus.
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

Status register_item(Tray& t) {
    return call_bus(t.bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                    "RegisterStatusNotifierItem", g_variant_new("(s)", item_name().c_str()));
}

// A desktop panel that starts after the program (at login, say), or starts again, gets the item then.
void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    Tray& t = *g_tray;
    // Taken before registering, because `shown` changes below. It keeps the timer single: a
    // watcher that restarts gets the item again but no second refresh.
    const bool first = !t.shown;
    if (auto r = register_item(t); !r) {
        core::journal::write(true, "трей: значок не встал: " + r.error());
        // `shown` stays as it was, so if no registration has worked yet, the next watcher still
        // counts as the first and starts the timer.
        return;
    }
    t.shown = true;
    if (first) {
        info("трей: значок встал");
        g_timeout_add_seconds(2, refresh, nullptr);
    }
}

// The order matters: both objects are exported before the name is claimed and the item registered,
// so a host that reads them as soon as it hears of the item finds them there. Any failure returns
// early but leaves `bus` set once connected, which lets start go on to watch for a watcher.
Status build(Tray& t) {
    GError* error = nullptr;
    t.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!t.bus) {
        std::string text = error->message;
        g_error_free(error);
        return fail(text);
    }
    static const GDBusInterfaceVTable item_vt{on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vt{on_menu_call, on_menu_property, nullptr, {}};
    if (auto r = export_object(t.bus, kItemXml, kItemPath, &item_vt); !r) return r;
    if (auto r = export_object(t.bus, kMenuXml, kMenuPath, &menu_vt); !r) return r;
    if (auto r = call_bus(t.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          g_variant_new("(su)", item_name().c_str(), 4u));
        !r)
        return r;
    return register_item(t);
}

}  // namespace

// --- pictures -----------------------------------------------------------------------------------------------

void draw_mark(std::vector<std::uint8_t>& px) {
    // Distances in pixels. Everything within `cut` of the centre is erased and a smaller dot is
    // drawn there, which leaves a clear ring between the dot and the picture. `px` must hold
    // icon_side * icon_side * 4 bytes; tray_icon sees to that.
    constexpr double centre = 24.32, cut = 9.78, dot = 7.54;
    constexpr double colour[3] = {217, 119, 87};
    for (int r = 0; r < icon_side; ++r)
        for (int c = 0; c < icon_side; ++c) {
            std::uint8_t* p = &px[static_cast<std::size_t>((r * icon_side + c) * 4)];
            // Measured from the middle of the pixel, hence the added halves.
            const double d = std::hypot(c + 0.5 - centre, r + 0.5 - centre);
            const double t = std::max(0.0, cut - d);
            // The share of the old picture that stays, falling from 1 to 0 over one pixel inside
            // the cut for a smooth edge: at d = 9.38 t is 0.4 and 0.6 stays, from 8.78 inwards
            // nothing does.
            const double g = t > 1 ? 0.0 : 1.0 - t;
            const double a = p[3] / 255.0 * g;
            // How far the dot covers this pixel, with the same one-pixel edge: 0 at 7.54 or
            // farther, 0.4 at 7.14, 1 within 6.54.
            const double v = dot - d > 1 ? 1.0 : std::max(0.0, dot - d);
            auto put = [](double x) { return static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0, 255.0)); };
            // Outside the dot only the alpha changes. Leaving here also keeps the division below
            // from meeting A = 0 where the pixel is wholly clear.
            if (v == 0) {
                p[3] = put(a * 255);
                continue;
            }
            // The dot is laid over the picture with colours not multiplied by alpha, so the mix is
            // divided by the new alpha A. With these radii the old picture is already gone under
            // the dot: at v = 0.4, a is 0, A is 0.4, the colour comes out as the dot's own and the
            // alpha is 102.
            const double w = 1 - v, A = w * a + v;
            for (int k = 0; k < 3; ++k) p[k] = put((p[k] * a * w + v * colour[k]) / A);
            p[3] = put(A * 255);
        }
}

namespace {

// A PNG scaled to side x side as RGBA bytes, row by row; the decoder's error when it does not read. GTK's
// own picture loader reads it: the tray starts before the page, and starting the picture library there
// would load all its decoders' libraries before the page as well.
Result<std::vector<std::uint8_t>, std::string> rgba_square(std::span<const std::uint8_t> png, int side) {
    std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
    GError* err = nullptr;
    const bool wrote = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &err);
    // The loader must be closed before its last reference goes, even after a failed write. An
    // error may already be set then, and GLib forbids writing over one, so close gets null in that
    // case.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), wrote ? &err : nullptr);
    if (!wrote || !closed) {
        // A failure may come without an error object, so a fixed text stands in.
        std::string why = err != nullptr ? err->message : "the picture does not read";
        g_clear_error(&err);
        return fail(std::move(why));
    }
    GdkPixbuf* read = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's
    if (read == nullptr) return fail(std::string("the picture does not read"));
    // Gives a new picture with four channels, whether or not the source had alpha, so the copy
    // below can count on four bytes a pixel.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> rgba(gdk_pixbuf_add_alpha(read, FALSE, 0, 0, 0),
                                                                g_object_unref);
    // Both sides are forced to `side`, so a source that is not square is stretched.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> scaled(
        rgba ? gdk_pixbuf_scale_simple(rgba.get(), side, side, GDK_INTERP_HYPER) : nullptr, g_object_unref);
    if (!scaled || gdk_pixbuf_get_n_channels(scaled.get()) != 4 || gdk_pixbuf_get_bits_per_sample(scaled.get()) != 8)
        return fail(std::string("not an RGBA picture"));
    const auto row = static_cast<std::size_t>(side) * 4;
    // Rows may be padded at the end, so each starts a stride after the last but only side * 4
    // bytes of it are copied.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(scaled.get()));
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    std::vector<std::uint8_t> out;
    out.reserve(row * static_cast<std::size_t>(side));
    for (int r = 0; r < side; ++r) out.insert(out.end(), pixels + r * stride, pixels + r * stride + row);
    return out;
}

}  // namespace

std::vector<std::uint8_t> tray_icon(std::span<const std::uint8_t> png, bool mark) {
    auto scaled = rgba_square(png, icon_side);
    std::vector<std::uint8_t> px;
    // draw_mark and pixmap_variant rely on this exact size, so a picture of any other length is
    // treated like one that failed to decode.
    if (scaled && scaled->size() == static_cast<std::size_t>(icon_side * icon_side * 4)) {
        px = std::move(*scaled);
    } else {
        core::journal::write(true, "трей: значок не прочитался: " + (scaled ? std::string("wrong size") : scaled.error()));
        // All zeros is a wholly clear picture: the tray still starts, and the marked variant still
        // shows its dot.
        px.assign(static_cast<std::size_t>(icon_side * icon_side * 4), 0);
    }
    if (mark) draw_mark(px);
    return px;
}

// Moves alpha from last to first, the byte order the item's pixmap uses: {10, 20, 30, 255} becomes
// {255, 10, 20, 30}. A tail shorter than four bytes is left as zeros.
std::vector<std::uint8_t> argb_network(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

std::uint64_t unread_total(const core::CoreSnapshot& state) {
    auto listed = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    std::uint64_t total = 0;
    // A muted or archived room adds nothing however much it holds: with 3 unread in an ordinary
    // room and 5 in a muted one the total is 3.
    for (const auto& row : state.rooms)
        if (!row.admin && !listed(state.archive, row.id) && !listed(state.muted, row.id)) total += row.unread;
    return total;
}

// --- start at login ----------------------------------------------------------------------------------------

fs::path autostart_file() {
    // The desktop's own config folder ($XDG_CONFIG_HOME, else ~/.config), where its session looks.
    const gchar* config = g_get_user_config_dir();
    // An empty path stands for no usable folder, and autostart_enabled reads it as off.
    if (!config || config[0] != '/') return {};
    return fs::path(config) / "autostart" / "drelt.desktop";
}

bool autostart_enabled() {
    const auto file = autostart_file();
    std::error_code ec;
    return !file.empty() && fs::exists(file, ec);
}

std::optional<std::string> exec_value(const std::string& program) {
    // Two layers of quoting are applied, first the Exec key's own and then that of any string in
    // the entry. For /opt/a$b the first gives "/opt/a\$b" and the second "/opt/a\\$b", quotes
    // included. The order cannot be swapped, since the second must double the backslashes the
    // first adds.
    std::string arg = "\"";
    for (char c : program) {
        // A control character such as a line break would end the key early, so such a path gets no
        // value at all. The cast matters: where char is signed, the bytes of Cyrillic names are
        // negative and would count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        // A lone "%" starts a field code in Exec, so it is doubled: /opt/50%/x is written as 50%%.
        if (c == '%') arg += '%';
        arg += c;
    }
    arg += '"';
    // GLib looks up an entry's first word as written, before "%%" becomes "%": a program whose path holds a
    // "%" is started through env, which takes the path as its argument (no shell reads it).
    if (program.find('%') != std::string::npos) arg = "/usr/bin/env " + arg;
    // The key's value is a string of the entry too, where a backslash is written twice.
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

Status autostart_write(const fs::path& entry, const fs::path& program) {
    const auto exec = exec_value(program.string());
    if (!exec) return fail(std::string("путь программы не пишется в запись рабочего стола"));
    const std::string text = "[Desktop Entry]\nType=Application\nName=Дрелт\nExec=" + *exec +
                             "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // The temporary name sits beside the entry and does not end in ".desktop".
    auto written = core::lib::replace_file(entry, fs::path(entry.string() + ".tmp"), text);
    if (!written) return fail(written.error());
    return {};
}

// --- start --------------------------------------------------------------------------------------------------

bool start(TrayDeps deps) {
    auto t = std::make_unique<Tray>();
    t->deps = std::move(deps);
    t->png = built_in_png();
    // With a picture that does not read, both calls journal the failure and give clear icons.
    t->plain = tray_icon(t->png, false);
    t->marked = tray_icon(t->png, true);
    t->auto_on = autostart_enabled();
    // Must come before build, because the D-Bus callbacks reach the state only through g_tray. The
    // object is never freed and so outlives the timer and the watch that use it.
    g_tray = t.release();
    Tray& tray = *g_tray;
    const Status built = build(tray);
    if (!built) core::journal::write(true, "трей: значок не встал: " + built.error());
    // Without a bus there is nothing to watch. With one, a failed registration is not the end: the
    // watch below tries again.
    if (!tray.bus) return false;
    if (built) {
        // Set before the watch starts: if a watcher is already there, on_watcher is called for it
        // too and must not start a second timer.
        tray.shown = true;
        info("трей: значок встал");
        g_timeout_add_seconds(2, refresh, nullptr);
    }
    // The item stays on the bus for a watcher that comes later or comes back.
    g_bus_watch_name_on_connection(tray.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   on_watcher, nullptr, nullptr, nullptr);
    // False can still be followed by an icon later, once a watcher appears.
    return built.ok();
}

}  // namespace drelt::app::tray
