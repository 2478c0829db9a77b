#pragma once
// Sending prepared files to the open chat as one message: the user's own files checked by the antivirus
// first, one file as a single message, two or more as a gallery, with the upload's progress for the page.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drelt/core/scan.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::chat {

struct OutgoingFile {
    std::filesystem::path path;
    std::string mime;
    std::uint32_t width = 0;  // 0 for the user's own files
    std::uint32_t height = 0;
    std::string name;  // shown in refusals
};

struct SendReport {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    std::vector<std::pair<std::string, std::string>> blocked;  // [name, threat]
};

// (stage "scan" or "up", fraction in hundredths)
using StageReport = std::function<void(const std::string& stage, double frac)>;
using UploadProgress = std::function<void(std::uint64_t sent)>;

// Whole percent of (done, total), emitted only when it changes; safe to call from several threads.
class PercentReporter {
public:
    explicit PercentReporter(StageReport report) : report_(std::move(report)) {}
    void operator()(std::uint64_t done, std::uint64_t total);

private:
    StageReport report_;
    std::atomic<std::uint32_t> last_{0xFFFFFFFFu};
};

// What sending needs of the open chat's room.
class RoomSender {
public:
    virtual ~RoomSender() = default;
    virtual boost::asio::awaitable<Result<bool, std::string>> encrypted() = 0;
    // {"url": mxc} of plain media, or {"file": EncryptedFile} in an encrypted room.
    virtual boost::asio::awaitable<Result<nlohmann::json, std::string>> upload(std::string bytes, std::string mime,
                                                                               bool encrypted,
                                                                               UploadProgress progress) = 0;
    // An m.room.message with this content.
    virtual boost::asio::awaitable<Status> send_message(nlohmann::json content) = 0;
    // One file through the timeline's attachment sending (its echo shows the upload).
    virtual boost::asio::awaitable<Status> send_attachment(OutgoingFile file, std::string text,
                                                           std::optional<std::string> html) = 0;
};

struct SendFilesDeps {
    std::function<boost::asio::awaitable<scan::ScanVerdict>(std::string bytes)> scan;
    // The open chat's room, or null when no chat is open.
    std::function<boost::asio::awaitable<std::unique_ptr<RoomSender>>()> open_room;
};

inline constexpr const char* no_chat_text = "чат не открыт";
inline constexpr const char* not_sent_text = "Не отправилось";

boost::asio::awaitable<Result<SendReport, std::string>> send_files_with(SendFilesDeps deps,
                                                                        std::vector<OutgoingFile> files,
                                                                        bool unchanged, std::string text,
                                                                        std::optional<std::string> html,
                                                                        StageReport report);

// The same against the core's client slot and open chat, with the process's antivirus check.
boost::asio::awaitable<Result<SendReport, std::string>> send_files(std::shared_ptr<Core> core,
                                                                   std::vector<OutgoingFile> files,
                                                                   bool unchanged, std::string text,
                                                                   std::optional<std::string> html,
                                                                   StageReport report);

}  // namespace drelt::core::chat
