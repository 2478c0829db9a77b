/*
 * Drives a timeline against a real homeserver by hand, with the steps in a fixed order: open the
 * store, start the queue if the test sends through it, then open the timeline over both. Outgoing
 * events pass from the timeline through the queue and a transport to the server; incoming ones
 * arrive only when a test calls the sync helper, which writes them to the store and then feeds the
 * timeline. The sync position is shared fixture state and belongs to one user at a time. Since the
 * rest happens in the background, tests poll for a condition instead of expecting it at once.
 */
#pragma once
// What the timeline tests against the test homeserver share: a store, a send queue over the client,
// a timeline, and a small /sync loop standing in for the sync service (which is not this layer's).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "drelt/matrix/send_queue/client_transport.hpp"
#include "drelt/matrix/send_queue/send_queue.hpp"
#include "drelt/matrix/timeline/timeline.hpp"
#include "synapse_fixture.hpp"

namespace drelt::matrix::testing {

using timeline::json;

// Gives base64 without padding. EVP_EncodeBlock writes four characters for each three bytes begun,
// plus a closing NUL, hence the extra byte: 32 bytes need 4 * 11 + 1 = 45, the call returns 44,
// and one '=' is dropped to leave 43. For 16 bytes the steps are 25, 24 and 22.
inline std::string base64(const unsigned char* data, std::size_t size, bool url) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // The URL alphabet differs only in two characters. The key below uses it, while the iv and the
    // hash keep the standard one.
    if (url)
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// EncryptedFile v2 made here with OpenSSL, so the peer's own decryption checks the queue's uploads.
class TestFileEncryptor : public timeline::RoomEncryptor {
public:
    // True for whichever room is asked about. Events are not affected, because
    // FilesEncryptedTransport sends them through the transport that has no encryptor.
    boost::asio::awaitable<MxResult<bool>> is_encrypted(std::string) override { co_return true; }
    boost::asio::awaitable<MxResult<json>> encrypt_event(std::string, std::string, json content) override {
        co_return content;  // never called: events go out in clear in these tests
    }
    // Encrypts under a new key and iv on each call and returns the ciphertext with the JSON a
    // receiver needs to undo it. That JSON has no url, as nothing has been uploaded at this point.
    timeline::EncryptedBlob encrypt_attachment(const std::string& plain) override {
        unsigned char key[32], iv[16] = {0};
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, 8);  // the counter half starts at zero
        // CTR is a stream mode: the ciphertext is as long as the plaintext, and one update writes
        // all of it, so there is no padding and no final block to collect.
        std::string cipher(plain.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(ctx);
        unsigned char digest[32];
        // The hash covers the ciphertext, not the plaintext, so a receiver can check a download
        // before decrypting it.
        SHA256(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), digest);
        json file = {{"v", "v2"},
                     {"key",
                      {{"kty", "oct"},
                       {"key_ops", {"encrypt", "decrypt"}},
                       {"alg", "A256CTR"},
                       {"k", base64(key, 32, true)},
                       {"ext", true}}},
                     {"iv", base64(iv, 16, false)},
                     {"hashes", {{"sha256", base64(digest, 32, false)}}}};
        return {std::move(cipher), std::move(file)};
    }
};

// Events through the plain client, files encrypted.
class FilesEncryptedTransport : public send_queue::Transport {
public:
    // Both transports work over the same client and differ only in the encryptor, so events and
    // files leave under one session.
    explicit FilesEncryptedTransport(std::shared_ptr<Client> client)
        : plain_(client), encrypting_(client, std::make_shared<TestFileEncryptor>()) {}
    boost::asio::awaitable<Result<std::string, send_queue::SendError>> send_event(std::string room,
                                                                                  std::string txn,
                                                                                  std::string type,
                                                                                  json content) override {
        return plain_.send_event(std::move(room), std::move(txn), std::move(type), std::move(content));
    }
    boost::asio::awaitable<Result<json, send_queue::SendError>> upload(
        std::string room, std::string bytes, std::string type, send_queue::ProgressFn progress) override {
        return encrypting_.upload(std::move(room), std::move(bytes), std::move(type), std::move(progress));
    }

private:
    send_queue::ClientTransport plain_;
    send_queue::ClientTransport encrypting_;
};

