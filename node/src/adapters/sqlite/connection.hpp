#pragma once
// One SQLite connection, closed when it goes out of scope. It has no SQLite
// mutex: its owner lets one thread at a time use it (the chain store keeps one
// for its life behind a lock of its own).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

struct sqlite3;

namespace ozra::adapters::sqlite {

inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

// A file told apart from every other one while it exists: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names now (one stat); none when nothing is there.
std::optional<FileIdentity> file_identity(const std::string& path);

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
    // True when the schema this connection holds (read now when it has not
    // read it yet) lists a table of each name. Once the schema is read this
    // looks at the connection's own copy of it: no statement, no lock on the
    // file. False also when the schema cannot be read, so that the caller's
    // next statement meets that failure and reports it as its own.
    bool has_tables(std::span<const char* const> names);

    // The identity of the file at `path` when it is the main database file
    // this connection has open (SQLite compares the path's inode with that of
    // its open descriptor); none when the path names another file or nothing,
    // or when SQLite cannot tell.
    std::optional<FileIdentity> main_file_identity(const std::string& path) const;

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
