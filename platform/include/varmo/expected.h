// expected.h - a value-or-error type for C++20.
//
// The project targets g++ 12 and clang 14, neither of which ships
// std::expected, so this is the small subset of it that varmo uses:
// Expected<T, E> holds either a T or an E, Expected<void, E> holds nothing or
// an E. A value converts implicitly, and so does an error (or an
// Unexpected<E>), which keeps `return ArchiveError::corrupt(...)` readable.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace varmo {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

private:
    E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Expected {
    static_assert(!std::is_same_v<T, E>, "value and error types must differ");

public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(const T& v) : v_(std::in_place_index<0>, v) {}
    Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Expected(const E& e) : v_(std::in_place_index<1>, e) {}
    Expected(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
    // Converting constructor for values of other types (e.g. a string literal
    // into Expected<std::string, E>).
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Expected> &&
                 !std::is_constructible_v<E, U &&>)
    Expected(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
    T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    Expected(const E& e) : e_(e), has_error_(true) {}
    Expected(E&& e) : e_(std::move(e)), has_error_(true) {}
    template <class G>
    Expected(Unexpected<G> u) : e_(std::move(u).error()), has_error_(true) {}

    bool has_value() const noexcept { return !has_error_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(has_error_); return e_; }
    const E& error() const& { assert(has_error_); return e_; }
    E&& error() && { assert(has_error_); return std::move(e_); }

private:
    E e_{};
    bool has_error_ = false;
};

}  // namespace varmo

// Propagation helpers. VARMO_TRY(expr) returns the error of a failed
// Expected<void, E> (or any Expected whose value is not needed);
// VARMO_TRY_ASSIGN(decl, expr) declares or assigns `decl` from the value.
#define VARMO_CONCAT_INNER(a, b) a##b
#define VARMO_CONCAT(a, b) VARMO_CONCAT_INNER(a, b)

#define VARMO_TRY(expr)                                   \
    do {                                                  \
        auto&& varmo_try_result_ = (expr);                \
        if (!varmo_try_result_.has_value())               \
            return std::move(varmo_try_result_).error();  \
    } while (0)

#define VARMO_TRY_ASSIGN_IMPL(tmp, decl, expr) \
    auto tmp = (expr);                         \
    if (!tmp.has_value()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()

#define VARMO_TRY_ASSIGN(decl, expr) \
    VARMO_TRY_ASSIGN_IMPL(VARMO_CONCAT(varmo_try_tmp_, __LINE__), decl, expr)
