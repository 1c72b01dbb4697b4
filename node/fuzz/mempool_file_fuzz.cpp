// Reads `mempool.json` as the node does at start-up: the input is the file.
// Beyond "no crash" it checks that a snapshot read is saved and read back to
// the same value and the same bytes, and that a refusal names the file.
//
// Coverage: node/src/adapters/consensus_local_state/mempool_file.cpp

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ozra;
    using namespace ozra::adapters::consensus_local_state;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& dir = fuzz::fresh_scratch();
    const auto path = dir / "mempool.json";
    fuzz::write_file(path, text);

    const auto read = load_mempool(path);
    if (!read) {
        fuzz::expect(read.error().chain().starts_with("decoding " + path.string() + ": "));
        return 0;
    }
    const auto saved = dir / "saved.json";
    fuzz::expect(save_mempool(saved, *read).has_value());
    const std::string written = fuzz::read_file(saved);
    const auto again = load_mempool(saved);
    fuzz::expect(again && *again == *read);
    fuzz::expect(save_mempool(saved, *again).has_value() && fuzz::read_file(saved) == written);
    return 0;
}
