// Reads an archived checkpoint state as the chain store does when it reads the
// blob back from SQLite. The first byte picks the form: odd, the rest is the
// payload and the target appends its SHA-256 (so that the fuzzer reaches the
// fields), even, the rest is the whole blob. Beyond "no crash" it checks that
// a state read is encoded and decoded back to the same value and the same
// bytes, and that a refusal is one of the four documented texts.
//
// Coverage: node/src/adapters/consensus_store/checkpoint_blob.cpp

#include <cstddef>
#include <cstdint>

#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "base/sha256.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ozra;
    using namespace ozra::adapters::consensus_store;
    if (size == 0) return 0;
    Bytes blob(data + 1, data + size);
    if (data[0] & 1) {
        const Hash32 digest = Sha256::digest(blob);
        blob.insert(blob.end(), digest.begin(), digest.end());
    }

    const auto state = decode_checkpoint(blob);
    if (!state) {
        const std::string text = state.error().chain();
        fuzz::expect(text == "checkpoint state is truncated" || text == "checkpoint state fails its checksum" ||
                     text == "checkpoint state has trailing bytes" || text == "checkpoint state work exceeds 512 bits");
        if (data[0] & 1) fuzz::expect(text != "checkpoint state fails its checksum");
        return 0;
    }
    // Repeated outputs and tickets keep their last entry and the work its
    // significant bytes (zero work written as one byte, also when read from
    // none), so the bytes are compared from the first encoding on.
    const Bytes encoded = encode_checkpoint(*state);
    fuzz::expect(encoded.size() <= blob.size() + 1);
    const auto again = decode_checkpoint(encoded);
    fuzz::expect(again && *again == *state && encode_checkpoint(*again) == encoded);
    return 0;
}
