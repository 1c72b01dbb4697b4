#pragma once
// The error value for everything outside the consensus checks: a chain of
// context messages, outermost first, printable in the three forms the node uses.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ozra {

// Where the innermost failure came from, kept through added contexts so that
// callers can react to it (a damaged database, a missing file).
struct ErrorCode {
    enum class Domain { none, os, sqlite };
    Domain domain = Domain::none;
    int value = 0;
};

class Error {
public:
    explicit Error(std::string message, ErrorCode code = {});

    // Any error type with a text form converts, so consensus errors and other
    // module errors can be wrapped with context.
    template <class E, std::enable_if_t<!std::is_same_v<std::decay_t<E>, Error> &&
                                            !std::is_convertible_v<E, std::string> &&
                                            std::is_same_v<decltype(std::declval<const E&>().to_string()), std::string>,
                                        int> = 0>
    Error(const E& inner) : Error(inner.to_string()) {}

    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    const std::string& to_string_outer() const { return message(); }
    // Every message, outermost first, joined by ": ".
    std::string chain() const;
    std::string to_string() const { return chain(); }
    // The multi-line report of a failed process: "Error: …" and its causes.
    std::string report() const;

    const std::vector<std::string>& messages() const { return chain_; }
    const ErrorCode& code() const { return code_; }

private:
    std::vector<std::string> chain_;
    ErrorCode code_;
};

template <class T>
using Outcome = Result<T, Error>;
using Status = Result<void, Error>;

inline Unexpected<Error> fail(std::string message, ErrorCode code = {}) {
    return Unexpected<Error>{Error(std::move(message), code)};
}

// A system call's failure: the system's text for the errno value followed by
// " (os error N)", with the value kept as an os code.
Error os_error(int errno_value);

}  // namespace ozra
