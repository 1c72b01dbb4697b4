#pragma once
// SQLite failures as ozra::Error values. The extended result code travels in
// the error's code (Domain::sqlite) through every context added later, so a
// caller can tell a damaged database from a busy or missing one.

#include <string>

#include "base/error.hpp"

struct sqlite3;

namespace ozra::adapters::sqlite {

// The error of a failed call on `db` (its message when the connection has one),
// carrying the extended result code.
Error error_from(int extended_code, sqlite3* db);
// An error of this layer's own (for example a column of an unexpected type),
// carrying the given result code.
Error error_with(int extended_code, std::string message);

// The extended result code of an SQLite error, or 0 when the error did not come from SQLite.
int extended_code(const Error& error);
// The primary result code (the low byte of the extended one), or 0.
int primary_code(const Error& error);
// True when the innermost cause was SQLITE_CORRUPT or SQLITE_NOTADB: the file is
// not a usable database, as opposed to busy, missing or refused.
bool is_damaged(const Error& error);

}  // namespace ozra::adapters::sqlite
