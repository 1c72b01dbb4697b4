/*
 * Reads and writes the pool mode as a JSON name; the name listed in json_read and the one
 * json_write emits must stay the same.
 */
#include "adapters/consensus_local_state/pool_mode.hpp"

namespace ozra::adapters::consensus_local_state {

bool json_read(json::Reader& reader, PoolMode& mode) {
    static constexpr json::VariantCore variants[] = {{"solo", nullptr, {}}};
    std::size_t chosen = 0;
    if (!json::read_tagged(reader, &mode, variants, 1, chosen)) return false;
    // With one variant in the list a successful read leaves no choice, so `chosen` is not
    // consulted.
    mode = PoolMode::solo;
    return true;
}

void json_write(json::Writer& writer, const PoolMode&) { writer.string("solo"); }

}  // namespace ozra::adapters::consensus_local_state
