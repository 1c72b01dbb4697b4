// Statements kept for a connection's life: one preparation per text, and a
// use that ends (finished or abandoned in the middle of its rows) leaves no
// read open that would keep another connection from committing.

#include <sqlite3.h>

#include <filesystem>

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::sqlite {
namespace {

using test::TempDir;

TEST(SqliteStatementCache, PreparesEachTextOnceAndEndsEveryUse) {
    TempDir dir;
    const std::string path = (dir / "cache.sqlite3").string();
    Connection db = Connection::open(path).value();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER);"
                                 "INSERT INTO t VALUES(1, 10), (2, 20), (3, 30);"));
    StatementCache cache;
    const char* select = "SELECT v FROM t WHERE id >= ?1 ORDER BY id";
    sqlite3_stmt* first = nullptr;
    {
        auto use = cache.use(db, select);
        ASSERT_TRUE(use) << use.error().chain();
        first = (*use)->handle();
        ASSERT_TRUE((*use)->bind_i64(1, 2));
        ASSERT_TRUE((*use)->step().value());
        EXPECT_EQ((*use)->column_i64(0).value(), 20);
        // Left with a row still to read.
    }
    // Another connection commits a change: the abandoned read holds no lock.
    Connection other = Connection::open(path).value();
    ASSERT_TRUE(other.execute_batch("PRAGMA busy_timeout = 0;"));
    auto write = Transaction::begin(other).value();
    ASSERT_TRUE(other.execute("UPDATE t SET v = v + 1"));
    auto committed = write.commit();
    ASSERT_TRUE(committed) << committed.error().chain();

    // The same text is the same statement, starting again from its first row
    // with nothing of the last use bound.
    auto again = cache.use(db, select);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->handle(), first);
    ASSERT_TRUE((*again)->bind_i64(1, 1));
    ASSERT_TRUE((*again)->step().value());
    EXPECT_EQ((*again)->column_i64(0).value(), 11);

    auto bad = cache.use(db, "SELECT v FROM nowhere");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "no such table: nowhere");
}

}  // namespace
}  // namespace ozra::adapters::sqlite
