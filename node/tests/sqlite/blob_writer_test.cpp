// A blob written in place piece by piece: the pieces land where they are
// written, nothing runs past the size the row was given, and the writes
// belong to the surrounding transaction.

#include "adapters/sqlite/blob_writer.hpp"

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::sqlite {
namespace {

using test::TempDir;

Bytes stored(Connection& db, std::int64_t id) {
    auto query = db.prepare("SELECT v FROM b WHERE id = ?1").value();
    query.bind_i64(1, id).value();
    if (!query.step().value()) return {};
    return query.column_blob_copy(0).value();
}

TEST(SqliteBlobWriter, WritesPiecesInPlaceWithinTheRowsSize) {
    TempDir dir;
    Connection db = Connection::open((dir / "blob.sqlite3").string()).value();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB);"
                                 "INSERT INTO b VALUES(1, zeroblob(10000)), (2, x'0102');"));
    {
        auto blob = BlobWriter::open(db, "b", "v", 1);
        ASSERT_TRUE(blob) << blob.error().chain();
        EXPECT_EQ(blob->size(), 10000u);
        ASSERT_TRUE(blob->write(0, Bytes(6000, 0xaa)));
        ASSERT_TRUE(blob->write(6000, Bytes(4000, 0xbb)));
        ASSERT_TRUE(blob->write(9999, Bytes{0xcc}));
        ASSERT_TRUE(blob->write(10000, ByteView{}));
        EXPECT_FALSE(blob->write(9999, Bytes(2, 0xdd)));
        EXPECT_FALSE(blob->write(10001, ByteView{}));
    }
    Bytes expected(6000, 0xaa);
    expected.resize(10000, 0xbb);
    expected.back() = 0xcc;
    EXPECT_EQ(stored(db, 1), expected);
    EXPECT_EQ(stored(db, 2), (Bytes{1, 2}));

    // Inside a transaction that is not committed, nothing stays.
    {
        auto transaction = Transaction::begin(db).value();
        auto blob = BlobWriter::open(db, "b", "v", 2).value();
        ASSERT_TRUE(blob.write(0, Bytes{9, 9}));
    }
    EXPECT_EQ(stored(db, 2), (Bytes{1, 2}));

    auto missing = BlobWriter::open(db, "b", "v", 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "no such rowid: 3");
}

}  // namespace
}  // namespace ozra::adapters::sqlite
