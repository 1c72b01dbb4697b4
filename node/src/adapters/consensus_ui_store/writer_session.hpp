#pragma once
// The projection's connection to ui.sqlite3, kept from one pass to the next
// by the store that start-up opened and its copies. A fresh connection reads
// the whole schema, prepares every statement again and takes a new page
// cache; a pass used to open two (the first under the node lock), so that
// was most of its time, and every block's pass churned a few hundred KiB of
// the heap for it.
//
// Between operations the connection holds no lock and no statement open: a
// reader or another writer sees the file as if it were closed.

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_ui_store {

class WriterSession {
public:
    // Runs `operation` (connection, statements) -> Status or Outcome under the
    // session's lock, on the file now at the path: a connection whose file was
    // removed or replaced there is closed first, and one whose operation failed
    // is closed after it, so that the next operation starts as one opened for
    // it alone would (a damaged file fails there again, never half-read from a
    // cache). Errors of the opening: "opening UI database {path}".
    template <class Operation>
    auto run(const std::filesystem::path& path, Operation&& operation)
        -> decltype(operation(std::declval<sqlite::Connection&>(), std::declval<Statements&>())) {
        std::lock_guard lock(mutex_);
        if (Status opened = open_at(path); !opened) return Unexpected{std::move(opened).error()};
        auto result = operation(*db_, *statements_);
        statements_->finish();
        if (!result) close();
        return result;
    }

private:
    Status open_at(const std::filesystem::path& path);
    void close();

    std::mutex mutex_;
    std::optional<sqlite::Connection> db_;
    // Prepared on *db_; emptied before it closes.
    std::optional<Statements> statements_;
    // The file *db_ has open, as found at the path when it was opened; none
    // when that could not be confirmed, which costs a reopen next time.
    std::optional<sqlite::FileIdentity> opened_file_;
};

}  // namespace ozra::adapters::consensus_ui_store
