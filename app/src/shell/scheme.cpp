// Serves drelt://app/<path> from the GResource bundle with a content security policy header, and hands
// POSTs to the command path over to the command bridge.
#include "shell/scheme.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace drelt::app {
namespace {

// Serves the page's files out of the compiled-in resources. scheme_register hands WebKit a heap
// copy of the IPC handler, and on_request gets it back as user data. A request must first prove
// its origin; then a path under kIpcPath goes to the handler, and any other path is looked up as a
// resource under this root. A resource is answered with the policy header, and a failed check or
// lookup ends in scheme_finish_error, so each request is finished here or by the handler.
constexpr const char* kResourceRoot = "/ru/dastrin/drelt/ui";

// Compares suffixes byte for byte, so "A.HTML" falls through to the octet-stream default. ".mjs"
// needs its own test because "x.mjs" does not end in ".js".
const char* mime_of(std::string_view path) {
    auto ends = [&](std::string_view s) {
        return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".ttf")) return "font/ttf";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

void finish_error(WebKitURISchemeRequest* request, int code, const char* text) {
    scheme_finish_error(request, code, text);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The origin is tested on the full address, since the path taken below no longer carries the
    // host.
    if (!scheme_is_own(uri)) return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "foreign origin");
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The handler now owns the duty to finish the request; nothing after this line touches it.
    if (std::string_view(path).starts_with(kIpcPath)) return (*static_cast<IpcHandler*>(data))(request);
    if (path.empty() || path == "/") path = "/index.html";
    // GResource paths cannot climb out of the bundle, but a ".." would still look odd in the journal.
    if (path.find("..") != std::string::npos)
        return finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, "bad path");

    const std::string resource = kResourceRoot + path;
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");

    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime_of(path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response and the stream hold their own references, so these calls drop only the local
    // ones.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void scheme_finish_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

bool scheme_is_own(const char* uri) {
    if (!uri) return false;
    const size_t n = std::strlen(kOrigin);
    return std::strncmp(uri, kOrigin, n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

void scheme_register(WebKitWebContext* context, IpcHandler ipc) {
    // The handler lives on the heap because requests arrive long after this call returns; WebKit
    // runs the lambda to delete it when the registration goes.
    webkit_web_context_register_uri_scheme(context, kScheme, on_request, new IpcHandler(std::move(ipc)),
                                           [](gpointer p) { delete static_cast<IpcHandler*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
}

}  // namespace drelt::app
