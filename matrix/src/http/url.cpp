/*
 * Lets curl parse an address and copies its pieces into a Url. Every failure comes back as an
 * Error, and the unique_ptr releases curl's handle on each way out.
 */
#include "drelt/matrix/http/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace drelt::matrix::http {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// curl allocates the text it hands back, so it is copied and then freed; a piece that is missing
// gives an empty string.
std::string part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

MxResult<Url> parse_url(std::string_view text) {
    Handle u(curl_url(), curl_url_cleanup);
    if (!u) return fail(Error::invalid("out of memory parsing an address"));
    // curl reads only up to a NUL; an address holding one is not the address it would send.
    if (text.find('\0') != std::string_view::npos) return fail(Error::invalid("the address holds a NUL byte"));
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
    std::string copy(text);
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK)
        return fail(Error::invalid(curl_url_strerror(rc)));
    Url url;
    url.text = part(u.get(), CURLUPART_URL);
    url.scheme = part(u.get(), CURLUPART_SCHEME);
    url.host = part(u.get(), CURLUPART_HOST);
    url.path = part(u.get(), CURLUPART_PATH);
    if (url.path.empty()) url.path.push_back('/');
    // part() would not tell a failed lookup from empty text, so the return code is read here.
    char* query = nullptr;
    url.has_query = curl_url_get(u.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query;
    curl_free(query);
    if (url.host.empty()) return fail(Error::invalid("the address has no host"));
    return url;
}

}  // namespace drelt::matrix::http
