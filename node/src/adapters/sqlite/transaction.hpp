#pragma once
// A transaction that is rolled back unless commit() succeeded, so any early
// return leaves the database as it was.

#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"

namespace ozra::adapters::sqlite {

class Transaction {
public:
    // "BEGIN DEFERRED": takes the file's locks as its statements need them.
    static Outcome<Transaction> begin(Connection& connection);
    // "BEGIN IMMEDIATE": takes the write lock at once, waiting for it as any
    // write does. For a transaction that reads before it writes: a deferred
    // one that has read may fail with SQLITE_BUSY at its first write, without
    // waiting, when another connection is writing.
    static Outcome<Transaction> begin_immediate(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}

    Connection* connection_;
    bool open_ = true;
};

}  // namespace ozra::adapters::sqlite
