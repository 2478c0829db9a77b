/*
 * Performs one blocking libcurl request per call, with a handle of its own that is freed before
 * returning. The callbacks collect the body and the headers straight into the answer while the
 * transfer runs. An HTTP error status is an ordinary answer; only a failed transfer leaves status
 * at 0 and fills error. Callers can therefore check status first and parse the body afterwards.
 */
#include "drelt/testsupport/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace drelt::testsupport {
namespace {

// Runs once per received piece, hence the append. Returning anything but the full size makes curl
// abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Gets one header line at a time. "Content-Type: text/plain\r\n" is stored as content-type with
// the value text/plain; the status line has no colon and is skipped, and a repeated header keeps
// its last value.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a blank value the search gives npos, and npos + 1 wraps to 0, so the whole value is
        // erased.
        value.erase(value.find_last_not_of("\r\n \t") + 1);
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * count;
}

}  // namespace

// Text that is not JSON gives a discarded value instead of an exception.
nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpAnswer http(const std::string& url, const HttpOptions& o) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    const std::string type = "Content-Type: " + o.content_type;
    curl_slist* headers = curl_slist_append(nullptr, type.c_str());
    std::string auth;
    if (!o.token.empty()) {
        auth = "Authorization: Bearer " + o.token;
        headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
    // HEAD answer does not have.
    if (o.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // POST and PUT set the fields even when the body is empty, so a length of 0 is sent. Curl does
    // not copy this buffer; o.body outlives the transfer.
    if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    // Keeps curl from using signals for time-outs, which matters in programs with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!o.ca_file.empty()) {
        // CAINFO replaces the default bundle, and clearing CAPATH drops the default directory, so
        // no other CA is accepted.
        curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else if (!o.system_roots) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        answer.error = curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

std::string url_escape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would break both isalnum and the index into hex. For
    // example ':' is 0x3A, giving digits 3 and 10, so "%3A". A slash is escaped too, so pass one
    // segment, not a whole path.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace drelt::testsupport
