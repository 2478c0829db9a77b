#pragma once
// The app's own scheme: the page and its modules come out of the compiled-in resources.
#include <webkit2/webkit2.h>

namespace drelt::app {

inline constexpr const char* kScheme = "drelt";
inline constexpr const char* kOrigin = "drelt://app";
inline constexpr const char* kStartPage = "drelt://app/index.html";

// Registers the scheme on the context and marks it secure, so the page is a secure context.
void scheme_register(WebKitWebContext* context);

// True for addresses of the app's own origin; everything else is refused as navigation.
bool scheme_is_own(const char* uri);

}  // namespace drelt::app
