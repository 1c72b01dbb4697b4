#pragma once
// Writes a blob column of one row in place, piece by piece, so that a large
// value never has to be whole in memory, neither ours nor SQLite's: the row
// is first stored with a blob of zeros of the final size (zeroblob(N) in the
// SQL), then its pages are overwritten here. Writes cannot change the size.

#include <cstdint>

#include "adapters/sqlite/connection.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

struct sqlite3_blob;

namespace ozra::adapters::sqlite {

class BlobWriter {
public:
    // The blob in `column` of the row `rowid` of `table` (names fixed in the code).
    static Outcome<BlobWriter> open(Connection& db, const char* table, const char* column, std::int64_t rowid);

    BlobWriter(BlobWriter&& other) noexcept;
    BlobWriter& operator=(BlobWriter&&) = delete;
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    ~BlobWriter();

    // Writes `data` at `offset`; refused when it would run past the blob's end.
    Status write(std::uint64_t offset, ByteView data);
    std::uint64_t size() const;

private:
    BlobWriter(Connection& db, sqlite3_blob* blob) : db_(&db), blob_(blob) {}

    Connection* db_;
    sqlite3_blob* blob_;
};

}  // namespace ozra::adapters::sqlite
