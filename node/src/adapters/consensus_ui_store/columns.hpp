#pragma once
// How the store's columns are described: each column once, by its name, its
// definition in the schema and where its value lives in a row value. The
// schema text, the statements' column lists, the binds and the decoders are
// all derived from such descriptions (see tables.hpp), so a column cannot be
// added to one of them and forgotten in another.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// How a value of the program is stored: u64 as INTEGER (above 2^63 - 1 the
// bind fails), bool as INTEGER 0 or 1, text as TEXT, an absent option as NULL.
template <class T>
struct SqlValue;

template <>
struct SqlValue<std::uint64_t> {
    static Status bind(sqlite::Statement& s, int index, std::uint64_t value) { return s.bind_u64(index, value); }
    static Outcome<std::uint64_t> read(const sqlite::Statement& s, int index) { return s.column_u64(index); }
};

template <>
struct SqlValue<bool> {
    static Status bind(sqlite::Statement& s, int index, bool value) { return s.bind_i64(index, value ? 1 : 0); }
    static Outcome<bool> read(const sqlite::Statement& s, int index) { return column_bool(s, index); }
};

template <>
struct SqlValue<std::string> {
    static Status bind(sqlite::Statement& s, int index, const std::string& value) { return s.bind_text(index, value); }
    static Outcome<std::string> read(const sqlite::Statement& s, int index) { return s.column_text(index); }
};

template <>
struct SqlValue<std::optional<std::string>> {
    static Status bind(sqlite::Statement& s, int index, const std::optional<std::string>& value) {
        return bind_optional_text(s, index, value);
    }
    static Outcome<std::optional<std::string>> read(const sqlite::Statement& s, int index) {
        return s.column_optional_text(index);
    }
};

template <>
struct SqlValue<std::optional<std::uint64_t>> {
    static Status bind(sqlite::Statement& s, int index, std::optional<std::uint64_t> value) {
        return bind_optional_u64(s, index, value);
    }
    static Outcome<std::optional<std::uint64_t>> read(const sqlite::Statement& s, int index) {
        return column_optional_u64(s, index);
    }
};

template <class Row>
using Binder = Status (*)(sqlite::Statement&, int, const Row&);
template <class Row>
using Decoder = Status (*)(const sqlite::Statement&, int, Row&);

// Binds the value that `Get` (a member pointer or a function of the row) yields.
template <class Row, auto Get>
Status bind_value(sqlite::Statement& statement, int index, const Row& row) {
    using Value = std::remove_cvref_t<std::invoke_result_t<decltype(Get), const Row&>>;
    return SqlValue<Value>::bind(statement, index, std::invoke(Get, row));
}

template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
    using owner = C;
    using value = V;
};

// Reads a column into the member.
template <auto Member>
Status decode_value(const sqlite::Statement& statement, int index, typename member_of<decltype(Member)>::owner& row) {
    using Value = typename member_of<decltype(Member)>::value;
    row.*Member = OZRA_TRY(SqlValue<Value>::read(statement, index));
    return {};
}

// One column of a table written from rows of type Row (descriptions may
// extend it with decoders of read models). `fixed` is the SQL
// value of a column that always holds the same value (it has no bind).
template <class Row>
struct Column {
    std::string_view name;
    std::string_view definition;
    Binder<Row> bind = nullptr;
    std::string_view fixed = {};
};

template <class Row, auto Get>
constexpr Column<Row> column(std::string_view name, std::string_view definition) {
    return Column<Row>{name, definition, &bind_value<Row, Get>};
}

template <class Row>
constexpr Column<Row> fixed_column(std::string_view name, std::string_view definition, std::string_view value) {
    return Column<Row>{name, definition, nullptr, value};
}

// "CREATE TABLE IF NOT EXISTS {table} (" with one indented line per column
// and per table constraint, then ");" and a line break.
template <class C>
std::string create_table_text(std::string_view table, std::span<const C> columns,
                              std::span<const std::string_view> constraints = {}) {
    std::string out = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
    const char* separator = "\n    ";
    for (const auto& c : columns) {
        out += separator;
        out += c.name;
        out += ' ';
        out += c.definition;
        separator = ",\n    ";
    }
    for (const auto& constraint : constraints) {
        out += separator;
        out += constraint;
    }
    return out + "\n);\n";
}

// The column names joined by ", ".
template <class C>
std::string column_list(std::span<const C> columns) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        out += c.name;
    }
    return out;
}

// "{verb} {table}({columns}) VALUES(?1, ...)": a fixed column gets its value,
// every other column the next parameter.
template <class C>
std::string insert_text(std::string_view verb, std::string_view table, std::span<const C> columns) {
    std::string out = std::string(verb) + " " + std::string(table) + "(" + column_list(columns) + ") VALUES(";
    int parameter = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ", ";
        if (columns[i].bind) {
            out += "?" + std::to_string(++parameter);
        } else {
            out += columns[i].fixed;
        }
    }
    return out + ")";
}

// Binds every column that has a bind, to parameters numbered from 1 in column order.
template <class C, class Row>
Status bind_row(sqlite::Statement& statement, std::span<const C> columns, const Row& row) {
    int parameter = 0;
    for (const auto& c : columns) {
        if (c.bind) OZRA_TRY(c.bind(statement, ++parameter, row));
    }
    return {};
}

}  // namespace ozra::adapters::consensus_ui_store
