#pragma once
// The minutes of call recordings: the recording's voices handed to the owner's AI server under
// "/callrec", the job waited for, and the minutes kept in "proto" of the data folder so that each
// recording is summarised once. A job the server has accepted survives a restart in its ".job" file.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "drelt/core/base/chain_error.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::callproto {

// The waits of a job; tests shorten them.
struct Timing {
    std::chrono::milliseconds working{3'000};    // between polls while the server works
    std::chrono::milliseconds retry{5'000};      // after a poll without an answer
    std::chrono::milliseconds deadline{1'800'000};
};
Timing& timing();
inline constexpr int failed_polls_allowed = 20;

// The event id's UTF-8 bytes in lower-case hex.
std::string event_key(const std::string& event);
std::filesystem::path saved_path(const std::string& event, const std::string& extension);
std::optional<nlohmann::json> read_saved(const std::string& event);
std::optional<std::string> read_job(const std::string& event);
void drop_job(const std::string& event);
// Written beside the target under its ".part" name, then moved over it.
Status save_atomically(const std::filesystem::path& target, const std::string& bytes);

// A whole number within the signed 64-bit range, else 0.
std::int64_t integer(const nlohmann::json& object, const char* key);
// The voices as the server takes them: `ms`, `name` ("Участник N" when none), `segs`.
nlohmann::json speakers_from_list(const nlohmann::json& entries);
// The body of a 2xx answer; else its `error` text, or "Мозг ответил N.".
Result<nlohmann::json, std::string> ok_answer(long status, const nlohmann::json& body);

// `proto_saved`: the saved minutes, {"job":true} while a job is pending, else null.
nlohmann::json saved_state(const std::string& event);

using Step = std::function<void(const std::string& text)>;
// `call_proto`'s run: the saved minutes, or the minutes built now ({p, t}); each progress text goes to
// `step`.
boost::asio::awaitable<Result<nlohmann::json, ChainError>> build_call_minutes(std::shared_ptr<Core> core,
                                                                              std::string event,
                                                                              nlohmann::json rec,
                                                                              nlohmann::json src, std::string mime,
                                                                              Step step);

}  // namespace drelt::core::callproto
