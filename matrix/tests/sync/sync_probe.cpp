// A second process that syncs one store until it is killed: reads the passphrase and the session from
// stdin (never from its arguments, which other users can see), prints "answer N" after each answer
// that committed, and "locked" when the store is held by someone else.
#include <iostream>
#include <string>
#include <thread>

#include "../api/run_sync.hpp"
#include "drelt/matrix/sync/sync_service.hpp"

using namespace drelt::matrix;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: matrix-sync-probe STORE_FOLDER HOMESERVER\n";
        return 2;
    }
    std::string passphrase, session_line;
    std::getline(std::cin, passphrase);
    std::getline(std::cin, session_line);
    auto session = session_from_json(session_line);
    if (!session) return 2;

    auto opened = store::Store::open(argv[1], passphrase);
    if (!opened) {
        std::cout << (opened.error().kind == store::StoreErrorKind::locked ? "locked" : "failed")
                  << std::endl;
        return 3;
    }
    std::shared_ptr<store::Store> st(std::move(*opened));
    testing::Runtime rt(2);
    auto client = Client::restore(rt.executor(), {.homeserver = argv[2]}, *session);
    if (!client) return 4;
    sync::SyncConfig config;
    config.long_poll = std::chrono::milliseconds(2000);
    config.backoff_first = std::chrono::milliseconds(100);
    auto svc = sync::SyncService::create(rt.executor(), *client, st, config);
    if (!svc) return 5;
    std::atomic<int> answers{0};
    (*svc)->add_timeline_handler([&](const std::string&, const nlohmann::json&) {});
    auto updates = (*svc)->subscribe_room_updates();
    (*svc)->start();
    std::cout << "started" << std::endl;
    std::string last;
    for (;;) {
        auto token = st->state().sync_token();
        if (token && *token && **token != last) {
            last = **token;
            std::cout << "answer " << ++answers << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
