// Spoilers are <span data-mx-spoiler> in Matrix HTML while the plain body may hold the same words in
// clear; previews take the body and blank out those words.
#include "drelt/core/chats/spoiler.hpp"

#include "drelt/matrix/api/json_fields.hpp"
#include "base/text.hpp"

namespace drelt::core::chat {

namespace {

constexpr std::string_view marker = "data-mx-spoiler";
constexpr std::string_view open_tag = "<span";
constexpr std::string_view close_tag = "</span>";

// Built anew rather than with string::replace, which GCC 12 misreads as overlapping copies.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    // The search goes on in the source text from done, so inserted text is not scanned again. An
    // empty from would match at done forever, so callers must pass a real pattern.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

// Strips tags and decodes six entities, so the words can be looked up in the plain body. A '>'
// outside a tag is dropped as well.
std::string plain_words(std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '<') {
            std::size_t end = inner.find('>', i);
            if (end == std::string_view::npos) break;  // an unclosed tag runs to the end
            i = end;
        } else if (inner[i] != '>') {
            out += inner[i];
        }
    }
    // "&amp;" last, so the "&lt;" it may produce stays as written.
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&#39;", "'");
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&amp;", "&");
    return out;
}

}  // namespace

// Returns the text of each outermost spoiler in document order. A spoiler nested in another is
// part of the outer one's text and gets no entry of its own.
std::vector<std::string> spoiler_texts(const std::string& html) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (true) {
        std::size_t start = html.find(open_tag, at);
        if (start == std::string::npos) break;
        std::size_t tag_end = html.find('>', start);
        if (tag_end == std::string::npos) break;
        if (std::string_view(html).substr(start, tag_end - start).find(marker) == std::string_view::npos) {
            // Go on right behind this opening tag, not behind its closing one, so a spoiler inside
            // an ordinary span is still found.
            at = tag_end + 1;
            continue;
        }
        const std::size_t inner_begin = tag_end + 1;
        std::size_t pos = inner_begin;
        std::size_t inner_end = html.size();
        std::size_t next = html.size();
        // Spans nest, so the first closing tag may belong to an inner one. For a spoiler holding
        // "a", a plain span with "b", then "c", depth goes 1, 2, 1, 0 and the words come out as
        // "abc".
        for (int depth = 1;;) {
            std::size_t nested = html.find(open_tag, pos);
            std::size_t closing = html.find(close_tag, pos);
            if (nested != std::string::npos && closing != std::string::npos && nested < closing) {
                ++depth;
                pos = nested + open_tag.size();
            } else if (closing != std::string::npos) {
                pos = closing + close_tag.size();
                if (--depth == 0) {
                    inner_end = closing;
                    next = pos;
                    break;
                }
            } else {
                break;  // no closing tag: the spoiler covers the rest
            }
        }
        found.push_back(plain_words(std::string_view(html).substr(inner_begin, inner_end - inner_begin)));
        if (next >= html.size()) break;
        at = next;
    }
    return found;
}

// The body is returned untouched unless the HTML has the custom format and mentions the marker.
// Otherwise the spoilers are masked one after another, each searched for in the already masked
// text.
std::string html_to_text(const std::string& body, const std::optional<FormattedBody>& formatted) {
    if (!formatted || formatted->format != "org.matrix.custom.html") return body;
    if (formatted->body.find(marker) == std::string::npos) return body;
    std::string out = body;
    for (const std::string& words : spoiler_texts(formatted->body)) {
        std::string hidden = text::trim(words);
        if (hidden.empty()) continue;
        std::size_t at = out.find(hidden);
        // The body words a spoiler differently from the HTML, so there is no telling which part to
        // blank; the whole preview is replaced instead of showing it in clear.
        if (at == std::string::npos) return hidden_words;
        out = out.substr(0, at) + hidden_words + out.substr(at + hidden.size());
    }
    return out;
}

// HTML counts only when both of its keys yield a string. A body that yields none is taken as
// empty, so a message with a non-empty spoiler and no body ends up as hidden_words.
std::string html_to_text(const nlohmann::json& content) {
    auto member = [&](const char* key) { return matrix::api::opt_string(content, key); };
    std::optional<FormattedBody> formatted;
    auto format = member("format");
    auto html = member("formatted_body");
    if (format && html) formatted = FormattedBody{*format, *html};
    return html_to_text(member("body").value_or(""), formatted);
}

}  // namespace drelt::core::chat
