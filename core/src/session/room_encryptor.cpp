// Room keys shared before each encrypted event, with the machine's requests sent in between.
#include "session/room_encryptor.hpp"

#include "drelt/core/base/journal.hpp"
#include "drelt/matrix/api/json_fields.hpp"
#include "drelt/matrix/crypto/attachment.hpp"
#include "state/e2ee_run.hpp"

namespace drelt::core {

namespace asio = boost::asio;
namespace crypto = matrix::crypto;
using matrix::Error;
using matrix::MxResult;
using matrix::MxStatus;
using nlohmann::json;

namespace {

constexpr auto& text_at = matrix::api::text;

// Wraps plain text as an invalid-type Error. The machine reports failures in its own error type,
// so callers here carry over only its message.
Error refused(std::string why) {
    return Error::invalid(std::move(why));
}

}  // namespace

// A failed store read gives an empty list, the same value as a room with no matching members.
std::vector<crypto::RoomMember> key_recipients(matrix::store::Store& store, const std::string& room_id,
                                               const crypto::RoomEncryptionSettings& settings) {
    std::vector<crypto::RoomMember> out;
    auto entries = store.state().state_of_type(room_id, "m.room.member");
    if (!entries) return out;
    for (const auto& entry : *entries) {
        // With exceptions off, bad JSON parses to a discarded value, which the is_object test
        // below skips along with entries that name no user.
        json event = json::parse(entry.event, nullptr, false);
        if (!event.is_object() || entry.state_key.empty()) continue;
        const std::string membership = text_at(matrix::api::object_at(event, "content"), "membership");
        // For example, an invite counts under "shared" history but not under "joined"; "leave" and
        // "ban" never count.
        const bool reads = membership == "join" || (membership == "invite" && settings.history_visibility != "joined");
        if (reads) out.push_back({entry.state_key, membership});
    }
    return out;
}

SessionEncryptor::SessionEncryptor(std::shared_ptr<E2eeRun> run, std::shared_ptr<matrix::store::Store> store,
                                   std::weak_ptr<matrix::sync::SyncService> sync)
    : run_(std::move(run)), store_(std::move(store)), sync_(std::move(sync)) {}

// A missing service is an error and not false, so an ended session can't pass for an unencrypted
// room. The locked pointer keeps the service alive across the await.
asio::awaitable<MxResult<bool>> SessionEncryptor::is_encrypted(std::string room_id) {
    auto sync = sync_.lock();
    if (!sync) co_return fail(refused("the session has ended"));
    co_return co_await sync->is_encrypted(std::move(room_id));
}

crypto::RoomEncryptionSettings SessionEncryptor::settings_of(const std::string& room_id,
                                                             matrix::sync::SyncService& sync) const {
    auto info = sync.rooms().get(room_id);
    const std::string visibility = info ? info->history_visibility : std::string();
    json content = json::object();
    // The outer check is for a failed read, the inner one for an absent event. A stored event wins
    // over the room summary; if it doesn't parse, content stays an empty object.
    if (auto stored = store_->state().state(room_id, "m.room.encryption", ""); stored && *stored) {
        json event = json::parse(**stored, nullptr, false);
        if (event.is_object() && event.contains("content")) content = event["content"];
    } else if (info && info->encryption) {
        // Known from the server's answer alone: its algorithm, the default rotation.
        content["algorithm"] = *info->encryption;
    }
    return crypto::RoomEncryptionSettings::from_state(content, visibility);
}

// One request of the machine; its answer (or its failure) goes back to the machine.
asio::awaitable<MxStatus> SessionEncryptor::send(const crypto::OutgoingRequest& request) {
    matrix::api::ApiRequest call;
    call.method = request.method;
    call.path = request.path;
    call.body = request.body;
    // The network call runs outside with_machine, so the machine isn't held while the answer is
    // awaited.
    auto got = co_await run_->client_->call(call);
    MxStatus out;
    run_->with_machine([&](crypto::OlmMachine& m) {
        if (!got) {
            m.mark_request_failed(request.id);
            out = fail(got.error());
        } else if (auto s = m.mark_request_sent(request.id, *got); !s) {
            // A delivered request still counts as failed here if the machine rejects the server's
            // answer.
            out = fail(refused(s.error().message));
        }
    });
    co_return out;
}

// Uses run_ unchecked, so encrypt_event must test it first. The room_id reference stays valid
// because the awaiting encrypt_event owns the string.
asio::awaitable<MxStatus> SessionEncryptor::share_room_key(const std::string& room_id) {
    auto sync = sync_.lock();
    if (!sync) co_return fail(refused("the session has ended"));
    // With lazy-loaded members the local list may lack someone who should read the room.
    if (auto loaded = co_await sync->load_members(room_id); !loaded) co_return fail(loaded.error());
    // Read after load_members, so that the recipients come from the completed member list.
    const crypto::RoomEncryptionSettings settings = settings_of(room_id, *sync);
    const std::vector<crypto::RoomMember> members = key_recipients(*store_, room_id, settings);
    std::vector<std::string> users;
    for (const auto& m : members) users.push_back(m.user_id);

    // Must precede send_requests, so that device queries for newly tracked users are among the
    // requests it sends.
    run_->with_machine([&](crypto::OlmMachine& m) { m.update_tracked_users(users); });
    // Held until the key is out: a query the background loop had in flight would otherwise look answered.
    auto serial = co_await run_->requests_m_.lock();
    if (!co_await run_->send_requests())
        co_return fail(Error::transport(matrix::ErrorKind::Transport, "the devices of the room's members could not be fetched"));
    // Stays empty when no user lacks a session, and the claim step is then skipped.
    std::optional<crypto::OutgoingRequest> claim;
    run_->with_machine([&](crypto::OlmMachine& m) { claim = m.missing_sessions_request(users); });
    if (claim)
        if (auto s = co_await send(*claim); !s) co_return s;
    // Starts as an empty success and is overwritten inside the machine call.
    crypto::CryptoResult<std::vector<crypto::OutgoingRequest>> shares = std::vector<crypto::OutgoingRequest>{};
    run_->with_machine([&](crypto::OlmMachine& m) { shares = m.share_room_key(room_id, members, settings); });
    if (!shares) co_return fail(refused(shares.error().message));
    // Sent one at a time; the first failure ends the loop and keeps encrypt_event from encrypting.
    // An empty list counts as success.
    for (const auto& r : *shares)
        if (auto s = co_await send(r); !s) co_return s;
    co_return MxStatus{};
}

asio::awaitable<MxResult<json>> SessionEncryptor::encrypt_event(std::string room_id, std::string event_type,
                                                                json content) {
    if (!run_) co_return fail(refused("end-to-end encryption is not available on this device"));
    if (auto shared = co_await share_room_key(room_id); !shared) {
        journal::write(true, "ключ комнаты не передан: " + shared.error().describe());
        co_return fail(std::move(shared.error()));
    }
    crypto::CryptoResult<json> sealed = json();
    // Reached only after share_room_key succeeded, so no event is encrypted under a key whose
    // sending failed.
    run_->with_machine([&](crypto::OlmMachine& m) { sealed = m.encrypt_room_event(room_id, event_type, content); });
    if (!sealed) co_return fail(refused(sealed.error().message));
    co_return std::move(*sealed);
}

// Uses neither run_ nor a room key, so it works without a machine. The ciphertext and its file
// description must stay together, as both come from one encryption.
matrix::timeline::EncryptedBlob SessionEncryptor::encrypt_attachment(const std::string& plain) {
    auto sealed = crypto::encrypt_attachment(crypto::as_bytes(plain));
    matrix::timeline::EncryptedBlob out;
    out.ciphertext.assign(sealed.ciphertext.begin(), sealed.ciphertext.end());
    out.file = std::move(sealed.file);
    return out;
}

std::optional<matrix::ReceivedEvent> SessionDecryptor::decrypt(const std::string& room_id, const json& event) {
    // No machine gives the empty result, with no error raised.
    if (!run_) return std::nullopt;
    return run_->decrypt(room_id, event);
}

}  // namespace drelt::core
