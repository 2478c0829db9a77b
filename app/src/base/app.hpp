#pragma once
// The application handle: the GTK application, its webviews and the way onto the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drelt::app {

class App {
public:
    explicit App(GtkApplication* gtk) : gtk_(gtk) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    GtkApplication* gtk() const { return gtk_; }

    // Runs `fn` on the main thread: at once when called there, else queued to it.
    static void on_main(std::function<void()> fn);

    // Webviews of the program (main thread only); events reach every one of them.
    void add_view(WebKitWebView* view);
    void remove_view(WebKitWebView* view);
    bool has_view(WebKitWebView* view) const;

    // The window labelled "panel"; null until it exists.
    GtkWindow* panel() const { return panel_; }
    void set_panel(GtkWindow* window) { panel_ = window; }

    // Emits an event to every webview; from any thread. Names are checked by the caller.
    void emit(std::string_view name, std::string payload_json);

private:
    GtkApplication* gtk_;
    std::vector<WebKitWebView*> views_;
    GtkWindow* panel_ = nullptr;
};

}  // namespace drelt::app
