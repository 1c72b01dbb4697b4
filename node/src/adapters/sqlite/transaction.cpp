#include "adapters/sqlite/transaction.hpp"

#include <sqlite3.h>

#include <utility>

namespace ozra::adapters::sqlite {

Outcome<Transaction> Transaction::begin(Connection& connection) {
    OZRA_TRY(connection.execute("BEGIN DEFERRED"));
    return Transaction(connection);
}

Outcome<Transaction> Transaction::begin_immediate(Connection& connection) {
    OZRA_TRY(connection.execute("BEGIN IMMEDIATE"));
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    // A failed statement may already have ended the transaction; rolling back
    // only what is still open avoids a second error.
    if (open_ && !sqlite3_get_autocommit(connection_->handle()))
        sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
    OZRA_TRY(connection_->execute("COMMIT"));
    open_ = false;
    return {};
}

}  // namespace ozra::adapters::sqlite
