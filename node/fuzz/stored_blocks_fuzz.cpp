// Reads the chain store's block rows back as the replay at start-up does
// (read_blocks over a database holding the rows). The input is a list of
// rows: a flag byte (height = flag / 4; bit 0: the row names the hash of the
// block its text decodes to, else one that no block has; bit 1: the text is
// stored as TEXT rather than BLOB), a two-byte little-endian length and the
// block's JSON.
// Beyond "no crash" it checks the answer against the rows: the first bad
// row in height order is refused with its documented text, otherwise every
// block comes back equal to its row and writes back to the same JSON.
//
// Speed: one database in memory for the whole run, its rows replaced in one
// transaction per input, and SQLite's memory recycled (sqlite_memory.hpp):
// a connection and the chain's schema per input, in fresh memory under
// AddressSanitizer, were most of an input's time.
//
// Coverage: node/src/adapters/consensus_store/block_rows.cpp

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/schema.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"
#include "sqlite_memory.hpp"

namespace {

using namespace ozra;
using consensus::HeartbeatBlock;

struct Row {
    Hash32 hash{};
    std::string text;
    bool as_text = false;
};

// What the replay must answer for these rows: the refusal, or none.
std::optional<std::string> expected_refusal(const std::map<std::uint64_t, Row>& rows) {
    for (const auto& [height, row] : rows) {
        const std::string where = std::to_string(height);
        if (row.as_text) return "reading block row";
        const auto block = json::parse<HeartbeatBlock>(row.text);
        if (!block) return "decoding block " + where;
        if (block->header.height != height || block->header.hash() != row.hash)
            return "stored block " + where + " has inconsistent identity";
    }
    return std::nullopt;
}

// The chain's tables in memory, with the statements that empty and fill them.
struct Store {
    adapters::sqlite::Connection db;
    adapters::sqlite::Statement insert;
};

Store& store() {
    static Store kept = [] {
        auto db = adapters::sqlite::Connection::open(":memory:");
        fuzz::expect(db && db->execute_batch(adapters::consensus_store::CHAIN_SCHEMA).has_value());
        auto insert = db->prepare_persistent(
            "INSERT INTO consensus_chain_blocks(height, block_hash, block_json) VALUES(?1, ?2, ?3)");
        fuzz::expect(insert.has_value());
        return Store{std::move(*db), std::move(*insert)};
    }();
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::expect(fuzz::RecycledSqliteMemory::install());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::map<std::uint64_t, Row> rows;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (input.size() >= 3) {
        const auto flag = static_cast<std::uint8_t>(input[0]);
        const std::size_t length = static_cast<std::uint8_t>(input[1]) | (static_cast<std::uint8_t>(input[2]) << 8);
        input.remove_prefix(3);
        Row row;
        row.text = std::string(input.substr(0, length));
        input.remove_prefix(std::min(length, input.size()));
        row.as_text = flag & 2;
        if (flag & 1) {
            if (auto block = json::parse<HeartbeatBlock>(row.text)) row.hash = block->header.hash();
        }
        rows[flag / 4] = std::move(row);
    }
    // Block hashes are unique in the table: a row without its block's hash, or
    // repeating another row's, gets one of its own that no block has.
    std::set<Hash32> taken;
    for (auto& [height, row] : rows) {
        if (row.hash == Hash32{} || !taken.insert(row.hash).second) {
            row.hash.fill(0xee);
            row.hash[0] = static_cast<std::uint8_t>(height);
            taken.insert(row.hash);
        }
    }

    auto& [db, insert] = store();
    fuzz::expect(db.execute_batch("BEGIN; DELETE FROM consensus_chain_blocks").has_value());
    for (const auto& [height, row] : rows) {
        fuzz::expect(insert.bind_u64(1, height) && insert.bind_blob(2, row.hash));
        fuzz::expect(row.as_text ? insert.bind_text(3, row.text).has_value()
                                 : insert.bind_blob(3, as_bytes(row.text)).has_value());
        fuzz::expect(insert.run() && insert.reset());
    }
    insert.clear_bindings();
    fuzz::expect(db.execute("COMMIT").has_value());

    const auto blocks = adapters::consensus_store::read_blocks(db);
    const auto refusal = expected_refusal(rows);
    fuzz::expect(blocks.has_value() == !refusal);
    if (refusal) {
        fuzz::expect(blocks.error().message() == *refusal);
        return 0;
    }
    fuzz::expect(blocks->size() == rows.size());
    auto row = rows.begin();
    for (const HeartbeatBlock& block : *blocks) {
        const std::string written = json::to_json(block);
        const auto again = json::parse<HeartbeatBlock>(written);
        fuzz::expect(again && *again == block && again->header.hash() == row->second.hash);
        ++row;
    }
    return 0;
}
