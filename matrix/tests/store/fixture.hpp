#pragma once
// What the store tests share: a scratch folder, a fresh passphrase, opening with a readable failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "drelt/matrix/store/store.hpp"

namespace drelt::matrix::store::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// 64 random hex digits, like the credential store's secret. Tests never print it.
std::string new_passphrase();

// The store, or null after recording the failure (its description holds no secret).
std::unique_ptr<Store> open_store(const std::filesystem::path& folder, const std::string& passphrase);

std::string read_file(const std::filesystem::path& file);

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void reopen();

    TempDir dir_;
    std::string passphrase_ = new_passphrase();
    std::unique_ptr<Store> store_;
};

// Asserts inside helpers: ASSERT_OK(result) stops the test when the result is an error.
#define ASSERT_OK(r)                                                          \
    do {                                                                      \
        const auto& r_ = (r);                                                 \
        ASSERT_TRUE(r_.ok()) << ::drelt::matrix::store::describe(r_.error()); \
    } while (0)

}  // namespace drelt::matrix::store::test
