// Interception rather than a network server: the page's origin never exists on the network, and requests
// under it are answered before they leave chromium. Interception is switched on for the whole browser, so
// service workers and windows the page opens are served the same way as the page.
#include "page.h"

namespace win {

using devtools::json;

namespace {

// Bindings are how the page reaches us; their names are taken off the page's global object at once, so
// that only window.ipc remains.
constexpr const char* kIpcBinding = "__dreltIpc";
constexpr const char* kFullscreenBinding = "__dreltFull";
constexpr const char* kNavigationBinding = "__dreltNav";
constexpr const char* kDataRefused = "Not allowed to navigate top frame to data URL";

std::string document_start_script() {
    const std::string origin(kPageOrigin);
    return R"((function () {
  var g = globalThis, send = g.__dreltIpc, full = g.__dreltFull, nav = g.__dreltNav;
  delete g.__dreltIpc; delete g.__dreltFull; delete g.__dreltNav;
  if (typeof send !== 'function') return;
  Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function (s) { send(String(s)); } }) });
  document.addEventListener('fullscreenchange', function () { full(document.fullscreenElement ? '1' : '0'); });
  if (window.navigation) navigation.addEventListener('navigate', function (e) {
    var url = e.destination.url;
    if (url.indexOf(')" + origin + R"(/') === 0 || !e.cancelable) return;
    e.preventDefault();
    nav(url);
  });
})();)";
}

// The page's permissions, set for its origin before it loads: chromium asks nobody at run time.
struct Permission {
    const char* name;
    bool grant;
    const char* journal;  // the line for a grant
};
constexpr Permission kPermissions[] = {
    {"microphone", true, "разрешение дано: микрофон"},
    {"camera", true, "разрешение дано: камера"},
    {"geolocation", false, nullptr},
    {"notifications", false, nullptr},
    {"clipboard-read", false, nullptr},
    {"display-capture", false, nullptr},
    {"midi", false, nullptr},
    {"accelerometer", false, nullptr},
    {"gyroscope", false, nullptr},
    {"magnetometer", false, nullptr},
    {"ambient-light-sensor", false, nullptr},
    {"local-fonts", false, nullptr},
    {"window-management", false, nullptr},
    {"pointer-lock", false, nullptr},
    {"keyboard-lock", false, nullptr},
    {"idle-detection", false, nullptr},
    {"storage-access", false, nullptr},
};

bool on_page(const std::string& url) {
    const std::string base = std::string(kPageOrigin) + "/";
    return url.size() >= base.size() && url.compare(0, base.size(), base) == 0;
}

}  // namespace

std::string url_scheme(const std::string& url) {
    return url.substr(0, url.find(':'));
}

CallPage::CallPage(devtools::Client& client, CallAssetState assets, std::string url, PageHooks hooks,
                   PagePolicy policy)
    : client_(client),
      assets_(std::move(assets)),
      url_(std::move(url)),
      hooks_(std::move(hooks)),
      policy_(policy) {}

