// ozra-sidecar: the OZRA full node.

#include <csignal>
#include <string>
#include <vector>

#include "main/options.hpp"
#include "main/program.hpp"

int main(int argc, char** argv) {
    // A write to a socket or pipe whose reader has gone fails with an error
    // value instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return ozra::main::run_program(args, ozra::main::process_environment());
}
