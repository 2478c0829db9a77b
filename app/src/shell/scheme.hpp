#pragma once
// The app's own scheme: the page and its modules come out of the compiled-in resources, and byte-body
// commands arrive as POSTs to drelt://app/ipc/<name>.
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace drelt::app {

inline constexpr const char* kScheme = "drelt";
inline constexpr const char* kOrigin = "drelt://app";
inline constexpr const char* kStartPage = "drelt://app/index.html";
inline constexpr std::string_view kIpcPath = "/ipc/";

// The content security policy of every page. Pictures the page draws itself (the wallpapers) are blob:
// addresses, which only the page's own script can make.
inline constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' data:; connect-src 'self'";

// Takes over a request to the command path; it must finish the request, now or later.
using IpcHandler = std::function<void(WebKitURISchemeRequest* request)>;

// Registers the scheme on the context and marks it secure, so the page is a secure context.
void scheme_register(WebKitWebContext* context, IpcHandler ipc);

// True for addresses of the app's own origin; everything else is refused as navigation.
bool scheme_is_own(const char* uri);

// Ends a request with an error the page sees as a failed load.
void scheme_finish_error(WebKitURISchemeRequest* request, int code, const char* text);

}  // namespace drelt::app
