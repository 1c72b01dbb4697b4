/*
 * Turns SQLite result codes into error values that carry the extended code, and reads that code
 * back to classify a failure.
 */
#include "adapters/sqlite/error.hpp"

#include <sqlite3.h>

namespace ozra::adapters::sqlite {

Error error_from(int extended_code, sqlite3* db) {
    // The connection's message is only about this failure when its own code agrees.
    const char* text = (db && sqlite3_extended_errcode(db) == extended_code) ? sqlite3_errmsg(db)
                                                                              : sqlite3_errstr(extended_code);
    return Error(text ? text : "unknown SQLite error", ErrorCode{ErrorCode::Domain::sqlite, extended_code});
}

Error error_with(int extended_code, std::string message) {
    return Error(std::move(message), ErrorCode{ErrorCode::Domain::sqlite, extended_code});
}

int extended_code(const Error& error) {
    return error.code().domain == ErrorCode::Domain::sqlite ? error.code().value : 0;
}

// For example SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
int primary_code(const Error& error) { return extended_code(error) & 0xff; }

// An error of another domain has primary code 0, which matches neither constant, so it does not
// count as damage.
bool is_damaged(const Error& error) {
    const int primary = primary_code(error);
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace ozra::adapters::sqlite
