#pragma once
// The page's way into the program: the global invoke and listen calls, backed by script messages with
// reply (JSON arguments) and POSTs to the app's scheme (byte bodies). Only the app's own origin is heard.
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/ipc_message.hpp"

namespace drelt::app {

// A webview with the bridge, the navigation policy and the new-window refusal; registered with the app.
WebKitWebView* make_webview(WebKitWebContext* context, App& app, Dispatcher& dispatcher, bool automation);

// The command path of the app's scheme: a POST whose body is the invocation's byte payload.
void handle_ipc_request(WebKitURISchemeRequest* request, App& app, Dispatcher& dispatcher);

}  // namespace drelt::app
