#pragma once
// What the fuzz targets share: a scratch folder that lives as long as the process, reading the input as
// JSON without exceptions, and a peer device of our own making that the machine knows and has an Olm
// session with, so inputs reach what comes after decryption.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drelt/matrix/crypto/machine.hpp"
#include "drelt/matrix/crypto/primitives.hpp"
#include "olm_objects.hpp"

namespace drelt::fuzz {

using nlohmann::json;
namespace crypto = matrix::crypto;

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline json json_of(std::string_view text) {
    return json::parse(text.begin(), text.end(), nullptr, false);
}

// A folder under the temporary folder, removed when the process ends.
inline std::filesystem::path scratch(const char* name) {
    static std::filesystem::path dir = [name] {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("drelt-fuzz-") + name + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// The machine under test, "@me:fuzz" / "ME", and the peer "@peer:fuzz" / "PEER": known to the machine from
// a keys/query answer, with an outbound Olm session to it and a Megolm session it has shared with it.
struct OlmWorld {
    static constexpr const char* room = "!room:fuzz";
    crypto::MemoryCryptoStore store;
    std::unique_ptr<crypto::OlmMachine> me;
    crypto::Account peer = crypto::Account::create().value();
    std::optional<crypto::Session> session;
    crypto::OutboundGroupSession megolm = crypto::OutboundGroupSession::create();
    std::uint64_t counter = 0;

    OlmWorld() {
        me = std::move(crypto::OlmMachine::open("@me:fuzz", "ME", store).value());
        std::string one_time_key;
        for (const auto& r : me->outgoing_requests()) {
            if (r.kind != crypto::RequestKind::KeysUpload) continue;
            for (const auto& [id, k] : r.body["one_time_keys"].items()) one_time_key = k["key"];
            (void)me->mark_request_sent(r.id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}});
        }
        me->update_tracked_users({"@peer:fuzz"});
        for (const auto& r : me->outgoing_requests())
            if (r.kind == crypto::RequestKind::KeysQuery)
                (void)me->mark_request_sent(r.id, {{"device_keys", {{"@peer:fuzz", {{"PEER", device_keys()}}},
                                                                    {"@me:fuzz", json::object()}}}});
        session.emplace(crypto::Session::outbound(peer, me->curve25519_key(), one_time_key).value());
        json key{{"algorithm", crypto::kMegolmAlgorithm},
                 {"room_id", room},
                 {"session_id", megolm.id()},
                 {"session_key", megolm.session_key().str()}};
        deliver(payload("m.room_key", key).dump());
    }

    json device_keys() const {
        json keys{{"user_id", "@peer:fuzz"},
                  {"device_id", "PEER"},
                  {"algorithms", {crypto::kOlmAlgorithm, crypto::kMegolmAlgorithm}},
                  {"keys", {{"curve25519:PEER", peer.curve25519_key()}, {"ed25519:PEER", peer.ed25519_key()}}}};
        keys["signatures"]["@peer:fuzz"]["ed25519:PEER"] = peer.sign(crypto::canonical_json_for_signing(keys));
        return keys;
    }

    // An Olm payload from the peer to the machine that passes the header checks, carrying `content`.
    json payload(const std::string& type, const json& content) const {
        return {{"type", type},
                {"content", content},
                {"sender", "@peer:fuzz"},
                {"sender_device", "PEER"},
                {"keys", {{"ed25519", peer.ed25519_key()}}},
                {"recipient", "@me:fuzz"},
                {"recipient_keys", {{"ed25519", me->ed25519_key()}}}};
    }

    // The text encrypted over the peer's Olm session and handed to the machine as a to-device event.
    void deliver(std::string_view plaintext) {
        auto m = session->encrypt(plaintext);
        json event{{"type", "m.room.encrypted"},
                   {"sender", "@peer:fuzz"},
                   {"content",
                    {{"algorithm", crypto::kOlmAlgorithm},
                     {"sender_key", peer.curve25519_key()},
                     {"ciphertext", {{me->curve25519_key(), {{"type", m.type}, {"body", m.body}}}}}}}};
        changes({event});
    }

    void changes(std::vector<json> to_device) {
        crypto::SyncChanges c;
        c.to_device_events = std::move(to_device);
        (void)me->receive_sync_changes(c);
        // What the machine wants sent goes nowhere.
        for (const auto& r : me->outgoing_requests()) me->mark_request_failed(r.id);
    }

    // The text encrypted with the peer's Megolm session as the plaintext of a room event.
    json room_event(std::string_view plaintext, const std::string& device = "PEER") {
        return {{"type", "m.room.encrypted"},
                {"sender", "@peer:fuzz"},
                {"event_id", "$e" + std::to_string(++counter)},
                {"origin_server_ts", counter},
                {"content",
                 {{"algorithm", crypto::kMegolmAlgorithm},
                  {"sender_key", peer.curve25519_key()},
                  {"ciphertext", megolm.encrypt(plaintext)},
                  {"session_id", megolm.id()},
                  {"device_id", device}}}};
    }
};

}  // namespace drelt::fuzz
