#pragma once
// A prepared statement with positional parameters (?1, ?2, …), finalised when
// it goes out of scope. Values from outside always enter through bind_*; SQL
// text is never assembled from data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ozra::adapters::sqlite {

enum class ColumnType { integer, real, text, blob, null };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Status bind_i64(int index, std::int64_t value);
    // SQLite integers are signed 64-bit: a value above 2^63 - 1 is refused.
    Status bind_u64(int index, std::uint64_t value);
    // Like bind_u64, but a value above 2^63 - 1 is stored as 2^63 - 1.
    Status bind_u64_capped(int index, std::uint64_t value);
    Status bind_blob(int index, ByteView value);
    Status bind_text(int index, std::string_view value);
    Status bind_null(int index);

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Outcome<bool> step();
    // Steps until the statement is done, ignoring any rows.
    Status run();
    // Makes the statement ready to run again; bound values stay.
    Status reset();
    // Sets every parameter back to null, for a statement kept between uses.
    void clear_bindings() noexcept;

    int column_count() const;
    ColumnType column_type(int index) const;
    std::string column_name(int index) const;

    // Typed readers of the current row (columns numbered from 0). Each refuses a
    // column of another storage type; column_u64 also refuses a negative integer.
    Outcome<std::int64_t> column_i64(int index) const;
    Outcome<std::uint64_t> column_u64(int index) const;
    // The view stays valid until the next step, reset or destruction.
    Outcome<ByteView> column_blob(int index) const;
    Outcome<Bytes> column_blob_copy(int index) const;
    Outcome<std::string> column_text(int index) const;
    // An integer or null column.
    Outcome<std::optional<std::int64_t>> column_optional_i64(int index) const;
    Outcome<std::optional<std::string>> column_optional_text(int index) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    Status check_bind(int rc) const;
    Status expect_type(int index, ColumnType wanted) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

std::string_view type_name(ColumnType type);

}  // namespace ozra::adapters::sqlite
