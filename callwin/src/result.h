/*
 * Carries the outcome of a step that may fail, so that the caller tests it before reading either
 * side. The constructors are implicit: a function returns a plain value or an Error and the
 * wrapping follows. Reading the absent side trips an assert; with asserts compiled out, the value
 * form throws std::bad_variant_access, while the void form returns its empty text.
 */
#pragma once
// A value or the sentence that says why there is none; drelt-call hands failures back this way.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace win {

struct Error {
    std::string text;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    // Lets a temporary Result give its value up by move, which move-only types need.
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const {
        assert(!ok());
        return std::get<1>(v_).text;
    }
    // Copies the value out, so T must be copyable here.
    template <typename U>
    T value_or(U&& other) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(other));
    }

private:
    std::variant<T, Error> v_;
};

// For steps that give nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
public:
    // A default-constructed Status means success.
    Result() = default;
    Result(Error e) : error_(std::move(e.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace win
