// The call window's lines, the widget bridge's rewrite and the command line's settings texts.
#include "panel/call_lines.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "drelt/core/base/journal.hpp"

namespace drelt::app::call {

using nlohmann::json;

// --- the line queue ---------------------------------------------------------------------------------

bool LineQueue::push(std::string line) {
    // False tells the sender that the line was not taken, because the queue was stopped or has no
    // senders left.
    std::lock_guard g(m_);
    if (stopped_ || senders_ == 0) return false;
    lines_.push_back(std::move(line));
    cv_.notify_one();
    return true;
}

std::optional<std::string> LineQueue::pop() {
    std::unique_lock g(m_);
    // Once the last sender has gone, lines still queued are handed out one by one before the end
    // is reported; only stop throws them away.
    cv_.wait(g, [this] { return !lines_.empty() || senders_ == 0 || stopped_; });
    if (stopped_ || lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

// For the reading side: after this push refuses and a waiting pop returns nothing.
void LineQueue::stop() {
    std::lock_guard g(m_);
    stopped_ = true;
    lines_.clear();
    cv_.notify_all();
}

void LineQueue::add_sender() {
    std::lock_guard g(m_);
    ++senders_;
}

void LineQueue::drop_sender() {
    std::lock_guard g(m_);
    // The test before the decrement keeps the count from running below zero. Only the step to zero
    // can end a wait, so only it wakes the reader.
    if (senders_ > 0 && --senders_ == 0) cv_.notify_all();
}

// Each LineSender with a queue stands for exactly one in its sender count; the copies, moves and
// reset below keep that balance.
LineSender::LineSender(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
}
LineSender::LineSender(const LineSender& other) : LineSender(other.queue_) {}
LineSender& LineSender::operator=(const LineSender& other) {
    if (this != &other) {
        // When both sides share a queue, the other sender still counts during this reset, so the
        // queue does not close in between.
        reset();
        queue_ = other.queue_;
        if (queue_) queue_->add_sender();
    }
    return *this;
}
// The count moves along with the pointer. The source is left null, so its destructor takes nothing
// off.
LineSender::LineSender(LineSender&& other) noexcept : queue_(std::move(other.queue_)) {}
LineSender& LineSender::operator=(LineSender&& other) noexcept {
    if (this != &other) {
        reset();
        queue_ = std::move(other.queue_);
    }
    return *this;
}
LineSender::~LineSender() { reset(); }

void LineSender::reset() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
}

// A sender that was moved from or reset has no queue and returns false.
bool LineSender::send(std::string line) const { return queue_ && queue_->push(std::move(line)); }

std::pair<std::shared_ptr<LineQueue>, LineSender> make_line_queue() {
    auto queue = std::make_shared<LineQueue>();
    // The first sender exists before anyone gets the queue. With a count of zero, pop would report
    // the end at once and push would refuse.
    LineSender sender(queue);
    return {std::move(queue), std::move(sender)};
}

// --- the window's output ----------------------------------------------------------------------------

namespace {

// The length of the valid sequence at `at`, or of its longest valid beginning as a negative number
// (at least one byte) when it is not valid.
int sequence_at(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(at);
    if (c < 0x80) return 1;
    // need is the number of bytes that must follow. lo and hi narrow only the first of these,
    // which is where overlong forms, surrogates and values above the limit show: E0 80 fails
    // because E0 needs at least A0 next.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c == 0xF4) need = 3, hi = 0x8F;  // nothing above U+10FFFF
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return -1;
    for (int i = 1; i <= need; ++i) {
        // Both failures report the bytes accepted so far. E2 82 at the end of the text gives -2,
        // so the pair is replaced as one; E2 followed by "A" gives -1, and the "A" is read again
        // as a character of its own.
        if (at + i >= s.size()) return -i;
        const unsigned char n = b(at + i);
        if (n < lo || n > hi) return -i;
        // From the second following byte on, the full range holds again.
        lo = 0x80, hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

// Valid text passes unchanged; each broken beginning becomes one U+FFFD. Every step moves ahead by
// at least one byte, so the loop ends on any input.
std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int n = sequence_at(bytes, at);
        if (n > 0) {
            out.append(bytes.substr(at, static_cast<std::size_t>(n)));
            at += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            at += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    for (;;) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) break;
        partial_.append(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
        // Stripped only when the newline is seen, so a "\r\n" cut between two reads works too:
        // "ab\r" and then "\ncd" give the line "ab" and leave "cd" waiting.
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        lines.push_back(std::exchange(partial_, {}));
    }
    partial_.append(bytes);
    return lines;
}

// For the end of the output: gives up a last line that had no newline, and nothing when the output
// ended on one.
std::optional<std::string> LineSplitter::finish() {
    if (partial_.empty()) return std::nullopt;
    return std::exchange(partial_, {});
}

// The first two characters choose the kind and are cut off; the rest is repaired, so what goes on
// is valid UTF-8. "F {}" becomes a widget message "{}".
OutputLine read_output_line(std::string line) {
    if (line.size() < 2) return {};
    if (line.starts_with("F ")) return {OutputLine::Kind::widget, repair_utf8(std::string_view(line).substr(2))};
    if (line.starts_with("L ")) return {OutputLine::Kind::journal, repair_utf8(std::string_view(line).substr(2))};
    return {};
}

// --- the widget bridge ------------------------------------------------------------------------------

namespace {

std::optional<std::int64_t> stamp_of(const json& event) {
    auto ts = event.find("origin_server_ts");
    if (ts == event.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so this is the usual branch; a value
    // beyond the signed range counts as no stamp.
    if (ts->is_number_unsigned()) {
        const auto v = ts->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (ts->is_number_integer() && ts->get<std::int64_t>() >= 0) return ts->get<std::int64_t>();
    return std::nullopt;
}

// A missing key reads as JSON null, so it differs from any string, while two missing keys compare
// equal.
json member_of(const json& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? json() : *it;
}

}  // namespace

std::string replace_member_records(core::call::ServerMembers& members, const std::string& text) {
    // A cheap search spares most other messages the parsing; the exact test on the parsed fields
    // follows.
    if (text.find("\"update_state\"") == std::string::npos) return text;
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return text;
    if (member_of(message, "api") != "toWidget" || member_of(message, "action") != "update_state") return text;
    // The first matching message after fresh was set takes it, so missing members are added to one
    // update and not to each later one.
    const bool add_missing = members.fresh.exchange(false);
    if (members.records.empty()) return text;
    auto data = message.find("data");
    if (data == message.end() || !data->is_object()) return text;
    auto state = data->find("state");
    if (state == data->end() || !state->is_array()) return text;

    std::set<std::string> seen;
    std::size_t replaced = 0, added = 0;
    for (auto& element : *state) {
        if (!element.is_object() || member_of(element, "type") != "m.room.member") continue;
        const json key_value = member_of(element, "state_key");
        const std::string key = key_value.is_string() ? key_value.get<std::string>() : std::string();
        auto server = members.records.find(key);
        if (server != members.records.end() &&
            member_of(server->second, "event_id") != member_of(element, "event_id")) {
            const auto t1 = stamp_of(server->second);
            const auto t2 = stamp_of(element);
            // The server's record wins only when it is strictly newer or the page's has no stamp:
            // 2000 replaces 1000, but equal stamps leave the element alone. A server record
            // without a stamp never replaces anything.
            if (t1 && (!t2 || *t1 > *t2)) {
                element = server->second;
                ++replaced;
            }
        }
        // Noted whether or not it was replaced, so the step below does not append a second record
        // for the same member.
        seen.insert(key);
    }
    if (add_missing)
        for (const auto& [key, record] : members.records)
            if (!seen.contains(key)) {
                state->push_back(record);
                ++added;
            }
    // The original text goes back byte for byte when nothing changed.
    if (replaced == 0 && added == 0) return text;
    core::journal::write(false, "страница звонка: записей участников с сервера — заменено " +
                                    std::to_string(replaced) + ", добавлено " + std::to_string(added));
    // Invalid UTF-8 is replaced here instead of making dump throw.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// In valid JSON a raw line break can stand only between tokens, so writing it out compactly drops
// it without changing the value. Text that has a break and does not parse yields nothing.
std::optional<std::string> page_line_text(std::string text) {
    if (text.find_first_of("\r\n") == std::string::npos) return text;
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) return std::nullopt;
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --- the command line's settings --------------------------------------------------------------------

std::string address_host(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    // A bracketed IPv6 host is full of colons, so it is taken up to the closing bracket and
    // returned without the brackets; other hosts end at the first colon or slash.
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        return std::string(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(url.substr(0, url.find_first_of(":/")));
}

std::string service_hosts(std::string_view service_url, std::string_view homeserver_url) {
    return address_host(service_url) + "," + address_host(homeserver_url);
}

std::string call_page_config(std::string_view service_host) {
    // A colon can only mean an IPv6 host here, as address_host has cut off any port; the brackets
    // it removed are put back for the URL.
    const std::string host = service_host.find(':') != std::string_view::npos
                                 ? "[" + std::string(service_host) + "]"
                                 : std::string(service_host);
    json config = {{"livekit", {{"livekit_service_url", "https://" + host + ":8798"}}},
                   {"matrix_rtc_session", {{"wait_for_key_rotation_ms", 5000}}}};
    return config.dump();
}

std::string call_ca_pem(const std::vector<std::string>& authorities) {
    std::string out;
    for (std::size_t i = 0; i < authorities.size(); ++i) {
        // The newline goes between entries only, so an empty list gives an empty text.
        if (i) out += "\n";
        out += authorities[i];
    }
    return out;
}

}  // namespace drelt::app::call
