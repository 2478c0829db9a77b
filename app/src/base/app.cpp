// The application handle.
#include "base/app.hpp"

#include <algorithm>

#include "base/event_sink.hpp"

namespace drelt::app {

// Runs fn inline or moves it into a heap box that an idle source owns, so the caller's copy may go
// at once.
void App::on_main(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto* boxed = new std::function<void()>(std::move(fn));
    // The destroy notify frees the box once the source is removed, after the callback has returned
    // and not inside it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void App::add_view(WebKitWebView* view) {
    // A view listed twice would get each event twice.
    if (!has_view(view)) views_.push_back(view);
}

void App::remove_view(WebKitWebView* view) {
    std::erase(views_, view);
}

bool App::has_view(WebKitWebView* view) const {
    return std::find(views_.begin(), views_.end(), view) != views_.end();
}

void App::emit(std::string_view name, std::string payload_json) {
    // The script is built on the calling thread and captured by value, so name need not outlive
    // the call; the App itself must outlive the queued run.
    on_main([this, script = emit_script(name, payload_json)] {
        for (WebKitWebView* view : views_)
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

}  // namespace drelt::app
