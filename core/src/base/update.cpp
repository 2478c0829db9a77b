// The manifest request and the version order of the self-update.
#include "drelt/core/base/update.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "drelt/matrix/http/http_client.hpp"
#include "config_defaults.hpp"

namespace drelt::core::update {

namespace asio = boost::asio;
namespace http = matrix::http;

namespace {

// Unicode white space cut from both ends.
std::string_view trim(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT moves i past the character and gives a negative value for ill-formed bytes,
        // which count as text. begin follows i only after white space, so it stops in front of the
        // first character to keep.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        // The backward step is bounded by begin, so a text of white space alone ends with both at
        // the same place and gives an empty view.
        U8_PREV(s, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Digits only after one optional "+"; anything else, or an overflow, reads as 0.
std::uint64_t piece_number(std::string_view piece) {
    // One sign only: "+7" gives 7, while "++7" and "3-beta" fail the digit test and give 0.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    for (char c : piece)
        if (c < '0' || c > '9') return 0;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    return ec == std::errc() && end == piece.data() + piece.size() ? n : 0;
}

std::string text_field(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    // An absent field and an explicit null both read as empty text. Another type throws, and
    // read_manifest turns that into its error result.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string("invalid type for `") + key + "`, expected a string");
    return it->get<std::string>();
}

}  // namespace

std::string repo() {
    const char* v = std::getenv("DRELT_UPDATE_REPO");
    std::string base = v && *v ? v : config::defaults::update_repo;
    // check_update appends the file name directly, so the address must end in a slash.
    if (base.empty() || base.back() != '/') base.push_back('/');
    return base;
}

// Always returns at least one number: "1.10.2" gives 1, 10, 2, and an empty text gives a single 0.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
    text = trim(text);
    std::vector<std::uint64_t> out;
    for (;;) {
        const auto dot = text.find('.');
        out.push_back(piece_number(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

bool version_newer(std::string_view candidate, std::string_view current) {
    // Vectors compare number by number from the left, so 1.10 is newer than 1.9, which a text
    // comparison would get wrong. When one is the start of the other, the longer is greater: 1.2.0
    // counts as newer than 1.2.
    return version_numbers(candidate) > version_numbers(current);
}

Result<UpdateManifest, std::string> read_manifest(std::string_view body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return fail(std::string("the manifest is not valid JSON"));
    if (!j.is_object()) return fail(std::string("the manifest is not a JSON object"));
    try {
        // Only the version key has to be there; the other fields stay empty when absent.
        if (!j.contains("version")) return fail(std::string("missing field `version`"));
        UpdateManifest m;
        m.version = text_field(j, "version");
        m.linux_path = text_field(j, "linux");
        m.windows = text_field(j, "windows");
        m.windows_sha256 = text_field(j, "windows_sha256");
        m.linux_sha256 = text_field(j, "linux_sha256");
        return m;
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

// There are three outcomes: an error, an empty optional when nothing newer is offered, and the
// manifest of a newer version. The repo argument must end in a slash, as repo() ensures.
asio::awaitable<Result<std::optional<UpdateManifest>, std::string>> check_update(std::string repo,
                                                                                      std::string current) {
    http::HttpSettings settings;
    settings.trust = http::TlsTrust::system_and();
    settings.request_timeout = std::chrono::seconds(20);
    settings.connect_timeout = std::chrono::seconds(20);
    settings.https_only = true;
    auto client = http::HttpClient::create(co_await asio::this_coro::executor, std::move(settings));
    if (!client) co_return fail(client.error().describe());
    http::HttpRequest request;
    request.url = repo + "latest.json";
    // Limits the manifest body to 1,048,576 bytes.
    request.max_body = 1 << 20;
    auto answer = co_await (*client)->perform(std::move(request));
    if (!answer) co_return fail(answer.error().describe());
    // Client and server errors stop here, so their error pages are not reported as a broken
    // manifest. Other statuses go on to the parser.
    if (answer->status >= 400 && answer->status <= 599)
        co_return fail("HTTP status " + std::to_string(answer->status));
    auto manifest = read_manifest(answer->body);
    if (!manifest) co_return fail(manifest.error());
    // An equal or older version is a normal result, not an error.
    if (!version_newer(manifest->version, current)) co_return std::optional<UpdateManifest>{};
    co_return std::optional<UpdateManifest>(std::move(*manifest));
}

}  // namespace drelt::core::update
