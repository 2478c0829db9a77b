// Minutes of call recordings at the owner's AI server.
#include "drelt/core/ai/callproto.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <cstdint>
#include <iterator>

#include "drelt/core/ai/brain.hpp"
#include "drelt/core/ai/talk.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media_fetch.hpp"
#include "drelt/core/media/media_library.hpp"
#include "drelt/core/state/core.hpp"
#include "base/text.hpp"

namespace drelt::core::callproto {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One Timing serves the whole process, and timing() hands out a reference to it. A change reaches
// a running poll at its next pause, but the deadline is fixed when poll starts.
Timing the_timing;

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string trim_ascii(std::string s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.back())) s.pop_back();
    std::size_t at = 0;
    while (at < s.size() && space(s[at])) ++at;
    return s.substr(at);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

ChainError plain(std::string text) {
    return ChainError{std::move(text), {}};
}

// `i` counts from zero and the text from one: i = 0 with n = 3 ends in "1 из 3…".
std::string numbered(const char* what, std::size_t i, std::size_t n) {
    return std::string(what) + ": " + std::to_string(i + 1) + " из " + std::to_string(n) + "…";
}

}  // namespace

Timing& timing() {
    return the_timing;
}

// Hex keeps characters that a file name cannot hold out of the path and gives different events
// different names: "$a" is the bytes 24 61 and becomes "2461".
std::string event_key(const std::string& event) {
    return lib::hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(event.data()), event.size()));
}

// One key carries two files: "json" with the finished minutes and "job" with the id of a job that
// is still awaited.
fs::path saved_path(const std::string& event, const std::string& extension) {
    return lib::data_dir() / "proto" / (event_key(event) + "." + extension);
}

