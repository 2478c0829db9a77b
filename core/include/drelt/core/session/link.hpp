#pragma once
// Signing this computer in from the phone: a meeting at the helper service whose QR code the login window
// shows, a poll task per meeting, the phone's sealed answer opened with the meeting's key pair, and the
// sign-in with the one-time login token it carries. The recovery key the phone hands over waits in the
// core's phone-key slot until the recovery check takes it.
//
// Locking: one blocking lock (`Shared::m`) guards the whole state, a leaf of the core's lock order (the
// journal may be written under it). It is never held across a request, a pause or the sign-in; it is held
// while an answer is opened, which is short computing work. The link generation is the only way to stop
// work: `start` and `stop` raise it, and every step of a meeting start or a poll task looks at it under the
// lock before it changes anything, except the end of a sign-in that has begun.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/core/base/vaultdata.hpp"
#include "drelt/core/state/link_state.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core {
class Core;
}

namespace drelt::core::link {

// The sealed box's info text for this use; the associated data is it, ":" and the meeting id.
inline constexpr std::string_view label = "qavu.link.v1";
inline constexpr std::string_view qr_prefix = "drelt-link:1:";
inline constexpr std::size_t id_bytes = 22;
inline constexpr std::uint32_t renewal_limit = 6;
inline constexpr const char* signed_in_already = "уже вошли";
inline constexpr const char* no_service_note = "Нет связи со службой Дрелта. Проверь интернет.";
inline constexpr const char* bad_answer_note =
    "Ответ телефона не подошёл к этому QR. Покажи новый и сними его ещё раз.";
inline constexpr const char* refused_note =
    "Сервер не принял вход с телефона. Покажи новый QR и сними его ещё раз.";
inline constexpr const char* other_account_note =
    "Сервер впустил не в тот аккаунт, что назвал телефон. Покажи новый QR и сними его ещё раз.";

// What the phone hands over.
struct Payload {
    std::string user;
    vaultdata::SecretString token;
    std::optional<vaultdata::SecretString> key;
};

// --- pure parts -----------------------------------------------------------------------------------------

// The computer's name as the QR text carries it: ASCII letters, digits, ".", "_" and "-" only, at most 32
// of them; "computer" when nothing is left.
std::string qr_name(std::string_view computer);
// 22 characters of the URL-safe Base64 alphabet: the id goes into a path and into the QR text.
bool meeting_id_ok(std::string_view id);
// How long from now the code is shown: the service's `ttl` less 5 s (0 under 5) when it is a whole number
// not below 0, else 175 s.
std::chrono::seconds code_life(const nlohmann::json& ttl);
std::string qr_text(std::string_view id, const vaultdata::KeyPair& pair, std::string_view name);
// The phone's answer {pub, ct} opened for the meeting and read; none when anything of it does not hold.
std::optional<Payload> open_answer(const Meeting& meeting, const nlohmann::json& answer);

// --- the state and the commands ---------------------------------------------------------------------------

// {left, note, state, text}, keys in this order.
nlohmann::json view(Core& core);
// Command `link_stop`: the meeting forgotten, state "" and no note; the poll task ends at its next look.
void stop(Core& core);
// Command `link_start`: "уже вошли" unless the phase is "login".
boost::asio::awaitable<Result<nlohmann::json, std::string>> start(std::shared_ptr<Core> core, bool again);
boost::asio::awaitable<void> start_meeting(std::shared_ptr<Core> core, std::uint64_t generation);
boost::asio::awaitable<void> poll_meeting(std::shared_ptr<Core> core, std::uint64_t generation);
// The token sign-in of an opened answer; the state afterwards is "" or "old" with the failure as note.
boost::asio::awaitable<void> sign_in(std::shared_ptr<Core> core, Payload payload);

}  // namespace drelt::core::link
