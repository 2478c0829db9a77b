#pragma once
// Serving the call page: every request for https://drelt-call.call/ is answered from the page folder.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win {

// The one patched script bundle kept in memory, and the request path it was served for.
struct PatchedBundle {
    std::string path;
    std::string text;
};

struct CallAssetState {
    std::string root;    // the page folder; empty: the built-in page
    std::string config;  // the page configuration, answered for config.json
    std::function<void(const std::string&)> log = [](const std::string&) {};
    // Shared by copies of the state; the lock is held while a bundle is patched.
    struct Kept {
        std::mutex lock;
        std::optional<PatchedBundle> bundle;
        unsigned patched = 0;  // how many times a bundle was patched
    };
    std::shared_ptr<Kept> kept = std::make_shared<Kept>();
};

struct AssetResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The base drelt addresses the page with, and the https form chromium loads it under.
inline constexpr std::string_view kSchemeBase = "drelt-call://call";
inline constexpr std::string_view kPageOrigin = "https://drelt-call.call";

// What the file path of a request is, relative to the page folder, or none when it may not be served.
enum class AssetKind { None, Config, Page, Bundle, File };
struct AssetPath {
    AssetKind kind = AssetKind::None;
    std::string file;  // relative to the page folder, for File
};
AssetPath asset_path(std::string_view url);

std::string mime_type(std::string_view path);
AssetResponse serve_call_asset(const CallAssetState& state, std::string_view url);
std::string normalize_scheme_url(std::string_view url);
// The roomId parameter of the page's fragment, percent-decoded; empty when the URL names none.
std::string room_id_from_url(std::string_view url);

// What index.html gets right after its "<head>": the bridge, the settings trim and the share script.
extern const std::string_view kBridgeHead;

// Shown when no page folder is given, so the window can be seen working on its own.
extern const std::string_view kBuiltInPage;

}  // namespace win
