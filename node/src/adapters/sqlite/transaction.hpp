#pragma once
// A transaction begun with "BEGIN DEFERRED" that is rolled back unless
// commit() succeeded, so any early return leaves the database as it was.

#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"

namespace ozra::adapters::sqlite {

class Transaction {
public:
    static Outcome<Transaction> begin(Connection& connection);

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
