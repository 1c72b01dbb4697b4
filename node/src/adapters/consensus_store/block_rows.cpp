// The block rows as the replay at start-up reads them: each checked against
// its row's height and hash before the chain validates it.

#include "adapters/consensus_store/chain_store.hpp"

#include <string>
#include <vector>

#include "adapters/consensus_store/restart.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_store {

using consensus::HeartbeatBlock;
using sqlite::Connection;
using sqlite::Statement;

// Returns the blocks in ascending height, and one bad row fails the whole read. An empty table
// gives an empty list. Gaps between heights are not looked for here: replay compares the number of
// rows with the stored height.
Outcome<std::vector<HeartbeatBlock>> read_blocks(Connection& connection) {
    Statement query = OZRA_TRY_CONTEXT(
        connection.prepare("SELECT height, block_hash, block_json FROM consensus_chain_blocks ORDER BY height ASC"),
        "preparing block replay");
    std::vector<HeartbeatBlock> blocks;
    while (OZRA_TRY_CONTEXT(query.step(), "reading block row")) {
        const std::uint64_t height = OZRA_TRY_CONTEXT(query.column_u64(0), "reading block row");
        const ByteView hash = OZRA_TRY_CONTEXT(query.column_blob(1), "reading block row");
        const ByteView text = OZRA_TRY_CONTEXT(query.column_blob(2), "reading block row");
        // The size is checked before parsing, so an oversized row costs no decoding.
        if (text.size() > MAX_STORED_BLOCK_JSON)
            return fail("stored block " + std::to_string(height) + " exceeds decoding limit");
        auto block = json::parse<HeartbeatBlock>(as_text(text));
        if (!block) return Unexpected{Error(block.error()).context("decoding block " + std::to_string(height))};
        // The hash is computed again from the decoded header, so the height column, the hash
        // column and the JSON must agree. A row holding another height's block is refused here,
        // before replay submits it.
        if (block->header.height != height || !equals_hash(hash, block->header.hash()))
            return fail("stored block " + std::to_string(height) + " has inconsistent identity");
        blocks.push_back(std::move(block).value());
    }
    return blocks;
}

}  // namespace ozra::adapters::consensus_store
