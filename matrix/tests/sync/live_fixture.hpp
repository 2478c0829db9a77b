#pragma once
// What the sync tests against the test homeserver share: a store folder, our user's client and sync
// service, the peer, and waiting for a condition with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "../api/run_sync.hpp"
#include "drelt/matrix/api/rooms.hpp"
#include "drelt/matrix/sync/sync_service.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"

namespace drelt::matrix::sync::test {

namespace ts = drelt::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

struct Syncing {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<Client> client;
    std::shared_ptr<SyncService> service;
};

inline SyncConfig live_config() {
    SyncConfig c;
    c.long_poll = 5s;
    c.backoff_first = 100ms;
    c.backoff_max = 1s;
    return c;
}

class LiveSync : public ::testing::Test {
protected:
    LiveSync() {
        std::random_device rd;
        dir_ = std::filesystem::path(ts::state_dir()) / "sync-stores" / ts::unique_name("store");
        std::filesystem::create_directories(dir_);
        for (int i = 0; i < 4; ++i) passphrase_ += std::to_string(rd());
    }

    Session session_of(const ts::Account& a) { return Session{a.user_id, a.device_id, a.access_token, {}}; }

    // Opens the store and builds the service over it; the service is not started.
    Syncing open(const ts::Account& account) {
        Syncing s;
        auto store = store::Store::open(dir_, passphrase_);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store::describe(store.error()));
        if (!store) return s;
        s.store = std::shared_ptr<store::Store>(std::move(*store));
        auto client = Client::restore(rt_.executor(), {.homeserver = ts::homeserver()}, session_of(account));
        EXPECT_TRUE(client.ok());
        s.client = *client;
        auto svc = SyncService::create(rt_.executor(), s.client, s.store, live_config());
        EXPECT_TRUE(svc.ok());
        s.service = *svc;
        return s;
    }
    Syncing start(const ts::Account& account) {
        auto s = open(account);
        if (s.service) s.service->start();
        return s;
    }
    void stop(Syncing& s) {
        if (s.service)
            rt_.run([](SyncService& svc) -> boost::asio::awaitable<bool> {
                co_await svc.stop();
                co_return true;
            }(*s.service));
        s = Syncing{};
    }

    // Polls until the condition holds; false after the deadline.
    static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return cond();
    }

    static std::optional<room::RoomInfo> room_of(const Syncing& s, const std::string& id) {
        return s.service->rooms().get(id);
    }

    template <typename Endpoint>
    typename Endpoint::Response must(Client& client, Endpoint e) {
        auto r = rt_.run(client.send(std::move(e)));
        if (!r) throw std::runtime_error(r.error().describe());
        return std::move(*r);
    }

    // The peer, signed in as a new user.
    std::unique_ptr<ts::Peer> peer(const ts::Account& account) {
        auto p = std::make_unique<ts::Peer>(account.localpart);
        p->must({{"cmd", "login"},
                 {"homeserver", ts::homeserver()},
                 {"user", account.localpart},
                 {"password", account.password},
                 {"crypto", false}});
        return p;
    }

    // Bodies of the cached text messages of a room, oldest first.
    std::vector<std::string> cached_bodies(store::Store& store, const std::string& room) {
        std::vector<std::string> out;
        auto items = store.events().items(room, std::nullopt, 10000);
        EXPECT_TRUE(items.ok());
        if (!items) return out;
        for (const auto& it : *items)
            if (auto* e = std::get_if<store::CachedEvent>(&it.entry)) {
                auto j = json::parse(e->json);
                if (j.value("type", "") == "m.room.message") out.push_back(j["content"].value("body", ""));
            }
        return out;
    }

    matrix::testing::Runtime rt_{2};
    std::filesystem::path dir_;
    std::string passphrase_;
};

}  // namespace drelt::matrix::sync::test
