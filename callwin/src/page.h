#pragma once
// The call page inside chromium: serves its requests from the page folder by interception, gives it
// window.ipc and the page's permissions before it loads, keeps it on its own origin and in one window,
// and reports each finished load, each page message and each certificate chromium rejects.
#include <functional>
#include <map>
#include <string>

#include "assets.h"
#include "devtools.h"

namespace win {

// A certificate chromium rejected for a request of the page.
struct CertificateError {
    long event = 0;
    std::string url;
    std::string error;  // chromium's name for it, such as "net::ERR_CERT_AUTHORITY_INVALID"
};

struct PageHooks {
    std::function<void()> loaded;                    // a load of the call page has finished
    std::function<void(const std::string&)> failed;  // the page cannot be set up at all
    std::function<void(const std::string&)> log;     // a journal line
    std::function<void(const std::string&)> message = [](const std::string&) {};  // window.ipc.postMessage
    std::function<void(bool)> fullscreen = [](bool) {};  // the page entered or left fullscreen
    // Refused through CallPage::refuse_certificate; without a hook at once.
    std::function<void(const CertificateError&)> certificate;
};

struct PagePolicy {
    bool loopback = false;  // the page may reach services on this machine (a --hosts entry is loopback)
};

class CallPage {
public:
    CallPage(devtools::Client& client, CallAssetState assets, std::string url, PageHooks hooks,
             PagePolicy policy = {});

    // Switches interception on, then asks for the page targets; the rest follows from the events.
    void start();
    void handle(const devtools::Event& e);
    // Runs a script in the page without waiting for its result; nothing happens before the page exists.
    void evaluate(const std::string& script);
    // Posts a widget message to the page's own window as a message event. The text is handed over as a
    // value, never as script: false (and nothing posted) when it is not JSON or no page is there.
    bool post_message(const std::string& json_text);
    // Cancels the request that met the certificate; chromium is never told to go on with one it rejected.
    void refuse_certificate(long event);
    const std::string& session() const { return session_; }

private:
    void attached(const devtools::Event& e);
    void open_page(const std::string& session);
    void prepare_page();
    void navigate();
    void serve(const devtools::Event& e);
    void context_created(const devtools::json& context);
    void binding_called(const devtools::Event& e);
    void frame_navigated(const devtools::json& frame);
    void navigation_requested(const devtools::json& params);
    void refuse_navigation(const std::string& url);
    void step_done(devtools::Answer a, const std::string& failure);

    devtools::Client& client_;
    CallAssetState assets_;
    std::string url_;
    PageHooks hooks_;
    PagePolicy policy_;
    std::string session_;  // the app window's page
    std::string target_;   // its target id, which is also its main frame's id
    int preparing_ = 0;    // set-up commands not yet answered before the page may load
    bool navigated_ = false;
    bool shown_ = false;  // the call page has been committed in the main frame
    std::map<long, bool> contexts_;  // script contexts of the page: whether each is the main frame's own
    long main_context_ = 0;
};

// The scheme of a URL for the journal: its text before the first ":", the whole text without one.
std::string url_scheme(const std::string& url);

}  // namespace win