std::optional<json> read_saved(const std::string& event) {
    auto text = read_text(saved_path(event, "json"));
    if (!text) return std::nullopt;
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> read_job(const std::string& event) {
    auto text = read_text(saved_path(event, "job"));
    if (!text) return std::nullopt;
    std::string job = trim_ascii(std::move(*text));
    if (job.empty()) return std::nullopt;
    return job;
}

void drop_job(const std::string& event) {
    std::error_code ec;
    // The error is ignored: a file already gone is no failure, and read_saved is asked before
    // read_job, so a leftover job cannot hide finished minutes.
    fs::remove(saved_path(event, "job"), ec);
}

Status save_atomically(const fs::path& target, const std::string& bytes) {
    fs::path part = target;
    // "2461.json" and "2461.job" both become "2461.part", so the two saves of one event must not
    // run at the same time; within one build start_job and poll do them one after the other.
    part.replace_extension("part");
    auto written = lib::replace_file(target, part, bytes);
    if (!written) return fail(written.error());
    return {};
}

std::int64_t integer(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;
    // The unsigned case comes first because nlohmann's is_number_integer is true for unsigned
    // numbers too. 18446744073709551615 does not fit a signed result and gives 0; a fraction such
    // as 12.0 also gives 0.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

json speakers_from_list(const json& entries) {
    json out = json::array();
    std::size_t i = 0;
    for (const auto& e : entries) {
        // The count includes named entries, so a nameless second voice is "Участник 2" whatever
        // the first is called. Order and number are kept, since start_job matches voices to
        // entries by index.
        ++i;
        auto name = lib::json_text(e, "name");
        json segs = e.is_object() && e.contains("segs") ? e["segs"] : json(nullptr);
        out.push_back({{"ms", integer(e, "ms")},
                       {"name", name && !name->empty() ? *name : "Участник " + std::to_string(i)},
                       {"segs", std::move(segs)}});
    }
    return out;
}

Result<json, std::string> ok_answer(long status, const json& body) {
    if (status >= 200 && status <= 299) return body;
    if (auto error = lib::json_text(body, "error")) return fail(*error);
    return fail("Мозг ответил " + std::to_string(status) + ".");
}

json saved_state(const std::string& event) {
    // Finished minutes are answered first, then {"job": true} for work that can be resumed, then
    // null. A job file left beside finished minutes therefore has no effect.
    if (auto saved = read_saved(event)) return *saved;
    if (read_job(event)) return json{{"job", true}};
    return nullptr;
}

namespace {

// A request to the AI server judged by ok_answer; without an answer, brain::post's failure.
asio::awaitable<Result<json, ChainError>> ask(std::uint16_t port, const std::string& token, std::string path,
                                              std::optional<brain::Body> body, std::chrono::seconds timeout) {
    auto answer = co_await brain::post(port, std::move(path), token, std::move(body), timeout);
    if (!answer) co_return fail(std::move(answer.error()));
    auto ok = ok_answer(answer->status, answer->json);
    if (!ok) co_return fail(plain(std::move(ok.error())));
    co_return std::move(*ok);
}

brain::Body json_body(const json& value) {
    return brain::Body{value.dump(), "application/json"};
}

// Steps 5 to 10: a new job with every voice uploaded and started; answers its id.
asio::awaitable<Result<std::string, ChainError>> start_job(std::shared_ptr<Core> core, std::uint16_t port,
                                                           const std::string& token, const std::string& event,
                                                           const json& rec, const json& src, const std::string& mime,
                                                           const Step& step) {
    step("Готовлю запись…");
    lib::MediaUse use = co_await lib::media_use(core);
    json meta = nullptr;
    if (rec.is_object() && rec.contains("meta")) meta = rec["meta"];
    auto list_bytes = co_await lib::fetch_file(use.ctx, std::move(meta), lib::MediaOrigin::received);
    if (!list_bytes) co_return fail(plain(std::move(list_bytes.error())));
    json list = json::parse(*list_bytes, nullptr, false);
    if (list.is_discarded()) co_return fail(plain("Список голосов записи не читается."));

    // `entries` points into `list` and is used until the last upload, across many awaits, so
    // `list` must stay unchanged for the rest of the function.
    const json* entries = list.is_object() && list.contains("speakers") && list["speakers"].is_array()
                              ? &list["speakers"]
                              : nullptr;
    const bool listed = entries && !entries->empty();
    // Without listed speakers the recording counts as one nameless voice with the single segment
    // [0, 0]. `speakers` is thus never empty, and the loop below runs at least once.
    json speakers = listed ? speakers_from_list(*entries)
                           : json::array({{{"ms", integer(list, "ms")}, {"name", ""}, {"segs", json::array({json::array({0, 0})})}}});
    journal::write(false, "протокол записи: голосов " + std::to_string(entries ? entries->size() : 0) + ", отдаю мозгу");
    step("Отправляю мозгу…");

    json request = {{"ms", integer(list, "ms")}, {"speakers", speakers}, {"start", integer(list, "start")}};
    std::optional<brain::Body> job_body = json_body(request);
    auto job_answer = co_await ask(port, token, std::string("/callrec"), std::move(job_body), 30s);
    if (!job_answer) co_return fail(std::move(job_answer.error()));
    // The form of the id is not checked here: brain::url lets it into a path only as 18 hex
    // digits, so any other id fails at the first upload.
    auto job = lib::json_text(*job_answer, "id");
    if (!job) co_return fail(plain("Мозг не дал номер работы."));

    const std::size_t n = speakers.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Every argument of an await is a named local: GCC 12 mishandles temporaries there.
        std::string fetching = n <= 1 ? std::string("Скачиваю запись…") : numbered("Скачиваю голоса", i, n);
        step(fetching);
        json file = src;
        std::string type = "audio/mp4";
        if (listed) {
            // A listed voice brings its own file, and its own type if it names one; the caller's
            // `src` and `mime` serve only the single unlisted voice.
            const json& entry = (*entries)[i];
            file = entry.is_object() && entry.contains("file") ? entry["file"] : json(nullptr);
            if (auto t = lib::json_text(entry, "mime")) type = *t;
        } else if (!mime.empty()) {
            type = mime;
        }
        auto audio = co_await lib::fetch_file(use.ctx, std::move(file), lib::MediaOrigin::received);
        if (!audio) co_return fail(plain(std::move(audio.error())));
        std::string sending = n <= 1 ? std::string("Отправляю мозгу…") : numbered("Отправляю мозгу", i, n);
        step(sending);
        // The index counts from zero and brain::url takes one or two digits, so voices 0 to 99 can
        // be sent.
        std::string part = "/callrec/" + *job + "/" + std::to_string(i);
        std::optional<brain::Body> upload = brain::Body{std::move(*audio), type};
        // The upload carries a whole recording, so it gets 300 seconds where the short requests
        // get 30. If it fails, no job file has been written yet, and the next call starts a new
        // job.
        auto sent = co_await ask(port, token, std::move(part), std::move(upload), 300s);
        if (!sent) co_return fail(std::move(sent.error()));
    }
    std::string go_path = "/callrec/" + *job + "/go";
    // brain::post without a body would send a GET, so an empty object is passed to make it a POST.
    std::optional<brain::Body> go_body = brain::Body{"{}", "application/json"};
    auto go = co_await ask(port, token, std::move(go_path), std::move(go_body), 30s);
    if (!go) co_return fail(std::move(go.error()));
    // The id is saved only after "go" was accepted, so the job file stands for a job that has all
    // its voices. If the write fails, this run still polls, but a later one has no id to resume
    // from.
    if (!save_atomically(saved_path(event, "job"), *job))
        journal::write(true, "протокол записи: номер работы не записался");
    co_return *job;
}

asio::awaitable<Result<json, ChainError>> poll(std::uint16_t port, const std::string& token, const std::string& event,
                                               const std::string& job, const Step& step) {
    // steady_clock does not move when the wall clock is set. The limit is checked before each
    // request, so a request or pause under way can overrun it. The job file stays, and the next
    // call takes the job up again.
    const auto deadline = std::chrono::steady_clock::now() + the_timing.deadline;
    int failures = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail(plain("Мозг думает слишком долго — нажми «П» позже."));
        std::string path = "/callrec/" + job;
        auto answer = co_await brain::post(port, std::move(path), token, std::nullopt, 30s);
        if (!answer) {
            // Only failures in a row count, since any answer sets the counter back to zero; if 3
            // were allowed, the fourth would end the wait. The job file is kept here too.
            if (++failures > failed_polls_allowed)
                co_return fail(ChainError{"Нет соединения с мозгом — нажми «П» позже.", answer.error().chain()});
            co_await pause(the_timing.retry);
            continue;
        }
        failures = 0;
        // This must come before ok_answer, which would make 404 a plain failure and leave the job
        // file, so that each later call would ask for the same lost job.
        if (answer->status == 404) {
            drop_job(event);
            co_return fail(plain("Мозг потерял эту работу — нажми «П» ещё раз."));
        }
        auto status = ok_answer(answer->status, answer->json);
        if (!status) co_return fail(plain(std::move(status.error())));
        auto state = lib::json_text(*status, "state");
        // A missing or unknown state matches neither "done" nor "fail" and so counts as still
        // working.
        if (state == "done") {
            json saved = {{"p", lib::json_text(*status, "protocol").value_or("")},
                          {"t", lib::json_text(*status, "transcript").value_or("")}};
            // The minutes are saved before the job is dropped: if the save fails, the job file
            // remains and the result can be asked for again.
            if (!save_atomically(saved_path(event, "json"), saved.dump()))
                co_return fail(plain("Протокол не записался на диск."));
            drop_job(event);
            journal::write(false, "протокол записи: готов, протокол " +
                                      std::to_string(chat::text::count_chars(saved["p"].get<std::string>())) +
                                      " знаков, расшифровка " +
                                      std::to_string(chat::text::count_chars(saved["t"].get<std::string>())));
            co_return saved;
        }
        if (state == "fail") {
            // With the file gone, the next call uploads the recording afresh and does not ask
            // about the failed job.
            drop_job(event);
            co_return fail(plain(lib::json_text(*status, "error").value_or("Протокол собрать не вышло.")));
        }
        if (auto text = lib::json_text(*status, "step"); text && !text->empty()) step(*text);
        co_await pause(the_timing.working);
    }
}

}  // namespace

asio::awaitable<Result<json, ChainError>> build_call_minutes(std::shared_ptr<Core> core, std::string event, json rec,
                                                             json src, std::string mime, Step step) {
    // Saved minutes are answered before identity, token or network are needed.
    if (auto saved = read_saved(event)) co_return std::move(*saved);
    auto me = co_await core->identity();
    if (!me) co_return fail(plain(std::move(me.error())));
    if (!me->port) co_return fail(plain(talk::no_brain_text));
    auto token = co_await core->access_token();
    if (!token) co_return fail(plain(std::move(token.error())));
    std::string job;
    if (auto pending = read_job(event)) {
        journal::write(false, "протокол записи: жду брошенную работу мозга");
        job = std::move(*pending);
    } else {
        auto started = co_await start_job(core, *me->port, *token, event, rec, src, mime, step);
        if (!started) co_return fail(std::move(started.error()));
        job = std::move(*started);
    }
    co_return co_await poll(*me->port, *token, event, job, step);
}

}  // namespace drelt::core::callproto