void CallPage::start() {
    // The page's own origin is served; other documents of the main frame are refused here.
    const json patterns = json::array({{{"urlPattern", std::string(kPageOrigin) + "/*"}},
                                       {{"urlPattern", "*"}, {"resourceType", "Document"}}});
    client_.send("Fetch.enable", {{"patterns", patterns}}, {}, [this](devtools::Answer a) {
        if (!a) return hooks_.failed(a.error());
        // Only now may the app window's page be found and sent to the call page's address.
        client_.send("Target.setAutoAttach",
                     {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
                     [this](devtools::Answer a) {
                         if (!a) hooks_.failed(a.error());
                     });
    });
}

void CallPage::handle(const devtools::Event& e) {
    if (e.method == "Target.attachedToTarget" && e.session.empty())
        attached(e);
    else if (e.method == "Fetch.requestPaused")
        serve(e);
    else if (e.session != session_ || session_.empty())
        return;
    else if (e.method == "Page.loadEventFired" && navigated_)
        hooks_.loaded();
    else if (e.method == "Runtime.executionContextCreated")
        context_created(e.params.value("context", json::object()));
    else if (e.method == "Runtime.executionContextDestroyed") {
        const long id = e.params.value("executionContextId", 0L);
        contexts_.erase(id);
        if (id == main_context_) main_context_ = 0;
    } else if (e.method == "Runtime.executionContextsCleared") {
        contexts_.clear();
        main_context_ = 0;
    }
    else if (e.method == "Runtime.bindingCalled")
        binding_called(e);
    else if (e.method == "Page.frameNavigated")
        frame_navigated(e.params.value("frame", json::object()));
    else if (e.method == "Log.entryAdded" &&
             e.params.value("entry", json::object()).value("text", "").find(kDataRefused) != std::string::npos)
        // Chromium refuses top-level data: pages in the renderer, where no event of ours sees them.
        refuse_navigation("data:");
    else if (e.method == "Page.frameRequestedNavigation")
        navigation_requested(e.params);
    else if (e.method == "Page.windowOpen")
        hooks_.log("новое окно закрыто: " + url_scheme(e.params.value("url", "")));
    else if (e.method == "Security.certificateError") {
        CertificateError c{e.params.value("eventId", 0L), e.params.value("requestURL", ""),
                           e.params.value("errorType", "")};
        if (hooks_.certificate)
            hooks_.certificate(c);
        else
            refuse_certificate(c.event);
    }
}

void CallPage::attached(const devtools::Event& e) {
    const std::string session = e.params.value("sessionId", "");
    if (session.empty()) return;
    const json info = e.params.value("targetInfo", json::object());
    if (info.value("type", "") == "page" && !session_.empty()) {
        // A second window: the page asked for one, and the call window has only its own.
        client_.send("Target.closeTarget", {{"targetId", info.value("targetId", "")}});
        return;
    }
    if (info.value("type", "") == "page") {
        target_ = info.value("targetId", "");
        return open_page(session);
    }
    // Other targets (workers) wait for us too; they may run at once.
    client_.send("Runtime.runIfWaitingForDebugger", json::object(), session);
}

void CallPage::open_page(const std::string& session) {
    session_ = session;
    prepare_page();
}

void CallPage::step_done(devtools::Answer a, const std::string& failure) {
    if (!a) hooks_.log(failure + a.error());
    if (--preparing_ == 0) navigate();
}

// Everything the page must find in place before its first script runs; the page is sent to its address
// once all of it has been answered.
void CallPage::prepare_page() {
    auto step = [this](const std::string& method, json params, const std::string& session,
                       std::string failure = "страница звонка: ") {
        ++preparing_;
        client_.send(method, std::move(params), session,
                     [this, failure](devtools::Answer a) { step_done(std::move(a), failure); });
    };
    ++preparing_;  // held until every step is sent
    step("Page.enable", json::object(), session_);
    step("Runtime.enable", json::object(), session_);
    step("Log.enable", json::object(), session_);
    step("Runtime.addBinding", {{"name", kIpcBinding}}, session_);
    step("Runtime.addBinding", {{"name", kFullscreenBinding}}, session_, "полный экран не встал: ");
    step("Runtime.addBinding", {{"name", kNavigationBinding}}, session_);
    step("Page.addScriptToEvaluateOnNewDocument", {{"source", document_start_script()}}, session_);
    step("Security.enable", json::object(), session_, "проверка сертификатов не встала: ");
    step("Security.setOverrideCertificateErrors", {{"override", true}}, session_, "проверка сертификатов не встала: ");
    step("Browser.setDownloadBehavior", {{"behavior", "deny"}}, {});
    const std::string origin(kPageOrigin);
    for (const Permission& p : kPermissions) {
        ++preparing_;
        client_.send("Browser.setPermission",
                     {{"origin", origin},
                      {"permission", {{"name", p.name}}},
                      {"setting", p.grant ? "granted" : "denied"}},
                     {}, [this, p](devtools::Answer a) {
                         if (a && p.journal) hooks_.log(p.journal);
                         // Kinds this chromium does not know cannot be asked for either.
                         if (!a && p.grant) hooks_.log("страница звонка: " + a.error());
                         if (--preparing_ == 0) navigate();
                     });
    }
    if (policy_.loopback)
        step("Browser.setPermission",
             {{"origin", origin}, {"permission", {{"name", "loopback-network"}}}, {"setting", "granted"}}, {});
    step_done(json::object(), {});
}

void CallPage::navigate() {
    client_.send("Runtime.runIfWaitingForDebugger", json::object(), session_);
    client_.send("Page.navigate", {{"url", url_}}, session_, [this](devtools::Answer a) {
        if (!a) return hooks_.failed(a.error());
        if (auto why = a->value("errorText", ""); !why.empty()) hooks_.log("страница звонка не открылась: " + why);
        navigated_ = true;
    });
}

void CallPage::context_created(const json& context) {
    const json aux = context.value("auxData", json::object());
    const bool main = aux.value("frameId", "") == target_ && aux.value("isDefault", false) &&
                      context.value("origin", "") == std::string(kPageOrigin);
    const long id = context.value("id", 0L);
    contexts_[id] = main;
    if (main) main_context_ = id;
}

void CallPage::binding_called(const devtools::Event& e) {
    // Frames inside the page have the bindings too; only the page's own main frame is heard.
    auto it = contexts_.find(e.params.value("executionContextId", 0L));
    if (it == contexts_.end() || !it->second) return;
    const std::string name = e.params.value("name", "");
    const std::string payload = e.params.value("payload", "");
    if (name == kIpcBinding)
        hooks_.message(payload);
    else if (name == kFullscreenBinding)
        hooks_.fullscreen(payload == "1");
    else if (name == kNavigationBinding)
        hooks_.log("переход мимо страницы звонка закрыт: " + url_scheme(payload));
}

void CallPage::frame_navigated(const json& frame) {
    if (frame.contains("parentId") || frame.value("id", "") != target_) return;
    const std::string url = frame.value("url", "");
    if (on_page(url)) {
        shown_ = true;
        return;
    }
    if (!shown_) return;  // the app window's first page, before the call page
    // A navigation nothing could stop: the call page is loaded again.
    client_.send("Page.navigate", {{"url", url_}}, session_);
}

// Navigations the page could not cancel itself and that never reach the network: chromium refuses top-level
// data: pages by itself; whatever else gets through is caught when it commits.
void CallPage::navigation_requested(const json& params) {
    if (params.value("frameId", "") != target_) return;
    const std::string url = params.value("url", "");
    const std::string scheme = url_scheme(url);
    if (on_page(url) || scheme == "http" || scheme == "https") return;
    refuse_navigation(url);
    client_.send("Page.stopLoading", json::object(), session_);
}

void CallPage::refuse_navigation(const std::string& url) {
    hooks_.log("переход мимо страницы звонка закрыт: " + url_scheme(url));
}

void CallPage::serve(const devtools::Event& e) {
    const std::string id = e.params.value("requestId", "");
    const json request = e.params.value("request", json::object());
    const std::string url = request.value("url", "");
    if (!on_page(url)) {
        // A document of another origin: refused for the page's own frame, let through for frames inside.
        if (e.params.value("frameId", "") == target_) {
            refuse_navigation(url);
            // Aborted, so that chromium shows no error page in place of the call.
            client_.send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, e.session);
        } else {
            client_.send("Fetch.continueRequest", {{"requestId", id}}, e.session);
        }
        return;
    }
    const AssetResponse r = serve_call_asset(assets_, url);
    json headers = json::array();
    for (auto& [name, value] : r.headers) headers.push_back({{"name", name}, {"value", value}});
    json params = {{"requestId", id}, {"responseCode", r.status}, {"responseHeaders", headers}};
    if (!r.body.empty()) params["body"] = devtools::base64(r.body);
    client_.send("Fetch.fulfillRequest", std::move(params), e.session, [this](devtools::Answer a) {
        // A request the page gave up on (a navigation away, a closed window) is not a fault.
        if (!a && a.error().find("Invalid InterceptionId") == std::string::npos) hooks_.log(a.error());
    });
}

void CallPage::evaluate(const std::string& script) {
    if (session_.empty()) return;
    client_.send("Runtime.evaluate", {{"expression", script}}, session_);
}

bool CallPage::post_message(const std::string& json_text) {
    if (session_.empty() || !main_context_ || !json::accept(json_text)) return false;
    client_.send("Runtime.callFunctionOn",
                 {{"functionDeclaration", "function (t) { window.postMessage(JSON.parse(t), '*'); }"},
                  {"executionContextId", main_context_},
                  {"arguments", json::array({{{"value", json_text}}})}},
                 session_);
    return true;
}

void CallPage::refuse_certificate(long event) {
    if (session_.empty()) return;
    client_.send("Security.handleCertificateError", {{"eventId", event}, {"action", "cancel"}}, session_);
}

}  // namespace win
