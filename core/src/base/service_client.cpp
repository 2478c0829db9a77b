// The client for the maker's services on the Matrix layer's HTTP client.
#include "drelt/core/base/service_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "drelt/core/base/lib.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
namespace http = matrix::http;

namespace {

// "Name: value" as the HTTP client takes it; a text without a colon is a name with no value.
http::Header split_header(const std::string& line) {
    // Only the first colon separates, so "X: a:b" gives the name "X" and the value "a:b".
    auto colon = line.find(':');
    if (colon == std::string::npos) return {line, ""};
    std::string value = line.substr(colon + 1);
    // For a value that is all blanks the search returns npos, and erasing that many characters
    // leaves it empty, as intended.
    value.erase(0, value.find_first_not_of(" \t"));
    return {line.substr(0, colon), std::move(value)};
}

// Zero stands for an unknown length: a missing header, an overflow, or anything other than digits
// up to the very end, so "12 " also gives 0.
std::uint64_t content_length(const http::HttpResponse& response) {
    auto text = response.header("content-length");
    if (!text) return 0;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    return ec == std::errc() && end == text->data() + text->size() ? n : 0;
}

http::HttpRequest to_http(ServiceRequest r, std::chrono::seconds timeout) {
    http::HttpRequest out;
    out.method = std::move(r.method);
    out.url = std::move(r.url);
    for (const auto& h : r.headers) out.headers.push_back(split_header(h));
    out.body = std::move(r.body);
    out.download_file = std::move(r.into);
    out.max_body = r.max_body;
    out.timeout = std::chrono::duration_cast<http::Millis>(timeout);
    // The callback is set only when the request has one, since calling an empty function would
    // throw.
    if (r.progress)
        out.download_progress = [progress = std::move(r.progress)](http::Progress p) { progress(p.done, p.total); };
    return out;
}

class HttpServiceClient final : public ServiceClient {
public:
    // Either an existing client, or the settings of one made for each request on the caller's executor.
    HttpServiceClient(std::shared_ptr<http::HttpClient> http, http::HttpSettings settings,
                      std::chrono::seconds timeout)
        : http_(std::move(http)), settings_(std::move(settings)), timeout_(timeout) {}

    asio::awaitable<Result<ServiceReply, std::string>> send(ServiceRequest request) override {
        // A local shared pointer keeps the client alive across the suspension below, including one
        // made just for this request.
        std::shared_ptr<http::HttpClient> http = http_;
        if (!http) {
            // The executor comes from the awaiting coroutine, so the service client is not tied to
            // one when it is built. The settings are passed as a copy and stay usable for the next
            // request.
            auto made = http::HttpClient::create(co_await asio::this_coro::executor, settings_);
            if (!made) co_return fail(made.error().describe());
            http = std::move(*made);
        }
        auto answer = co_await http->perform(to_http(std::move(request), timeout_));
        // Only a failed exchange becomes an error here; the HTTP status goes into the reply for
        // the caller to judge.
        if (!answer) co_return fail(answer.error().describe());
        // The length must be read before the next line moves the headers out of the answer.
        std::uint64_t announced = content_length(*answer);
        co_return ServiceReply{answer->status, std::move(answer->body), announced, std::move(answer->headers)};
    }

private:
    std::shared_ptr<http::HttpClient> http_;
    http::HttpSettings settings_;
    std::chrono::seconds timeout_;
};

}  // namespace

// Names are compared without regard to case, and the last match wins when a header is repeated.
// The view points into this reply and is valid only while its headers stay unchanged.
std::optional<std::string_view> ServiceReply::header(std::string_view name) const {
    std::optional<std::string_view> found;
    for (const auto& h : headers)
        if (h.name.size() == name.size() &&
            std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
                // std::tolower is undefined for negative values, so bytes above 0x7F are made
                // unsigned first.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            found = h.value;
    return found;
}

std::string bearer_header(const std::string& token) {
    return "Authorization: Bearer " + token;
}

Result<http::TlsTrust, std::string> service_trust() {
    auto roots = extra_roots();
    // A failure to read or parse the authorities is passed on and does not fall back to the
    // system's roots.
    if (!roots) return fail(roots.error());
    // An empty list leaves the choice to the system's roots; with one or more, trust is built from
    // exactly that list.
    if (roots->empty()) return http::TlsTrust::system_and();
    return http::TlsTrust::exactly(std::move(*roots));
}

// The authorities are read once, here, so a bad certificate shows up before any request and later
// changes to the environment have no effect on this client.
Result<std::shared_ptr<ServiceClient>, std::string> service_client(std::chrono::seconds timeout) {
    auto trust = service_trust();
    if (!trust) return fail(trust.error());
    http::HttpSettings settings;
    settings.trust = std::move(*trust);
    settings.request_timeout = std::chrono::duration_cast<http::Millis>(timeout);
    settings.https_only = true;
    // The null client makes send create a new one for each request from these settings.
    return std::shared_ptr<ServiceClient>(std::make_shared<HttpServiceClient>(nullptr, std::move(settings), timeout));
}

std::shared_ptr<ServiceClient> client_over(std::shared_ptr<http::HttpClient> http, std::chrono::seconds timeout) {
    // With a client given, send never looks at the default settings passed here; the timeout still
    // applies to each request.
    return std::make_shared<HttpServiceClient>(std::move(http), http::HttpSettings{}, timeout);
}

}  // namespace drelt::core::lib
