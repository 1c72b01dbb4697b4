/*
 * Carries either a value or an error out of a function, and lets callers pass the error on with
 * one expression. A function returns a plain value for success or an Unexpected wrapper for
 * failure, and both convert to the Result implicitly. The macros test the Result, rewrap its error
 * in an Unexpected and return it, so the enclosing function's error type must be constructible
 * from that error. Callers check for success before they read either side.
 */
#pragma once
// A value-or-error return type (the standard one arrives only with C++23) and
// the propagation macros used throughout the node.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ozra {

// Marks its content as a failure, so that a Result can tell an error from a value even when both
// have the same type.
template <class E>
struct Unexpected {
    E error;
};

// Lets the macros write Unexpected{error} and have the error type deduced.
template <class E>
Unexpected(E) -> Unexpected<E>;

// Decays the type so that the wrapper owns its error instead of holding a reference to the
// argument.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // U defaults to T so that a braced list, which has no type to deduce, can still build the
    // value.
    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
    Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    // Accepts an error of another type as long as E can be constructed from it, which lets a
    // failure cross between functions with different error types.
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G>&& failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Result(const Unexpected<G>& failure) : storage_(std::in_place_index<1>, failure.error) {}

    bool has_value() const { return storage_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // On a failed Result std::get throws std::bad_variant_access, as error() does on a successful
    // one.
    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    // Yields a reference into this Result, so it must be used or moved from before the Result
    // ends.
    T&& value() && { return std::get<0>(std::move(storage_)); }

    E& error() & { return std::get<1>(storage_); }
    const E& error() const& { return std::get<1>(storage_); }
    E&& error() && { return std::get<1>(std::move(storage_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed Result<void, E> is a success, which is what "return {};" produces.
    Result() = default;

    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G>&& failure) : error_(std::move(failure.error)) {}

    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Result(const Unexpected<G>& failure) : error_(failure.error) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    void value() const {}

    // Call only after a failed check: dereferencing the empty optional of a success is undefined
    // and, unlike the variant above, does not throw.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace ozra

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. Relies on GNU statement expressions (g++ and clang).
#define OZRA_TRY(expr)                                                 \
    __extension__({                                                    \
        auto&& ozra_try_result_ = (expr);                              \
        if (!ozra_try_result_)                                         \
            return ::ozra::Unexpected{std::move(ozra_try_result_).error()}; \
        std::move(ozra_try_result_).value();                           \
    })

// Like OZRA_TRY, but wraps the error into an ozra::Error with one more context
// message; the message expression is evaluated only on failure.
#define OZRA_TRY_CONTEXT(expr, message)                                          \
    __extension__({                                                              \
        auto&& ozra_try_result_ = (expr);                                        \
        if (!ozra_try_result_)                                                   \
            return ::ozra::Unexpected{                                           \
                ::ozra::Error(std::move(ozra_try_result_).error()).context(message)}; \
        std::move(ozra_try_result_).value();                                     \
    })
