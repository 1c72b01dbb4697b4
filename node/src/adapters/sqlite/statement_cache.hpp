#pragma once
// Prepared statements kept beside a long-lived connection: each SQL text is
// prepared once, on first use, and run again and again. A use hands out the
// statement and resets it when it ends, so a finished or abandoned read never
// keeps the database locked.

#include <map>
#include <utility>
#include <string>
#include <string_view>

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

namespace ozra::adapters::sqlite {

class StatementCache {
public:
    class Use {
    public:
        explicit Use(Statement& statement) : statement_(&statement) {}
        Use(Use&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
        Use& operator=(Use&&) = delete;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();

        Statement& operator*() const { return *statement_; }
        Statement* operator->() const { return statement_; }

    private:
        Statement* statement_;
    };

    // The statement of `sql` on `db`, prepared on first use. Every use must
    // name the same connection; clear() before the connection goes.
    Outcome<Use> use(Connection& db, std::string_view sql);
    void clear() { statements_.clear(); }

private:
    std::map<std::string, Statement, std::less<>> statements_;
};

}  // namespace ozra::adapters::sqlite
