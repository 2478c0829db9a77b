// Interception rather than a network server: the page's origin never exists on the network, and requests
// under it are answered before they leave chromium. Interception is switched on for the whole browser, so
// service workers and windows the page opens are served the same way as the page.
#include "page.h"

namespace win {

using devtools::json;

CallPage::CallPage(devtools::Client& client, CallAssetState assets, std::string url, PageHooks hooks)
    : client_(client), assets_(std::move(assets)), url_(std::move(url)), hooks_(std::move(hooks)) {}

void CallPage::start() {
    const json patterns = json::array({{{"urlPattern", std::string(kPageOrigin) + "/*"}}});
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
    else if (e.method == "Page.loadEventFired" && e.session == session_ && navigated_)
        hooks_.loaded();
}

void CallPage::attached(const devtools::Event& e) {
    const std::string session = e.params.value("sessionId", "");
    if (session.empty()) return;
    // New targets wait for us so that, later, scripts can be put in place before theirs run.
    client_.send("Runtime.runIfWaitingForDebugger", json::object(), session);
    const json info = e.params.value("targetInfo", json::object());
    if (info.value("type", "") == "page" && session_.empty()) open_page(session);
}

void CallPage::open_page(const std::string& session) {
    session_ = session;
    client_.send("Page.enable", json::object(), session_, [this](devtools::Answer a) {
        if (!a) return hooks_.failed(a.error());
        client_.send("Page.navigate", {{"url", url_}}, session_, [this](devtools::Answer a) {
            if (!a) return hooks_.failed(a.error());
            if (auto why = a->value("errorText", ""); !why.empty())
                hooks_.log("страница звонка не открылась: " + why);
            navigated_ = true;
        });
    });
}

void CallPage::serve(const devtools::Event& e) {
    const std::string id = e.params.value("requestId", "");
    const json request = e.params.value("request", json::object());
    const AssetResponse r = serve_call_asset(assets_, request.value("url", ""));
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

}  // namespace win
