#pragma once
// Internal faults: a broken invariant of the program itself, never bad input.
// The process stops with the message, as continuing would act on corrupt state.

#include <cstdio>
#include <cstdlib>

namespace ozra {

[[noreturn]] inline void internal_fault(const char* message) {
    std::fprintf(stderr, "internal fault: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ozra
