/*
 * Opens an on-disk store in a randomly named folder under a random passphrase, and can close and
 * reopen it with both unchanged. A failed open is recorded as a test failure and leaves the object
 * without a store.
 */
#pragma once
// A store in a scratch folder, removed afterwards, for tests of sync processing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "drelt/matrix/store/store.hpp"

namespace drelt::matrix::sync::test {

class TempStore {
public:
    TempStore() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("drelt-sync-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        for (int i = 0; i < 4; ++i) passphrase_ += std::to_string(rd());
        reopen();
    }
    ~TempStore() {
        // The store must be closed before its folder goes. The error code keeps remove_all from
        // throwing out of a destructor.
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void reopen() {
        // Closed first, as the old store would still hold the folder. References taken earlier
        // through * or -> end here.
        store_.reset();
        auto s = store::Store::open(dir_, passphrase_);
        if (!s)
            ADD_FAILURE() << store::describe(s.error());
        else
            store_ = std::move(*s);
    }
    store::Store& operator*() { return *store_; }
    store::Store* operator->() { return store_.get(); }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string passphrase_;
    std::unique_ptr<store::Store> store_;
};

// Binds `r` once, so the expression runs a single time.
#define ASSERT_STORE_OK(r)                                                    \
    do {                                                                      \
        const auto& r_ = (r);                                                 \
        ASSERT_TRUE(r_.ok()) << ::drelt::matrix::store::describe(r_.error()); \
    } while (0)

}  // namespace drelt::matrix::sync::test
