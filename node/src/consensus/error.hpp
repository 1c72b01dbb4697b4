#pragma once
// The one error of every consensus check: a fixed message, or arithmetic overflow.

#include <string>

#include "base/result.hpp"

namespace ozra::consensus {

class ConsensusError {
public:
    enum class Kind { Invalid, Arithmetic };

    static ConsensusError invalid(const char* message) { return ConsensusError(Kind::Invalid, message); }
    static ConsensusError arithmetic() { return ConsensusError(Kind::Arithmetic, nullptr); }

    Kind kind() const { return kind_; }
    bool is_arithmetic() const { return kind_ == Kind::Arithmetic; }
    // The fixed message of an Invalid error; empty for Arithmetic.
    std::string_view message() const { return message_ ? message_ : ""; }

    // Display form.
    std::string to_string() const;
    // Debug form: Invalid("…") or Arithmetic.
    std::string debug_string() const;

    friend bool operator==(const ConsensusError& a, const ConsensusError& b) {
        return a.kind_ == b.kind_ && a.message() == b.message();
    }

private:
    ConsensusError(Kind kind, const char* message) : kind_(kind), message_(message) {}
    Kind kind_;
    const char* message_;
};

template <class T>
using CResult = Result<T, ConsensusError>;
using CStatus = Result<void, ConsensusError>;

inline Unexpected<ConsensusError> invalid(const char* message) {
    return Unexpected<ConsensusError>{ConsensusError::invalid(message)};
}

inline Unexpected<ConsensusError> arithmetic_error() { return Unexpected<ConsensusError>{ConsensusError::arithmetic()}; }

}  // namespace ozra::consensus
