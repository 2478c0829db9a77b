// The bridge between the page and the dispatcher, and the events back to the page.
#include "shell/bridge.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/event_sink.hpp"
#include "files/produced.hpp"
#include "shell/scheme.hpp"

namespace drelt::app {
namespace {

// Runs at document start in the top frame of the app's own pages only. `invoke` and `listen` are all the
// page gets; everything else of the program is reached through commands.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__DRELT__ || location.origin !== 'drelt://app') return;
  const port = window.webkit.messageHandlers.drelt;
  const listeners = new Map();
  const unwrap = (text) => {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
    return answer.ok;
  };
  const plainHeaders = (h) => {
    const out = {};
    if (!h) return out;
    const entries = h instanceof Headers ? Array.from(h.entries()) : Object.entries(h);
    for (const [k, v] of entries) out[String(k).toLowerCase()] = String(v);
    return out;
  };
  const isBytes = (a) => a instanceof ArrayBuffer || ArrayBuffer.isView(a) || a instanceof Blob;
  async function invoke(cmd, args = {}, opts = {}) {
    const headers = plainHeaders(opts && opts.headers);
    if (isBytes(args)) {
      const res = await fetch('drelt://app/ipc/' + encodeURIComponent(cmd), { method: 'POST', body: args, headers });
      return unwrap(await res.text());
    }
    const text = await port.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args, headers });
    return unwrap(text);
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => handler(e);
    listeners.get(event).add(entry);
    return () => { const set = listeners.get(event); if (set) set.delete(entry); };
  }
  function emit(event, text) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(text);
    for (const h of Array.from(set)) {
      try { h({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  Object.defineProperty(window, '__DRELT__', {
    value: Object.freeze({ invoke, listen, _emit: emit }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

constexpr const char* kHandlerName = "drelt";

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The page's own address: commands are heard only from there.
bool view_is_own(WebKitWebView* view) {
    return view && scheme_is_own(webkit_web_view_get_uri(view));
}

// Answers a script message from the main thread; the reply and its context live until then.
Responder message_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    auto held = std::make_shared<Held>(Held{reply, context});
    return Responder([held](bool ok, std::string json) {
        App::on_main([held, text = answer_envelope(ok, json)] {
            JSCValue* value = jsc_value_new_string(held->context, text.c_str());
            webkit_script_message_reply_return_value(held->reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(held->reply);
            g_object_unref(held->context);
        });
    });
}

struct ViewLink {
    App* app;
    Dispatcher* dispatcher;
    WebKitWebView* view = nullptr;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* link = static_cast<ViewLink*>(data);
    if (!view_is_own(link->view)) {
        webkit_script_message_reply_return_error_message(reply, "commands are only for the app's own pages");
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    Invocation inv;
    const bool ok = text && invocation_from_message(text, inv);
    // It may carry a password or a recovery key.
    if (text) explicit_bzero(text, std::strlen(text));
    g_free(text);
    if (!ok) {
        webkit_script_message_reply_return_error_message(reply, "malformed command message");
        return TRUE;
    }
    inv.responder = message_responder(reply, jsc_value_get_context(value));
    link->dispatcher->invoke(std::move(inv));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!scheme_is_own(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Files dragged onto the page: GTK hands the page their paths and the pointer's position as "drag" events
// ("over", "leave", "drop"), and the page decides where they go. The engine still runs the drag for the
// page's own fields; it asks for the drag's data itself, which is where the paths are read.
struct Drag {
    GdkDragContext* context = nullptr;  // the drag the paths belong to; compared, never dereferenced
    std::vector<std::string> paths;
    bool known = false;                 // the paths of `context` arrived
    bool dropped = false;               // dropped before they arrived
    int x = 0, y = 0;
};
constexpr const char* kDragKey = "drelt-drag";

Drag* drag_of(GValue const* instance) {
    auto* object = g_value_get_object(instance);
    if (!object || !WEBKIT_IS_WEB_VIEW(object)) return nullptr;
    return static_cast<Drag*>(g_object_get_data(G_OBJECT(object), kDragKey));
}

void tell_page(WebKitWebView* view, const nlohmann::json& payload) {
    const std::string script = emit_script("drag", payload.dump());
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool carries_files(GdkDragContext* context) {
    const GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uris) return true;
    return false;
}

void tell_drop(WebKitWebView* view, Drag& d) {
    d.dropped = false;
    tell_page(view, {{"kind", "drop"}, {"paths", d.paths}, {"x", d.x}, {"y", d.y}});
}

// Motion and drop are heard through emission hooks: the engine's own handlers end those emissions.
gboolean on_drag_signal(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer) {
    if (n < 2) return TRUE;
    Drag* d = drag_of(&values[0]);
    auto* context = GDK_DRAG_CONTEXT(g_value_get_object(&values[1]));
    if (!d || !context || !carries_files(context)) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    if (d->context != context) *d = Drag{context};
    const std::string_view name = g_signal_name(hint->signal_id);
    if (name == "drag-leave") {
        tell_page(view, {{"kind", "leave"}});
        return TRUE;
    }
    if (n < 4) return TRUE;
    d->x = g_value_get_int(&values[2]);
    d->y = g_value_get_int(&values[3]);
    if (name == "drag-motion") {
        tell_page(view, {{"kind", "over"}, {"x", d->x}, {"y", d->y}});
    } else if (name == "drag-drop") {
        d->dropped = true;
        if (d->known) tell_drop(view, *d);
    }
    return TRUE;
}

// Files dropped on the page are files the user handed over, so commands may read them.
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                  gpointer) {
    gchar** uris = gtk_selection_data_get_uris(data);
    auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), kDragKey));
    if (d && d->context != context) *d = Drag{context};
    if (d) d->paths.clear();
    for (gchar** u = uris; u && *u; ++u) {
        produced::add_uri_list(*u);
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            if (d) d->paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    if (!d) return;
    d->known = true;
    if (d->dropped) tell_drop(WEBKIT_WEB_VIEW(widget), *d);
}

void hook_drags() {
    static const bool hooked = [] {
        for (const char* name : {"drag-motion", "drag-drop", "drag-leave"})
            g_signal_add_emission_hook(g_signal_lookup(name, GTK_TYPE_WIDGET), 0, on_drag_signal, nullptr, nullptr);
        return true;
    }();
    (void)hooked;
}

std::string read_stream(GInputStream* stream) {
    std::string out;
    if (!stream) return out;
    char buf[16384];
    for (;;) {
        const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void finish_ipc(WebKitURISchemeRequest* request, const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

WebKitWebView* make_webview(WebKitWebContext* context, App& app, Dispatcher& dispatcher, bool automation) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const char* allow[] = {"drelt://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                     ucm, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // One content manager per view, so a message names the view it came from.
    auto* link = new ViewLink{&app, &dispatcher, view};
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::drelt", G_CALLBACK(on_message), link,
        [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); }, GConnectFlags(0));
    g_object_unref(ucm);
    // One page for the program's life: nothing to keep for going back to.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
    // Hardware acceleration stays on although the software GL it loads (Mesa with LLVM) is the largest
    // share of the memory at rest: with it off, WebKitGTK 2.50 paints a transparent view's changed areas
    // over its older frames, so a screen left behind shows through the page's translucent blocks (it
    // saves about 54 MB of pages; clearing the window before each frame does not mend it: the old frames
    // are in the engine's own copy of the page).
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_object_set_data_full(G_OBJECT(view), kDragKey, new Drag, [](gpointer p) { delete static_cast<Drag*>(p); });
    hook_drags();
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    app.add_view(view);
    g_signal_connect(view, "destroy",
                     G_CALLBACK(+[](WebKitWebView* v, gpointer a) { static_cast<App*>(a)->remove_view(v); }),
                     &app);
    return view;
}

void handle_ipc_request(WebKitURISchemeRequest* request, App& app, Dispatcher& dispatcher) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A same-origin POST carries no Origin header, so the caller is known by its view.
    if (!view || !app.has_view(view) || !view_is_own(view))
        return scheme_finish_error(request, G_IO_ERROR_PERMISSION_DENIED,
                                   "commands are only for the app's own pages");
    if (!method || std::strcmp(method, "POST") != 0)
        return scheme_finish_error(request, G_IO_ERROR_NOT_SUPPORTED, "commands are posted");

    const std::string path = webkit_uri_scheme_request_get_path(request);
    Invocation inv;
    char* name = g_uri_unescape_string(path.c_str() + kIpcPath.size(), nullptr);
    inv.name = name ? name : "";
    g_free(name);
    inv.raw = true;
    inv.body = read_stream(webkit_uri_scheme_request_get_http_body(request));
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            h,
            [](const char* k, const char* v, gpointer data) {
                (*static_cast<std::map<std::string, std::string>*>(data))[lower(k)] = v;
            },
            &inv.headers);
    }
    g_object_ref(request);
    inv.responder = Responder([request](bool ok, std::string json) {
        App::on_main([request, text = answer_envelope(ok, json)] {
            finish_ipc(request, text);
            g_object_unref(request);
        });
    });
    dispatcher.invoke(std::move(inv));
}

}  // namespace drelt::app
