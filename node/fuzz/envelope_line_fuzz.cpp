// Feeds arbitrary bytes to decode_line. Beyond "no crash, no leak, no
// undefined behaviour" it checks that an envelope that decodes (and so passed
// its shape check) encodes to a line that decodes equal, and that encoding
// that envelope again gives the same line.
//
// Coverage: node/src/adapters/consensus_p2p/line.cpp node/src/adapters/consensus_p2p/records.cpp node/src/adapters/consensus_p2p/shape.cpp

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/consensus_p2p/line.hpp"
#include "consensus/network.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ozra::adapters::consensus_p2p;
    // The corpus speaks the test network.
    static const bool selected = ozra::consensus::select_network(ozra::consensus::Network::Testnet).has_value();
    (void)selected;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_line(line);
    if (!decoded) return 0;
    auto encoded = encode_line(*decoded);
    if (!encoded) __builtin_trap();
    auto again = decode_line(*encoded);
    if (!again || !(*again == *decoded)) __builtin_trap();
    auto encoded_again = encode_line(*again);
    if (!encoded_again || *encoded_again != *encoded) __builtin_trap();
    return 0;
}
