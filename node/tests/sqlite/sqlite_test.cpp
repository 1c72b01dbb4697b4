/*
 * Exercises the SQLite wrapper against real database files, each test in its own temporary
 * directory. Wrapper calls return a result that is checked for success and then read through
 * value() or error(), so the tests pin down refusals and their exact codes or messages as well as
 * the normal paths. Block scopes matter throughout: leaving one ends a transaction or closes a
 * connection before the next step looks at the file. The last test adds a second thread and a
 * replacement SQLite file system layer to time the release of a lock.
 */
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/error.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::sqlite {
namespace {

using test::TempDir;

Connection open_ok(const std::filesystem::path& path) {
    auto connection = Connection::open(path.string());
    EXPECT_TRUE(connection) << connection.error().chain();
    return std::move(connection).value();
}

// Reads the first column of the first row, so the query must yield an integer row; count(*) does
// so even for an empty table.
std::int64_t count_rows(Connection& db, const char* sql) {
    auto query = db.prepare(sql);
    EXPECT_TRUE(query);
    EXPECT_TRUE(query->step().value());
    return query->column_i64(0).value();
}

TEST(SqliteConnection, CreatesTheFileAndInspectsTheSchema) {
    TempDir dir;
    Connection db = open_ok(dir / "a.sqlite3");
    ASSERT_TRUE(db.execute_batch("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
                                 "CREATE TABLE IF NOT EXISTS u(x INTEGER);"));
    EXPECT_TRUE(std::filesystem::exists(dir / "a.sqlite3"));
    EXPECT_TRUE(db.table_exists("t").value());
    EXPECT_TRUE(db.table_exists("u").value());
    EXPECT_FALSE(db.table_exists("v").value());
    // The trailing space makes this another name: a lookup that trimmed its argument would wrongly
    // find a table here.
    EXPECT_FALSE(db.table_exists("T ").value());
    // The names are in the reverse of their creation order, and the list below has its gap in the
    // middle, so checking only the first or last name would not be enough.
    const char* const both[] = {"u", "t"};
    const char* const with_missing[] = {"t", "v", "u"};
    EXPECT_TRUE(db.has_tables(both));
    EXPECT_FALSE(db.has_tables(with_missing));
    // Another connection's table is seen by a connection that reads the schema after it was made.
    { open_ok(dir / "a.sqlite3").execute_batch("CREATE TABLE v(y)").value(); }
    EXPECT_TRUE(open_ok(dir / "a.sqlite3").has_tables(with_missing));
    EXPECT_EQ(db.table_columns("t").value(), (std::vector<std::string>{"id", "name", "data"}));
    // An unknown table gives an empty list and not an error, so success alone does not show that
    // the table exists.
    EXPECT_TRUE(db.table_columns("missing").value().empty());
}

TEST(SqliteConnection, ReadOnlyOpenCreatesNothing) {
    TempDir dir;
    auto missing = Connection::open_read_only((dir / "none.sqlite3").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(primary_code(missing.error()), SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite3"));

    { open_ok(dir / "ro.sqlite3").execute_batch("CREATE TABLE t(x)").value(); }
    auto ro = Connection::open_read_only((dir / "ro.sqlite3").string());
    ASSERT_TRUE(ro);
    // Opening succeeds here; the refusal comes only with the first write.
    auto write = ro->execute("INSERT INTO t VALUES(1)");
    ASSERT_FALSE(write);
    EXPECT_EQ(primary_code(write.error()), SQLITE_READONLY);
}

TEST(SqliteStatement, BindsAndReadsEveryTypeWithUnsignedBounds) {
    TempDir dir;
    Connection db = open_ok(dir / "b.sqlite3");
    ASSERT_TRUE(db.execute_batch("CREATE TABLE v(i INTEGER, t TEXT, b BLOB)"));
    // SQLite integers are signed 64-bit, so the largest storable unsigned value is 2^63 - 1, or
    // 9223372036854775807.
    constexpr std::uint64_t max_stored = std::numeric_limits<std::int64_t>::max();

    auto insert = db.prepare("INSERT INTO v(i, t, b) VALUES(?1, ?2, ?3)").value();
    ASSERT_TRUE(insert.bind_u64(1, max_stored));
    // The explicit length 3 keeps the embedded NUL; built from a plain C string, the view would
    // end after "a".
    ASSERT_TRUE(insert.bind_text(2, std::string_view("a\0b", 3)));
    // SQLite binds NULL when it is given a null blob pointer, so an empty view must be told apart
    // from NULL; the column type is checked below.
    ASSERT_TRUE(insert.bind_blob(3, ByteView{}));
    ASSERT_TRUE(insert.run());

    // One above the largest stored value is refused, not wrapped to a negative number.
    auto refused = insert.bind_u64(1, max_stored + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "integer value 9223372036854775808 is too large to store");
    // SQLite keeps bindings across a reset, so all three parameters are bound again; one left out
    // would repeat the first row's value.
    ASSERT_TRUE(insert.reset());
    // The capped form stores 2^64 - 1 as 2^63 - 1 where bind_u64 refuses, so both rows read back
    // the same integer.
    ASSERT_TRUE(insert.bind_u64_capped(1, std::numeric_limits<std::uint64_t>::max()));
    ASSERT_TRUE(insert.bind_null(2));
    const Bytes blob{0, 1, 2, 255};
    ASSERT_TRUE(insert.bind_blob(3, blob));
    ASSERT_TRUE(insert.run());

    auto query = db.prepare("SELECT i, t, b FROM v ORDER BY rowid").value();
    ASSERT_TRUE(query.step().value());
    EXPECT_EQ(query.column_u64(0).value(), max_stored);
    EXPECT_EQ(query.column_text(1).value(), std::string("a\0b", 3));
    EXPECT_EQ(query.column_type(2), ColumnType::blob);  // empty, yet not NULL
    EXPECT_TRUE(query.column_blob(2).value().empty());
    ASSERT_TRUE(query.step().value());
    EXPECT_EQ(query.column_u64(0).value(), max_stored);
    EXPECT_FALSE(query.column_optional_text(1).value().has_value());
    EXPECT_EQ(query.column_blob_copy(2).value(), blob);
    EXPECT_FALSE(query.step().value());
}

TEST(SqliteStatement, TypedReadersRefuseOtherStorageTypes) {
    TempDir dir;
    Connection db = open_ok(dir / "c.sqlite3");
    // One row without a table, each column of a different storage type; the aliases are the names
    // that appear in the messages.
    auto query = db.prepare("SELECT -1 AS neg, 'text' AS txt, x'00' AS blb, NULL AS nul, 1.5 AS rl").value();
    ASSERT_TRUE(query.step().value());
    // The message of a failed read, with its code checked to come from this layer.
    auto refusal = [](const auto& read) -> std::string {
        if (read) return "read succeeded";
        EXPECT_EQ(read.error().code().domain, ErrorCode::Domain::sqlite);
        return read.error().message();
    };
    EXPECT_EQ(refusal(query.column_u64(0)), "negative integer -1 at index 0 (neg), expected an unsigned value");
    EXPECT_EQ(refusal(query.column_blob(1)), "invalid column type text at index 1 (txt), expected blob");
    EXPECT_EQ(refusal(query.column_text(2)), "invalid column type blob at index 2 (blb), expected text");
    EXPECT_EQ(refusal(query.column_i64(3)), "invalid column type null at index 3 (nul), expected integer");
    // SQLite's own integer accessor would quietly turn 1.5 into 1; the typed reader refuses
    // instead.
    EXPECT_EQ(refusal(query.column_i64(4)), "invalid column type real at index 4 (rl), expected integer");
    EXPECT_EQ(refusal(query.column_i64(5)), "column index 5 out of range");
    EXPECT_FALSE(query.column_optional_i64(3).value().has_value());
}

TEST(SqliteStatement, BoundTextNeverBecomesSql) {
    TempDir dir;
    Connection db = open_ok(dir / "d.sqlite3");
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(name TEXT)"));
    // Spliced into the INSERT text, the quote and parenthesis would close the VALUES list and the
    // DROP would follow as its own statement.
    const std::string hostile = "x'); DROP TABLE t; --";
    auto insert = db.prepare("INSERT INTO t(name) VALUES(?1)").value();
    ASSERT_TRUE(insert.bind_text(1, hostile));
    ASSERT_TRUE(insert.run());
    auto query = db.prepare("SELECT name FROM t").value();
    ASSERT_TRUE(query.step().value());
    EXPECT_EQ(query.column_text(0).value(), hostile);
    // A second statement in one prepare is refused rather than silently dropped.
    EXPECT_FALSE(db.prepare("SELECT 1; DROP TABLE t"));
    EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
}

TEST(SqliteTransaction, RollsBackUnlessCommittedAndKeepsExtendedCodes) {
    TempDir dir;
    Connection db = open_ok(dir / "e.sqlite3");
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
    {
        // The transaction needs a named variable: it lasts until the block ends, and its
        // destructor then undoes the insert.
        auto tx = Transaction::begin(db).value();
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
    }
    EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 0);
    {
        auto tx = Transaction::begin(db).value();
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 1);
    {
        auto tx = Transaction::begin(db).value();
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2)"));
        // The constraint failure undoes only this statement; row 2 is still pending and goes when
        // the block ends, which is why the count stays 1.
        auto duplicate = db.execute("INSERT INTO t VALUES(1)");
        ASSERT_FALSE(duplicate);
        EXPECT_EQ(extended_code(duplicate.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
        // Adding context must keep the SQLite code, since callers classify errors after they have
        // been wrapped.
        EXPECT_EQ(extended_code(Error(duplicate.error()).context("outer")), SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_FALSE(is_damaged(duplicate.error()));
    }
    EXPECT_EQ(count_rows(db, "SELECT count(*) FROM t"), 1);
    // The connection is back in autocommit mode: a new transaction can begin.
    EXPECT_TRUE(Transaction::begin(db));
}

TEST(SqliteConnection, DamagedFilesAreToldApart) {
    TempDir dir;
    {
        std::ofstream garbage(dir / "notadb.sqlite3", std::ios::binary);
        for (int i = 0; i < 4096; ++i) garbage.put(static_cast<char>('A' + i % 26));
    }
    // SQLite reads the file header only on first use, so opening succeeds even on this content and
    // the error shows up later.
    Connection notadb = open_ok(dir / "notadb.sqlite3");
    const char* const any[] = {"t"};
    // has_tables answers with a plain false here; the cause appears only through the statement
    // below.
    EXPECT_FALSE(notadb.has_tables(any));
    auto schema = notadb.execute_batch("CREATE TABLE IF NOT EXISTS t(x)");
    ASSERT_FALSE(schema);
    EXPECT_EQ(extended_code(schema.error()), SQLITE_NOTADB);
    EXPECT_EQ(schema.error().message(), "file is not a database");
    EXPECT_TRUE(is_damaged(Error(schema.error()).context("opening")));

    // A valid header over a table page of garbage reads as corrupt.
    const auto corrupt_path = dir / "corrupt.sqlite3";
    {
        Connection db = open_ok(corrupt_path);
        // The page size must be set before the first table is written. With 1024-byte pages, page
        // 1 holds the header and schema and page 2 starts at offset 1024 with the table's row, 600
        // hex characters from 300 random bytes.
        ASSERT_TRUE(db.execute_batch("PRAGMA page_size=1024; CREATE TABLE t(x TEXT);"
                                     "INSERT INTO t VALUES(hex(randomblob(300)));"));
    }
    {
        // Opening for both input and output keeps the existing bytes; output alone would truncate
        // the file and lose the valid header.
        std::fstream file(corrupt_path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1024);
        for (int i = 0; i < 1024; ++i) file.put(static_cast<char>(0xA5));
    }
    Connection corrupt = open_ok(corrupt_path);
    auto read = corrupt.prepare("SELECT x FROM t");
    // Damage may be reported while preparing or while running, so whichever fails first supplies
    // the outcome.
    Status outcome = read ? read->run() : Status{Unexpected{read.error()}};
    ASSERT_FALSE(outcome);
    EXPECT_EQ(primary_code(outcome.error()), SQLITE_CORRUPT);
    EXPECT_TRUE(is_damaged(outcome.error()));
}

// A file system shim that counts the sleeps of SQLite's busy handler, so that
// a test can release a lock exactly when a waiter is known to be waiting.
class SleepSignal {
public:
    static constexpr const char* NAME = "ozra-test-sleep-signal";

    // Copies the default file system layer and replaces only its name and sleep function.
    // Registering with 0 leaves the default in place, so only connections that ask for this name
    // are counted.
    SleepSignal() {
        base_ = sqlite3_vfs_find(nullptr);
        shim_ = *base_;
        shim_.zName = NAME;
        shim_.pNext = nullptr;
        shim_.xSleep = &SleepSignal::sleep;
        current_ = this;
        EXPECT_EQ(sqlite3_vfs_register(&shim_, 0), SQLITE_OK);
    }
    // Connections using the shim must be closed first, because SQLite reaches it through a pointer
    // into this object; the test declares the signal before the waiter for that reason.
    ~SleepSignal() {
        sqlite3_vfs_unregister(&shim_);
        current_ = nullptr;
    }

    // Waits, with a generous bound, until the busy handler has slept once or
    // the waiter has given up; true when it slept.
    bool wait_for_first_sleep() {
        std::unique_lock lock(mutex_);
        // The condition is tested under the mutex, so a sleep or give-up that came before this
        // call is not missed.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return sleeps_ > 0 || given_up_; });
        return sleeps_ > 0;
    }

    // Wakes the releasing thread when the write has ended without a sleep; otherwise joining it
    // would last the full 60 seconds.
    void give_up() {
        {
            std::lock_guard lock(mutex_);
            given_up_ = true;
        }
        changed_.notify_all();
    }

private:
    // Runs on the thread whose write is blocked. It signals before sleeping, then passes on the
    // original layer's own pointer, not the shim's.
    static int sleep(sqlite3_vfs*, int microseconds) {
        SleepSignal& self = *current_;
        {
            std::lock_guard lock(self.mutex_);
            ++self.sleeps_;
        }
        self.changed_.notify_all();
        return self.base_->xSleep(self.base_, microseconds);
    }

    // SQLite takes a plain function pointer for the sleep, so the object is found through this
    // static; only one instance may exist at a time.
    static inline SleepSignal* current_ = nullptr;
    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs shim_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both this count and the flag below are guarded by mutex_, as two threads use them.
    int sleeps_ = 0;
    bool given_up_ = false;
};

TEST(SqliteConnection, WaitsForABusyDatabase) {
    TempDir dir;
    const auto path = dir / "busy.sqlite3";
    SleepSignal signal;
    Connection holder = open_ok(path);
    // BEGIN IMMEDIATE takes the write lock at once, and the open transaction holds it until the
    // other thread commits.
    ASSERT_TRUE(holder.execute_batch("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES(1);"));
    auto waiter = Connection::open("file:" + path.string() + "?vfs=" + SleepSignal::NAME);
    ASSERT_TRUE(waiter) << waiter.error().chain();
    // The lock goes only once the waiter is seen waiting for it; without the
    // busy timeout the waiter never sleeps and its write fails at once.
    std::thread release([&] {
        EXPECT_TRUE(signal.wait_for_first_sleep()) << "the waiter never waited for the lock";
        EXPECT_TRUE(holder.execute("COMMIT"));
    });
    // Blocks in the busy handler on this thread while the other one commits.
    Status write = waiter->execute("INSERT INTO t VALUES(2)");
    // Called whether or not the write succeeded, and before the join. The write is asserted only
    // after the join, since returning early with a joinable thread would terminate the program.
    signal.give_up();
    release.join();
    ASSERT_TRUE(write) << write.error().chain();
    EXPECT_EQ(count_rows(*waiter, "SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace ozra::adapters::sqlite
