// The shell side of sending attachments.
#include "files/main_send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drelt/core/base/lib.hpp"
#include "files/produced.hpp"

namespace drelt::app::main {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using media_win::PreparedFile;

// ordered_json keeps keys in the order they are inserted, so the order of the assignments below is
// what fixes the order of the answer.
nlohmann::ordered_json to_json(const SendReport& report) {
    // Made an array at once: with nothing blocked the answer then carries [] and not null.
    nlohmann::ordered_json blocked = nlohmann::ordered_json::array();
    for (const auto& [name, threat] : report.blocked) blocked.push_back({name, threat});
    nlohmann::ordered_json out;
    out["sent"] = report.sent;
    out["total"] = report.total;
    out["blocked"] = std::move(blocked);
    return out;
}

void emit_outbox(const Emit& emit, const std::string& job, const std::string& stage, double frac) {
    if (!emit) return;
    nlohmann::ordered_json payload;
    payload["job"] = job;
    payload["stage"] = stage;
    payload["frac"] = frac;
    emit("outbox", payload);
}

// A key that is missing or has another type leaves the default of its field. For html that keeps
// "not given" (nullopt) apart from an empty string.
SendArgs send_args(const nlohmann::json& args) {
    SendArgs out;
    if (!args.is_object()) return out;
    if (auto it = args.find("paths"); it != args.end()) out.paths = core::lib::json_strings(*it);
    if (auto it = args.find("raw"); it != args.end() && it->is_boolean()) out.raw = it->get<bool>();
    if (auto it = args.find("text"); it != args.end() && it->is_string()) out.text = it->get<std::string>();
    if (auto it = args.find("html"); it != args.end() && it->is_string()) out.html = it->get<std::string>();
    if (auto it = args.find("job"); it != args.end() && it->is_string()) out.job = it->get<std::string>();
    return out;
}

namespace {

// Both commands end here. deps is held by reference across the suspensions, so it must outlive the
// whole send.
asio::awaitable<Result<SendReport, std::string>> prepare_and_send(std::vector<fs::path> paths, bool unchanged,
                                                                  SendArgs args, const SendDeps& deps) {
    using Prepared = std::optional<Result<std::vector<PreparedFile>, std::string>>;
    fs::path folder = deps.send_folder.empty() ? core::lib::out_dir() : deps.send_folder;
    // The coroutine reads its captures through the closure, so work stays a named local: it, paths
    // and folder live in this frame until the await below is over.
    auto work = [&]() -> asio::awaitable<Prepared> {
        co_return media_win::prepare_files(folder, paths, unchanged);
    };
    Prepared prepared = co_await asio::co_spawn(deps.blocking, work(), asio::use_awaitable);
    // Two layers: the optional lets co_spawn default-construct its value, and the Result inside
    // carries the error text of the preparation.
    if (!*prepared) co_return fail(prepared->error());
    Emit emit = deps.emit;
    std::string job = args.job;
    // emit and job are captured by value because the reporter is moved into send_files and must
    // not depend on locals of this frame.
    OutboxReporter report = [emit, job](const std::string& stage, double frac) {
        emit_outbox(emit, job, stage, frac);
    };
    co_return co_await deps.send_files(std::move(**prepared), unchanged, std::move(args.text),
                                       std::move(args.html), std::move(report));
}

// A path the user never handed over fails as a file that does not read would.
std::optional<std::string> unread(const std::vector<fs::path>& paths, bool unchanged, const SendDeps& deps) {
    // Without a check of its own in deps, produced::allowed decides.
    const auto& may_read = deps.may_read ? deps.may_read : produced::allowed;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (may_read(paths[k])) continue;
        // These texts repeat those of prepare_unchanged and prepare_photo in media_win; change
        // them together, or a refused path can be told from an unreadable file. With three photos
        // and the second refused the answer ends in "(2-е)".
        if (unchanged) return "«" + paths[k].filename().string() + "» не прочитался.";
        return paths.size() > 1 ? "Фото не прочиталось (" + std::to_string(k + 1) + "-е)."
                                : std::string("Фото не прочиталось.");
    }
    return std::nullopt;
}

std::vector<fs::path> local_paths(const std::vector<std::string>& texts) {
    std::vector<fs::path> out;
    for (const auto& t : texts) out.push_back(media_win::local_path(t));
    return out;
}

}  // namespace

asio::awaitable<Result<SendReport, std::string>> send_photos(SendArgs args, const SendDeps& deps) {
    auto paths = local_paths(args.paths);
    bool unchanged = args.raw;
    if (auto refused = unread(paths, unchanged, deps)) co_return fail(*refused);
    co_return co_await prepare_and_send(std::move(paths), unchanged, std::move(args), deps);
}

// args.raw plays no part here: documents go unchanged. One path of another kind refuses the whole
// batch before a file is touched.
asio::awaitable<Result<SendReport, std::string>> send_docs(SendArgs args, const SendDeps& deps) {
    auto paths = local_paths(args.paths);
    for (const auto& p : paths)
        if (!media_win::is_document(p))
            co_return fail("«" + p.filename().string() + "» — такие не отправляются.");
    if (auto refused = unread(paths, true, deps)) co_return fail(*refused);
    co_return co_await prepare_and_send(std::move(paths), true, std::move(args), deps);
}

}  // namespace drelt::app::main
