#include "adapters/sqlite/statement_cache.hpp"

#include <sqlite3.h>

namespace ozra::adapters::sqlite {

StatementCache::Use::~Use() {
    // The step's own error was already returned; reset only ends the statement.
    if (statement_) {
        sqlite3_reset(statement_->handle());
        sqlite3_clear_bindings(statement_->handle());
    }
}

Outcome<StatementCache::Use> StatementCache::use(Connection& db, std::string_view sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        Statement prepared = OZRA_TRY(db.prepare_persistent(sql));
        found = statements_.emplace(std::string(sql), std::move(prepared)).first;
    }
    return Use(found->second);
}

}  // namespace ozra::adapters::sqlite
