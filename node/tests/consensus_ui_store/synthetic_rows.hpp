#pragma once
// Synthetic ui.sqlite3 contents for the query tests and benchmarks: rows are
// written through the store's own write phase, so they match what a projection stores.

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace ozra::adapters::consensus_ui_store::test {

// A distinct 32-byte value per (kind, n), as lowercase hex.
inline std::string value_hex(std::uint8_t kind, std::uint64_t n) {
    Hash32 bytes{};
    bytes[0] = kind;
    for (int i = 0; i < 8; ++i) bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return hex(bytes);
}

inline std::string block_hash_hex(std::uint64_t height) { return value_hex(0xb1, height); }
inline std::string key_hex(std::uint64_t n) { return value_hex(0x4b, n); }

// A current row of height h mined by key 0, one minute after its parent.
inline ProjectionRow synthetic_row(std::uint64_t height) {
    ProjectionRow row;
    row.height = height;
    row.block_hash = block_hash_hex(height);
    if (height > 0) row.parent_hash = block_hash_hex(height - 1);
    row.timestamp = 1'700'000'000 + 60 * height;
    row.miner_public_key = key_hex(0);
    row.target = value_hex(0x00, 0x3fffffff);
    row.heartbeat_bytes = 200;
    row.chain_bytes = 200 * (height + 1);
    if (height > 0) row.interval_seconds = 60;
    row.minted = 100'000'000 + height;
    row.utxos = 1 + height;
    row.detail_json = "{\"height\":" + std::to_string(height) + "}";
    return row;
}

inline std::vector<ProjectionRow> synthetic_rows(std::uint64_t count) {
    std::vector<ProjectionRow> rows;
    rows.reserve(count);
    for (std::uint64_t h = 0; h < count; ++h) rows.push_back(synthetic_row(h));
    return rows;
}

inline ProjectionStatus status_of(const std::vector<ProjectionRow>& rows) {
    ProjectionStatus status;
    if (rows.empty()) return status;
    status.tip_hash = rows.back().block_hash;
    status.height = rows.back().height;
    return status;
}

// Creates the schema and replaces the store's contents with `rows`.
inline Status fill_store(const ConsensusUiStore& store, std::vector<ProjectionRow> rows) {
    {
        auto connection = OZRA_TRY(store.connect());
        OZRA_TRY(create_schema(connection));
    }
    ProjectionBatch batch;
    batch.status = status_of(rows);
    batch.rows = std::move(rows);
    return store.apply_projection(batch);
}

}  // namespace ozra::adapters::consensus_ui_store::test
