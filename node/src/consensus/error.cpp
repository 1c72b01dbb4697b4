/*
 * Turns a consensus error into text, testing the kind first because an Arithmetic error carries no
 * message of its own to print.
 */
#include "consensus/error.hpp"

namespace ozra::consensus {

std::string ConsensusError::to_string() const {
    if (kind_ == Kind::Arithmetic) return "consensus arithmetic overflow or underflow";
    return std::string(message());
}

std::string ConsensusError::debug_string() const {
    if (kind_ == Kind::Arithmetic) return "Arithmetic";
    return "Invalid(\"" + std::string(message()) + "\")";
}

}  // namespace ozra::consensus
