/*
 * Opens SQLite databases and prepares statements on them, turning result codes into error values.
 * The three open functions differ only in the flags they give open_with, and both prepare
 * functions and execute pass through prepare_with. A Connection owns its handle and moves it,
 * leaving null behind. The schema queries are built on the same statements, except has_tables,
 * which asks SQLite's API directly.
 */
#include "adapters/sqlite/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>

#include "adapters/sqlite/error.hpp"

namespace ozra::adapters::sqlite {

Outcome<Connection> Connection::open_with(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Even a failed open may hand back a handle, which holds the message and must be closed.
    Connection connection(db);
    if (rc != SQLITE_OK) {
        // Extended codes are not switched on yet, so rc may hold just the primary code; the
        // handle, if there is one, knows the finer one.
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        return Unexpected{error_from(code, db)};
    }
    // From here on result codes are extended, which lets prepare_with report its rc as it is.
    sqlite3_extended_result_codes(db, 1);
    const int busy = sqlite3_busy_timeout(db, static_cast<int>(BUSY_TIMEOUT.count()));
    if (busy != SQLITE_OK) return Unexpected{error_from(busy, db)};
    return connection;
}

Outcome<Connection> Connection::open(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Outcome<Connection> Connection::open_read_only(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READONLY);
}

Outcome<Connection> Connection::open_existing(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READWRITE);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the handle and then keep it.
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// sqlite3_close_v2 accepts null, as after a move, and with statements still unfinalized it puts
// off the real close until the last of them is finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::execute_batch(const char* sql) {
    // Stops at the first failing statement; earlier ones keep their effect unless the batch runs
    // in a transaction.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Unexpected{error_from(sqlite3_extended_errcode(db_), db_)};
    return {};
}

Outcome<Statement> Connection::prepare(std::string_view sql) { return prepare_with(sql, 0); }

Outcome<Statement> Connection::prepare_persistent(std::string_view sql) {
    return prepare_with(sql, SQLITE_PREPARE_PERSISTENT);
}

Outcome<Statement> Connection::prepare_with(std::string_view sql, unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
    Statement statement(db_, stmt);
    if (rc != SQLITE_OK) return Unexpected{error_from(rc, db_)};
    // SQLite reports success with a null statement when the text is empty or only a comment.
    if (!stmt) return fail("empty SQL statement", ErrorCode{ErrorCode::Domain::sqlite, SQLITE_MISUSE});
    const char* end = sql.data() + sql.size();
    // Blanks and semicolons may follow: "SELECT 1; " passes, while "SELECT 1; SELECT 2" fails at
    // the second S. A trailing comment is refused as well.
    for (const char* p = tail; p && p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';')
            return fail("multiple statements in one prepare", ErrorCode{ErrorCode::Domain::sqlite, SQLITE_MISUSE});
    }
    return statement;
}

Status Connection::execute(std::string_view sql) {
    Statement statement = OZRA_TRY(prepare(sql));
    return statement.run();
}

Outcome<bool> Connection::table_exists(std::string_view name) {
    Statement query = OZRA_TRY(prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    OZRA_TRY(query.bind_text(1, name));
    return query.step();
}

Outcome<std::vector<std::string>> Connection::table_columns(std::string_view table) {
    // The table-valued form of PRAGMA table_info takes the name as a bound parameter.
    Statement query = OZRA_TRY(prepare("SELECT name FROM pragma_table_info(?1)"));
    OZRA_TRY(query.bind_text(1, table));
    std::vector<std::string> names;
    while (OZRA_TRY(query.step())) names.push_back(OZRA_TRY(query.column_text(0)));
    return names;
}

// An empty list gives true. The names go to a C interface, so each must end in NUL.
bool Connection::has_tables(std::span<const char* const> names) {
    // With no column named, SQLite only looks the table up in the schema.
    for (const char* name : names)
        if (sqlite3_table_column_metadata(db_, "main", name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            return false;
    return true;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat file {};
    // stat follows symbolic links, so a link and its target share one identity. Any failure, not
    // just a missing file, gives none.
    if (::stat(path.c_str(), &file) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
}

std::optional<FileIdentity> Connection::main_file_identity(const std::string& path) const {
    // Looked at before SQLite's own check: when the check then finds the path
    // still on the open file, what was looked at is that file.
    const std::optional<FileIdentity> identity = file_identity(path);
    // Starts as moved, so the path is trusted only after SQLite has written a zero here.
    int moved = 1;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) return std::nullopt;
    return identity;
}

// Rows changed by triggers or foreign key actions are not counted.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace ozra::adapters::sqlite
