#pragma once
// The tables of ui.sqlite3 as the store writes and reads them, derived from
// the one description of their columns in tables.cpp: the schema batch, the
// migration list, the write statements with their binds, and the column
// lists of the read queries with their decoders.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "adapters/consensus_ui_store/records.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_ui_store {

// The schema batch: the status, block detail, Heartbeat and ticket tables,
// then the index, each created only when missing.
const std::string& schema_batch();

// A Heartbeat column that stores of an older layout may lack, with the type
// text it is added with.
struct MigrationColumn {
    std::string_view name;
    std::string_view definition;
};
// In the order they are added.
std::span<const MigrationColumn> migration_columns();

// The write phase's statements; the binds fill them from a row.
const std::string& heartbeat_insert();
Status bind_heartbeat(sqlite::Statement& statement, const ProjectionRow& row);
const std::string& block_detail_insert();
Status bind_block_detail(sqlite::Statement& statement, const ProjectionRow& row);
const std::string& ticket_insert();
Status bind_ticket(sqlite::Statement& statement, std::uint64_t height, const ProjectedTicket& ticket);
const std::string& status_upsert();
Status bind_status(sqlite::Statement& statement, const ProjectionStatus& status);

// The Heartbeat list's columns, in table order, and the decoder of a row of
// them (the columns only: the addresses are the caller's).
const std::string& heartbeat_list_columns();
Status decode_heartbeat_columns(const sqlite::Statement& row, UiHeartbeat& heartbeat);

// The chart series' columns, in table order, and the decoder of a row of them.
const std::string& metric_columns();
Outcome<UiMetric> decode_metric(const sqlite::Statement& row);

}  // namespace ozra::adapters::consensus_ui_store
