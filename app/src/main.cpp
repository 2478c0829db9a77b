// drelt: the GTK shell hosting the panel page in a WebKit view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "scheme.hpp"

namespace {

// TRUE tells WebKit the decision is made here, FALSE leaves it to the default handling. New
// windows are always ignored, navigations pass only for the program's own scheme, and response
// decisions fall through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!drelt::app::scheme_is_own(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_activate(GtkApplication* gtk_app, gpointer) {
    WebKitWebContext* context = webkit_web_context_new();
    drelt::app::scheme_register(context);

    // "web-context" can only be set at construction, hence g_object_new. The view keeps its own
    // reference, so ours is dropped right after.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    // Connected before the load below, so the start page goes through the policy as well and must
    // satisfy scheme_is_own.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

    GtkWidget* window = gtk_application_window_new(gtk_app);
    gtk_window_set_title(GTK_WINDOW(window), "drelt");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 720);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), drelt::app::kStartPage);
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    // Non-unique: each launch runs its own process and window instead of activating one already
    // running.
    GtkApplication* gtk_app = gtk_application_new("ru.dastrin.drelt", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), nullptr);
    // Blocks in the main loop until the application ends, normally when its last window closes.
    int status = g_application_run(G_APPLICATION(gtk_app), argc, argv);
    g_object_unref(gtk_app);
    return status;
}
