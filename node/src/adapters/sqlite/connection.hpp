#pragma once
// One SQLite connection, closed when it goes out of scope. It has no SQLite
// mutex: its owner lets one thread at a time use it (the chain store keeps one
// for its life behind a lock of its own).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

struct sqlite3;

namespace ozra::adapters::sqlite {

inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

class Connection {
public:
    // Read-write, creating a missing file, URI names allowed, no connection
    // mutex; extended result codes on; busy timeout 5,000 ms.
    static Outcome<Connection> open(const std::string& path);
    // Read-only (the file must exist; nothing is created); extended result
    // codes on; busy timeout 5,000 ms.
    static Outcome<Connection> open_read_only(const std::string& path);
    // Read-write on an existing file only (nothing is created), same settings.
    static Outcome<Connection> open_existing(const std::string& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements without parameters (a schema, fixed in the code).
    Status execute_batch(const char* sql);
    // Prepares one statement; text after the first statement is refused.
    Outcome<Statement> prepare(std::string_view sql);
    // The same, for a statement the caller keeps and runs many times.
    Outcome<Statement> prepare_persistent(std::string_view sql);
    // Prepares and runs one statement without parameters.
    Status execute(std::string_view sql);

    // True when sqlite_master lists a table of this name.
    Outcome<bool> table_exists(std::string_view name);
    // The column names of a table in declaration order (none for a missing table).
    Outcome<std::vector<std::string>> table_columns(std::string_view table);

    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    static Outcome<Connection> open_with(const std::string& path, int flags);
    Outcome<Statement> prepare_with(std::string_view sql, unsigned flags);

    sqlite3* db_ = nullptr;
};

}  // namespace ozra::adapters::sqlite
