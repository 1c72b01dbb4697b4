#pragma once
// A consensus check's result as the text a test compares: "ok" for a
// success, otherwise the error's fixed message or arithmetic display form.

#include <string>

#include "consensus/error.hpp"

namespace ozra::consensus {

template <class T>
std::string outcome(const CResult<T>& result) {
    return result ? "ok" : result.error().to_string();
}
inline std::string outcome(const CStatus& result) { return result ? "ok" : result.error().to_string(); }

inline std::string message_of(const ConsensusError& error) { return error.to_string(); }

}  // namespace ozra::consensus
