#pragma once
// Sending prepared files as one message to the chat the job was started in: the user's own files checked
// by the antivirus first, one file as a single message, two or more as a gallery, with the upload's
// progress for the page.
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

#include "drelt/core/media/scan.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
class MatrixAccount;
}  // namespace drelt::core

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

// What sending needs of the job's room.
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
    // One file through the queue's attachment sending (its echo shows the upload). The caption is
    // already judged: an empty text is none.
    virtual boost::asio::awaitable<Status> send_attachment(OutgoingFile file, std::string text,
                                                           std::optional<std::string> html) = 0;
};

struct SendFilesDeps {
    std::function<boost::asio::awaitable<scan::ScanVerdict>(std::string bytes)> scan;
    // The job's room, or null when the job has none (no chat was open when it started).
    std::function<boost::asio::awaitable<std::unique_ptr<RoomSender>>()> room;
};

inline constexpr const char* no_chat_text = "чат не открыт";
inline constexpr const char* not_sent_text = "Не отправилось";

boost::asio::awaitable<Result<SendReport, std::string>> send_files_with(SendFilesDeps deps,
                                                                        std::vector<OutgoingFile> files,
                                                                        bool unchanged, std::string text,
                                                                        std::optional<std::string> html,
                                                                        StageReport report);

// The room a job started now goes to: the one it names, else the open chat's; none when neither. Taken
// under the open-chat lock, so a job started before a chat change gets the chat it was started in.
boost::asio::awaitable<std::optional<std::string>> job_room(std::shared_ptr<Core> core,
                                                            std::optional<std::string> named);

// Plain media ({"url": mxc}), or a new encrypted file ({"file": EncryptedFile} with its own key).
boost::asio::awaitable<Result<nlohmann::json, std::string>> upload_media(std::shared_ptr<MatrixAccount> account,
                                                                         std::string bytes, std::string mime,
                                                                         bool encrypted, UploadProgress progress);

// The same against the core's client slot, sync service and send queue, with the process's antivirus
// check; the message goes to `room` through the room's send queue, whatever chat is open by then.
boost::asio::awaitable<Result<SendReport, std::string>> send_files(std::shared_ptr<Core> core,
                                                                   std::optional<std::string> room,
                                                                   std::vector<OutgoingFile> files,
                                                                   bool unchanged, std::string text,
                                                                   std::optional<std::string> html,
                                                                   StageReport report);

}  // namespace drelt::core::chat
