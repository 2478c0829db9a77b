/*
 * Carries either a value or an error back to the caller. A function returns a plain value or
 * fail(...), whose Unexpected wrapper selects the error side even when both types are the same.
 * Callers test the result before they take either side.
 */
#pragma once
// A value or an error, the way every layer hands back failures (no exceptions across modules).
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace drelt {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The accessors require the matching side. With NDEBUG the assert is gone, and std::get throws
    // std::bad_variant_access instead.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { assert(!ok()); return std::get<1>(v_); }
    E& error() { assert(!ok()); return std::get<1>(v_); }

    template <typename U>
    T value_or(U&& other) const& { return ok() ? value() : static_cast<T>(std::forward<U>(other)); }

private:
    // Addressed by index, not by type, because T and E may coincide, as in Result<std::string>.
    std::variant<T, E> v_;
};

// For operations that answer nothing but may fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename G>
    Result(Unexpected<G> e) : err_(E(std::move(e.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { assert(failed_); return err_; }

private:
    // A successful result still holds an empty error, so E must be default constructible.
    E err_{};
    bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace drelt
