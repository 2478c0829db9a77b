#pragma once
// Buffers for key material, the one kind of the whole Matrix layer: memory is wiped before it goes back to
// the allocator, so growing or dropping a container leaves no key material behind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace drelt::matrix::crypto {

void wipe(void* data, std::size_t size);
void wipe(std::string& s);
// Wipes every string inside a JSON value (records that carried pickles or session keys).
void wipe(nlohmann::json& j);

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A std::string that is wiped when it dies; for pickles and exported keys.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : s_(std::move(s)) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { wipe(o.s_); }
    SecretString& operator=(const SecretString& o) {
        if (this != &o) {
            wipe(s_);
            s_ = o.s_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe(s_);
            s_ = std::move(o.s_);
            wipe(o.s_);
        }
        return *this;
    }
    ~SecretString() { wipe(s_); }

    const std::string& str() const { return s_; }
    std::string& str() { return s_; }
    bool empty() const { return s_.empty(); }
    std::size_t size() const { return s_.size(); }

private:
    std::string s_;
};

}  // namespace drelt::matrix::crypto
