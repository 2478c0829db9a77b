#pragma once
// The call page inside chromium: serves its requests from the page folder by interception, attaches to the
// app window's page, loads the call page's address there and reports each finished load.
#include <functional>
#include <string>

#include "assets.h"
#include "devtools.h"

namespace win {

struct PageHooks {
    std::function<void()> loaded;                    // a load of the call page has finished
    std::function<void(const std::string&)> failed;  // the page cannot be set up at all
    std::function<void(const std::string&)> log;     // a journal line
};

class CallPage {
public:
    CallPage(devtools::Client& client, CallAssetState assets, std::string url, PageHooks hooks);

    // Switches interception on, then asks for the page targets; the rest follows from the events.
    void start();
    void handle(const devtools::Event& e);
    // Runs a script in the page without waiting for its result; nothing happens before the page exists.
    void evaluate(const std::string& script);
    const std::string& session() const { return session_; }

private:
    void attached(const devtools::Event& e);
    void open_page(const std::string& session);
    void serve(const devtools::Event& e);

    devtools::Client& client_;
    CallAssetState assets_;
    std::string url_;
    PageHooks hooks_;
    std::string session_;  // the app window's page
    bool navigated_ = false;
};

}  // namespace win
