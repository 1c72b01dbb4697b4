#pragma once
// What the copies of one chain store share: the connection kept open from
// open() on, its prepared statements, and the lock that keeps the callers
// (the node's threads, the chain's archive calls) one at a time on it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_store {

struct StoreSession {
    std::mutex mutex;
    // None until opened, and again after a failed operation or once the path
    // names another file, so that the next one starts on a fresh connection.
    std::optional<sqlite::Connection> db;
    sqlite::StatementCache statements;
    // The file the connection has open, as found at the path when it was
    // opened; none when that could not be confirmed, which costs a reopen at
    // the next operation.
    std::optional<sqlite::FileIdentity> opened_file;
    // The last saved tip: its ancestry was followed down to the pinned
    // genesis, and a block hash fixes its ancestry, so a later save of a
    // chain that holds it need not walk below it again.
    std::optional<Hash32> rooted_tip;
    // Whether the latest load resumed the stored chain rather than replaying it.
    bool resumed = false;
    // The connection on the file the path named before it was removed or
    // replaced, for reads alone, until a save has written the whole active
    // chain to the file now there: the blocks the chain let go are only in
    // the file that was saved when they went.
    std::optional<sqlite::Connection> former;
    sqlite::StatementCache former_statements;

    void close() {
        statements.clear();
        db.reset();
        opened_file.reset();
        rooted_tip.reset();
    }

    // Closes the kept connection, keeping it as `former` when none is kept yet.
    void set_aside();

    // Whether `former` may be read (it is dropped once its file is back at
    // the path): a connection taking a read lock on the replaced file would
    // play a journal at the path, the file now there's, back into its own.
    // A save, whose own journal lies there while it writes, begins a read of
    // `former` before it and ends it after.
    bool former_readable(const std::filesystem::path& path);
    bool begin_former_read(const std::filesystem::path& path);
    void end_former_read();

    void drop_former() {
        former_statements.clear();
        former.reset();
    }

    // Makes `connection`, opened on `path` with the schema in place, the kept one.
    void keep(sqlite::Connection connection, const std::filesystem::path& path);

    // Opens the connection and runs the schema batch when none is open.
    // Errors: "opening chain database {}", "ensuring chain schema".
    Status ensure_open(const std::filesystem::path& path);

    // Whether the path still names the file the kept connection has open:
    // one stat, against the identity taken when it was opened.
    bool still_at(const std::filesystem::path& path) const {
        return opened_file && sqlite::file_identity(path.string()) == opened_file;
    }

    // Runs `operation` (connection, statements) -> Status or Outcome under the lock, always on the file now at the
    // path: a kept connection whose file was removed or replaced there is closed (or set aside) first, as it would
    // otherwise read and write a file that no one else will see again (and leave its journal beside the new one). A
    // failure on a connection kept from before closes it and runs the operation once more on a fresh one, so that a
    // failing store answers as one opened for this operation alone would (a damaged file is met at the schema batch);
    // every operation is one transaction or repeatable, so running it again changes nothing else.
    template <class Operation>
    auto run(const std::filesystem::path& path, Operation&& operation)
        -> decltype(operation(std::declval<sqlite::Connection&>(), std::declval<sqlite::StatementCache&>())) {
        std::lock_guard lock(mutex);
        if (db && !still_at(path)) set_aside();
        const bool kept = db.has_value();
        if (Status opened = ensure_open(path); !opened) return Unexpected{std::move(opened).error()};
        auto result = operation(*db, statements);
        if (result) return result;
        close();
        if (!kept) return result;
        if (Status opened = ensure_open(path); !opened) return Unexpected{std::move(opened).error()};
        result = operation(*db, statements);
        if (!result) close();
        return result;
    }
};

}  // namespace ozra::adapters::consensus_store
