/*
 * Gives each store test a temporary folder of its own and a store opened in it under a random
 * passphrase. Setup and reopening use the same subfolder and passphrase, so what was written
 * before a reopen can be read after it. A failed open is recorded as a test failure and yields
 * null, which callers must check before use.
 */
#include "fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "drelt/matrix/store/key.hpp"

namespace drelt::matrix::store::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drelt-store-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the X's in place.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string new_passphrase() {
    std::uint8_t raw[32];
    random_bytes(raw);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : raw) {
        // High half first: 0xa7 becomes "a7", and 32 bytes give 64 characters.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::unique_ptr<Store> open_store(const std::filesystem::path& folder, const std::string& passphrase) {
    auto opened = Store::open(folder, passphrase);
    if (!opened) {
        ADD_FAILURE() << describe(opened.error());
        return nullptr;
    }
    return std::move(*opened);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void StoreTest::SetUp() {
    store_ = open_store(dir_.path() / "mx", passphrase_);
    ASSERT_NE(store_, nullptr);
}

void StoreTest::reopen() {
    // The old store must go first; assignment alone would open the second while the first was
    // still open.
    store_.reset();
    store_ = open_store(dir_.path() / "mx", passphrase_);
    ASSERT_NE(store_, nullptr);
}

}  // namespace drelt::matrix::store::test
