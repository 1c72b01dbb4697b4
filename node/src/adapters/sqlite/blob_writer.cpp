/*
 * Wraps one SQLite incremental blob handle, opened for writing, and closes it on destruction. The
 * Connection is held by pointer for error messages, so it must outlive the writer and stay at its
 * address.
 */
#include "adapters/sqlite/blob_writer.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "adapters/sqlite/error.hpp"

namespace ozra::adapters::sqlite {

Outcome<BlobWriter> BlobWriter::open(Connection& db, const char* table, const char* column, std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(db.handle(), "main", table, column, rowid, 1, &blob);
    if (rc != SQLITE_OK) {
        Error error = error_from(rc, db.handle());
        sqlite3_blob_close(blob);
        return Unexpected{std::move(error)};
    }
    return BlobWriter(db, blob);
}

// The source is left with a null handle, which sqlite3_blob_close ignores.
BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : db_(other.db_), blob_(std::exchange(other.blob_, nullptr)) {}

BlobWriter::~BlobWriter() { sqlite3_blob_close(blob_); }

Status BlobWriter::write(std::uint64_t offset, ByteView data) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // The offset is tested first so that the subtraction cannot wrap: with size 10 and offset 8,
    // three bytes exceed the remaining 2.
    if (offset > size() || data.size() > size() - offset || data.size() > most)
        return Unexpected{error_with(SQLITE_ERROR, "write past the end of the blob")};
    const int rc = sqlite3_blob_write(blob_, data.data(), static_cast<int>(data.size()), static_cast<int>(offset));
    if (rc != SQLITE_OK) return Unexpected{error_from(rc, db_->handle())};
    return {};
}

std::uint64_t BlobWriter::size() const { return static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_)); }

}  // namespace ozra::adapters::sqlite
