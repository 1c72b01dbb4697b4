#pragma once
// A handler's refusal before it becomes an HTTP answer: the status and the
// message of the error body.

#include <string>

#include "base/result.hpp"

namespace ozra::app::operator_api {

struct Refusal {
    unsigned status = 400;
    std::string message;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using Answer = Result<T, Refusal>;

inline Unexpected<Refusal> refuse(unsigned status, std::string message) {
    return Unexpected<Refusal>{Refusal{status, std::move(message)}};
}

}  // namespace ozra::app::operator_api
