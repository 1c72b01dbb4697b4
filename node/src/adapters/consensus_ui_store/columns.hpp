#pragma once
// Column readers shared by the store's queries and its projection.

#include <cstdint>
#include <optional>
#include <string>

#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_ui_store {

inline Outcome<std::optional<std::uint64_t>> column_optional_u64(const sqlite::Statement& row, int index) {
    if (row.column_type(index) == sqlite::ColumnType::null) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{OZRA_TRY(row.column_u64(index))};
}

inline Outcome<bool> column_bool(const sqlite::Statement& row, int index) {
    return OZRA_TRY(row.column_i64(index)) != 0;
}

// Optional values are stored as NULL when absent.
inline Status bind_optional_u64(sqlite::Statement& statement, int index, std::optional<std::uint64_t> value) {
    if (value) return statement.bind_u64(index, *value);
    return statement.bind_null(index);
}

inline Status bind_optional_text(sqlite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) return statement.bind_text(index, *value);
    return statement.bind_null(index);
}

}  // namespace ozra::adapters::consensus_ui_store
