#pragma once
// Internal faults: a broken invariant of the program itself, never bad input.
// The process stops with the message, as continuing would act on corrupt state.

#include <cstdlib>
#include <string>

#include "base/line_writer.hpp"

namespace ozra {

[[noreturn]] inline void internal_fault(const char* message) {
    write_line(LineStream::err, std::string("internal fault: ") + message);
    std::abort();
}

}  // namespace ozra
