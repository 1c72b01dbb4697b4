/*
 * Saves and loads the mempool snapshot as one JSON document, with json_record tying its three
 * lists to their keys. Saving and loading share one size limit, so that what was saved can be read
 * back.
 */
#include "adapters/consensus_local_state/mempool_file.hpp"

#include <string>

#include "adapters/consensus_local_state/atomic_file.hpp"
#include "adapters/consensus_local_state/json_file.hpp"
#include "consensus/json_forms.hpp"

namespace ozra::adapters::consensus_local_state {

// The pointer argument is not used; its type alone selects this overload. The record is built on
// the first call and lives until the process ends.
const json::Record<MempoolSnapshot>& json_record(const MempoolSnapshot*) {
    static const json::Record<MempoolSnapshot> record(
        "MempoolSnapshot", {json::field<&MempoolSnapshot::transactions>("transactions"),
                            json::field<&MempoolSnapshot::tickets>("tickets"),
                            json::field<&MempoolSnapshot::candidates>("candidates", json::Presence::Defaulted)});
    return record;
}

Status save_mempool(const std::filesystem::path& path, const MempoolSnapshot& snapshot) {
    const std::string text = json::to_json(snapshot);
    // A file that load_mempool would refuse must never replace a readable one.
    if (text.size() > MEMPOOL_FILE_LIMIT) {
        return fail(path.string() + " exceeds " + std::to_string(MEMPOOL_FILE_LIMIT) + " bytes");
    }
    return write_atomically(path, as_bytes(text));
}

Outcome<MempoolSnapshot> load_mempool(const std::filesystem::path& path) {
    auto snapshot = OZRA_TRY(read_json_file<MempoolSnapshot>(path, MEMPOOL_FILE_LIMIT));
    // Only a missing file gives the empty snapshot; a file that cannot be read or parsed has
    // already returned its error above.
    return snapshot ? std::move(*snapshot) : MempoolSnapshot{};
}

}  // namespace ozra::adapters::consensus_local_state
