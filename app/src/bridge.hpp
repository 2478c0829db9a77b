#pragma once
// The page's way into the program: the global invoke and listen calls, backed by script messages with
// reply (JSON arguments) and POSTs to the app's scheme (byte bodies). Only the app's own origin is heard.
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app.hpp"
#include "dispatcher.hpp"

namespace drelt::app {

// What the page's call resolves to: {"ok": value} or {"err": text}.
std::string answer_envelope(bool ok, std::string_view json);

// Reads a script message ({cmd, args, headers} as JSON text) into an invocation; false when it is not one.
bool invocation_from_message(std::string_view message_json, Invocation& inv);

// A webview with the bridge, the navigation policy and the new-window refusal; registered with the app.
WebKitWebView* make_webview(WebKitWebContext* context, App& app, Dispatcher& dispatcher, bool automation);

// The command path of the app's scheme: a POST whose body is the invocation's byte payload.
void handle_ipc_request(WebKitURISchemeRequest* request, App& app, Dispatcher& dispatcher);

}  // namespace drelt::app
