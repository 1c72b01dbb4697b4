/*
 * Builds an error from one message and turns its chain into text. Added contexts go in front of
 * that message and leave the code untouched, so the code still describes the innermost failure.
 * Printing reads the front message without a check, which holds because the constructor stores
 * one.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstring>

namespace ozra {

Error::Error(std::string message, ErrorCode code) : chain_{std::move(message)}, code_(code) {}

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    // Works on a copy so that the caller's error stays as it is; the move selects the overload
    // above.
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::chain() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

Error os_error(int errno_value) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
    return Error(std::string(text) + " (os error " + std::to_string(errno_value) + ")",
                 ErrorCode{ErrorCode::Domain::os, errno_value});
}

std::string Error::report() const {
    std::string out = "Error: " + chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    " + chain_[1];
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        char index[32];
        // With three messages the two causes get the indexes 0 and 1, right-aligned in five
        // columns; a lone cause was printed above without one.
        std::snprintf(index, sizeof index, "%5zu", i - 1);
        out += "\n";
        out += index;
        out += ": " + chain_[i];
    }
    return out;
}

}  // namespace ozra
