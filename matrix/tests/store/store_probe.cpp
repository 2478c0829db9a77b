// Test helper: opens a store in its own process.
//   matrix-store-probe open <folder>        prints "ok" or the error kind, then exits
//   matrix-store-probe hold <folder>        prints "ok" (or the kind) and keeps the store until stdin ends
//   matrix-store-probe write-loop <folder>  writes numbered batches, printing "committed N" after each
// The passphrase is the first line of stdin, so it never shows in the process list.
#include <cstdio>
#include <iostream>
#include <string>

#include "crash_batch.hpp"
#include "drelt/matrix/store/store.hpp"

using namespace drelt::matrix::store;

namespace {

int write_loop(Store& store) {
    auto token = store.state().sync_token();
    if (!token) {
        std::printf("error %s\n", kind_name(token.error().kind));
        return 1;
    }
    int batch = token->has_value() ? std::stoi(**token) + 1 : 0;
    for (;; ++batch) {
        if (auto s = test::write_crash_batch(store, batch); !s) {
            std::printf("error %s\n", kind_name(s.error().kind));
            return 1;
        }
        std::printf("committed %d\n", batch);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    std::string passphrase;
    std::getline(std::cin, passphrase);
    auto opened = Store::open(argv[2], passphrase);
    if (!opened) {
        std::printf("%s\n", kind_name(opened.error().kind));
        return 1;
    }
    if (mode == "write-loop") return write_loop(**opened);
    std::printf("ok\n");
    std::fflush(stdout);
    if (mode == "hold") {
        std::string rest;
        while (std::getline(std::cin, rest)) {
        }
    }
    return 0;
}