class TimelineServerTest : public SynapseTest {
protected:
    // Fixed for the whole test, as is the passphrase, so a test can drop the store and have
    // open_store() open the same data again.
    std::filesystem::path folder = std::filesystem::path(ts::state_dir()) / ts::unique_name("timeline-store");
    const std::string passphrase = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // Declared before the queue and so destroyed after it; the queue is created over this store.
    std::unique_ptr<store::Store> store;
    std::shared_ptr<send_queue::SendQueue> queue;
    // The next_batch of the last sync, empty before the first. A test that turns to another user
    // has to reset it, since the position belongs to the account that got it.
    std::optional<std::string> since;

    void TearDown() override {
        if (queue) queue->stop();
    }

    void open_store() {
        auto opened = store::Store::open(folder, passphrase);
        ASSERT_TRUE(opened) << store::describe(opened.error());
        store = std::move(*opened);
    }

    // Needs an open store, because it is dereferenced here.
    void start_queue(std::shared_ptr<send_queue::Transport> transport, send_queue::RetryPolicy retry = {}) {
        queue = send_queue::SendQueue::create(rt.executor(), *store, std::move(transport),
                                              std::make_shared<send_queue::SystemClock>(), {.retry = retry});
        ASSERT_TRUE(queue->start());
    }

    // If start_queue() was not called, the queue is null and the timeline is built without one,
    // which is enough for tests that only read. A failed build is recorded as a test failure and
    // gives null.
    std::shared_ptr<timeline::Timeline> open_timeline(std::shared_ptr<Client> client, const std::string& room,
                                                      std::size_t initial = 50,
                                                      timeline::EventFilter filter = {}) {
        timeline::TimelineSetup setup{
            .room_id = room, .filter = std::move(filter), .initial_events = initial};
        auto built = rt.run(timeline::Timeline::build({client, store.get(), queue, nullptr}, setup));
        EXPECT_TRUE(built) << (built ? "" : built.error().describe());
        return built ? *built : nullptr;
    }

    // One /sync round: the room's new timeline events and receipts go to the timeline (and the cache).
    void sync_into(Client& client, timeline::Timeline& tl, std::int64_t timeout_ms = 1000) {
        // The first round asks with timeout 0 and returns at once with the current state; later
        // ones let the server wait up to timeout_ms for news.
        api::Sync sync{since, std::nullopt, std::string("offline"), false, since ? timeout_ms : 0};
        auto answer = call(client, sync);
        ASSERT_TRUE(answer) << answer.error().describe();
        since = (*answer)["next_batch"].get<std::string>();
        // A joined map without this room gives an empty object, and then the round feeds no events
        // and no receipts.
        const json& room = (*answer)["rooms"]["join"].value(tl.room_id(), json::object());
        std::vector<json> events = room.value("timeline", json::object()).value("events", json::array());
        std::vector<store::CachedEvent> cached;
        for (const auto& e : events) cached.push_back({e["event_id"], e.dump()});
        (void)store->events().append(tl.room_id(), cached);
        // Events go in before the receipts of the same answer, so a receipt can refer to an event
        // that came with it.
        tl.add_live_events(events);
        for (const auto& e : room.value("ephemeral", json::object()).value("events", json::array()))
            if (e.value("type", "") == "m.receipt") tl.add_receipts(e["content"]);
    }

    // Polls until `done` holds; false after the deadline.
    static bool eventually(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        // The limit is checked between calls only: a condition that itself syncs can run past it.
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look, so a condition that became true during the final sleep still counts.
        return done();
    }

    // A copy: the item lists come and go as temporaries.
    static std::optional<timeline::EventItem> last_event(const std::vector<timeline::TimelineItem>& items) {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->event()) return *it->event();
        return std::nullopt;
    }

    // Bodies of the room's messages on the server, oldest first.
    std::vector<std::string> server_bodies(Client& client, const std::string& room) {
        // Direction 'b' reads from the newest event back, at most 100 events of any type, so a
        // longer room would show only its latest part. The loop below walks the chunk in reverse
        // to restore the sending order.
        api::Messages messages{room, std::nullopt, std::nullopt, 'b', 100, std::nullopt};
        auto answer = call(client, messages);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().describe());
        std::vector<std::string> out;
        if (!answer) return out;
        for (auto it = answer->chunk.rbegin(); it != answer->chunk.rend(); ++it)
            if ((*it).value("type", "") == "m.room.message")
                out.push_back((*it)["content"].value("body", ""));
        return out;
    }
};

}  // namespace drelt::matrix::testing
