// Mines the nonces of the hand-built test blocks in
// node/tests/consensus/lottery/mined_cases.hpp and prints one table line per
// block, ready to paste over the table there.
//
//   mine_test_nonces [--threads N]
//
// Run it whenever those blocks or their encoding change; the tests never mine.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "base/line_writer.hpp"
#include "consensus/lottery/mined_cases.hpp"
#include "consensus/network.hpp"
#include "consensus/nonce_search.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;
using namespace ozra::consensus::lottery_test;

int mine_all(unsigned threads) {
    for (const MinedCase& mc : mined_cases()) {
        Chainlet c(500);
        const HeartbeatBlock block = build(mc, c);
        const std::atomic<bool> stop{false};
        const auto found = mine_nonce_with_workers(block.header, threads, stop, nullptr);
        if (!found) {
            print_error_line(std::string("mine_test_nonces: nonce space exhausted for ") + mc.name);
            return 1;
        }
        print_line(std::string("        {\"") + mc.name + "\", " + std::to_string(found->nonce) + "},");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
            continue;
        }
        print_error_line("usage: mine_test_nonces [--threads N]");
        return 2;
    }
    // The test blocks sit below the main network's Stratum activation height.
    if (!select_network(Network::Mainnet)) {
        print_error_line("mine_test_nonces: cannot select the main network");
        return 1;
    }
    try {
        return mine_all(threads);
    } catch (const std::exception& e) {
        print_error_line(std::string("mine_test_nonces: ") + e.what());
        return 1;
    }
}
