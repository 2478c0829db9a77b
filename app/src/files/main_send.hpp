#pragma once
// Sending photos and documents from the shell: the chosen paths prepared on the blocking pool, then
// handed to the core's sending with the "outbox" reporter of the page's job.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "files/main_open.hpp"
#include "files/media_win.hpp"

namespace drelt::app::main {

// The answer of both commands, keys in this order: sent, total, blocked ([name, threat] pairs).
struct SendReport {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    std::vector<std::pair<std::string, std::string>> blocked;
};
nlohmann::ordered_json to_json(const SendReport& report);

// Progress of one send: (stage "scan" or "up", fraction in hundredths).
using OutboxReporter = std::function<void(const std::string& stage, double frac)>;
void emit_outbox(const Emit& emit, const std::string& job, const std::string& stage, double frac);

// The core's chat::send_files, as the shell calls it.
using SendFiles = std::function<boost::asio::awaitable<Result<SendReport, std::string>>(
    std::vector<media_win::PreparedFile> files, bool unchanged, std::string text,
    std::optional<std::string> html, OutboxReporter report)>;

struct SendArgs {
    std::vector<std::string> paths;
    bool raw = false;
    std::string text;
    std::optional<std::string> html;
    std::string job;
};
SendArgs send_args(const nlohmann::json& args);

struct SendDeps {
    boost::asio::any_io_executor blocking;
    SendFiles send_files;
    Emit emit;
    std::filesystem::path send_folder;  // empty: the data folder's "out"
    // Paths the page may have read: the files the user handed over (produced::allowed).
    std::function<bool(const std::filesystem::path&)> may_read;
};

// The commands `send_photos` and `send_docs`.
boost::asio::awaitable<Result<SendReport, std::string>> send_photos(SendArgs args, const SendDeps& deps);
boost::asio::awaitable<Result<SendReport, std::string>> send_docs(SendArgs args, const SendDeps& deps);

}  // namespace drelt::app::main
