#pragma once
// The tables of `chain.sqlite3`, created when missing as the store opens its connection or opens it again.

#include <array>

namespace ozra::adapters::consensus_store {

inline constexpr const char* CHAIN_SCHEMA =
    "CREATE TABLE IF NOT EXISTS consensus_chain_blocks ("
    "height INTEGER PRIMARY KEY, "
    "block_hash BLOB NOT NULL UNIQUE CHECK(length(block_hash) = 32), "
    "block_json BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS consensus_chain_metadata ("
    "id INTEGER PRIMARY KEY CHECK(id = 1), "
    "network_id TEXT NOT NULL, "
    "genesis_hash BLOB NOT NULL CHECK(length(genesis_hash) = 32), "
    "height INTEGER NOT NULL, "
    "tip_hash BLOB NOT NULL CHECK(length(tip_hash) = 32));"
    "CREATE TABLE IF NOT EXISTS consensus_chain_checkpoints ("
    "block_hash BLOB PRIMARY KEY CHECK(length(block_hash) = 32), "
    "height INTEGER NOT NULL, "
    "state BLOB NOT NULL);"
    // What a restart needs to start from the stored chain without replaying
    // it: the digest chained over the block rows up to each height as they
    // were written, one seal over the last of them and the metadata row, and
    // the digest of each archived state as it was written.
    "CREATE TABLE IF NOT EXISTS consensus_chain_row_digests ("
    "height INTEGER PRIMARY KEY, "
    "digest BLOB NOT NULL CHECK(length(digest) = 32));"
    "CREATE TABLE IF NOT EXISTS consensus_chain_seal ("
    "id INTEGER PRIMARY KEY CHECK(id = 1), "
    "digest BLOB NOT NULL CHECK(length(digest) = 32));"
    "CREATE TABLE IF NOT EXISTS consensus_chain_checkpoint_digests ("
    "block_hash BLOB PRIMARY KEY CHECK(length(block_hash) = 32), "
    "height INTEGER NOT NULL, "
    "digest BLOB NOT NULL CHECK(length(digest) = 32));"
    // The runs of first uses of addresses (address_runs.hpp): a head per run
    // and its entries in pieces, piece p of run r at id r * 2^32 + p.
    "CREATE TABLE IF NOT EXISTS consensus_chain_address_runs ("
    "run INTEGER PRIMARY KEY, "
    "from_height INTEGER NOT NULL, "
    "to_height INTEGER NOT NULL, "
    "to_hash BLOB NOT NULL CHECK(length(to_hash) = 32), "
    "entries INTEGER NOT NULL, "
    "digest BLOB NOT NULL CHECK(length(digest) = 32));"
    "CREATE TABLE IF NOT EXISTS consensus_chain_address_run_pieces ("
    "id INTEGER PRIMARY KEY, "
    "bytes BLOB NOT NULL);";

// Every name CHAIN_SCHEMA creates. An opening that finds them all in the
// schema it has read runs none of the batch: each of its statements, even one
// with nothing to create, is a read of the file under its lock.
inline constexpr std::array<const char*, 8> CHAIN_TABLES = {
    "consensus_chain_blocks",      "consensus_chain_metadata",          "consensus_chain_checkpoints",
    "consensus_chain_row_digests", "consensus_chain_seal",              "consensus_chain_checkpoint_digests",
    "consensus_chain_address_runs", "consensus_chain_address_run_pieces"};

}  // namespace ozra::adapters::consensus_store
