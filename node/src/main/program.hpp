#pragma once
// The node program from its arguments to its exit status: the usage text,
// the runtime, start-up, serving, and the final error report.

#include <span>
#include <string>

#include "main/options.hpp"

namespace ozra::main {

// 0 after --help or a clean shutdown; 1 after an error, whose report
// ("Error: …" and its causes) went to standard error.
int run_program(std::span<const std::string> args, const EnvLookup& env);

}  // namespace ozra::main
