/*
 * Binds values to one SQLite prepared statement, steps through its rows and reads their columns,
 * returning failures as errors that carry an SQLite code. The order of use is bind, step, read
 * columns while step gives true, then reset before binding again, since SQLite refuses to bind on
 * a statement that is still running. Typed readers check the index and storage type first, because
 * SQLite would otherwise convert the value silently. The object owns its statement handle and only
 * borrows the connection, which it uses for error messages.
 */
#include "adapters/sqlite/statement.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "adapters/sqlite/error.hpp"

namespace ozra::adapters::sqlite {

namespace {
// Kept unsigned so that comparing it with a u64 needs no sign conversion.
constexpr std::uint64_t MAX_STORED = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::string_view type_name(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "integer";
        case ColumnType::real: return "real";
        case ColumnType::text: return "text";
        case ColumnType::blob: return "blob";
        case ColumnType::null: return "null";
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler can warn
    // about an enumerator the switch leaves out.
    return "unknown";
}

// The source is left with null handles, so only one object finalises the statement.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held until now must be finalised before its handle is overwritten, or it
        // would leak. The self-move test above keeps this from destroying the very statement being
        // moved.
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// sqlite3_finalize does nothing on a null handle, which covers default-constructed and moved-from
// objects.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) return Unexpected{error_from(rc, db_)};
    return {};
}

Status Statement::bind_i64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_u64(int index, std::uint64_t value) {
    // Without this test the cast below would turn 2^63 into -2^63 and store a negative number.
    if (value > MAX_STORED)
        return fail("integer value " + std::to_string(value) + " is too large to store",
                    ErrorCode{ErrorCode::Domain::sqlite, SQLITE_TOOBIG});
    return bind_i64(index, static_cast<std::int64_t>(value));
}

// Capped values can't be told apart afterwards: 2^63 and 2^64 - 1 both read back as 2^63 - 1.
Status Statement::bind_u64_capped(int index, std::uint64_t value) {
    return bind_i64(index, static_cast<std::int64_t>(value > MAX_STORED ? MAX_STORED : value));
}

Status Statement::bind_blob(int index, ByteView value) {
    // A zero-length blob with a null pointer would bind NULL, so point at something.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need
    // not outlive it.
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_text(int index, std::string_view value) {
    // An empty view may have a null data pointer, which would bind NULL instead of empty text.
    return check_bind(sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Outcome<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // SQLITE_BUSY ends up here as well; nothing in this class retries it.
    return Unexpected{error_from(rc, db_)};
}

// The statement is not reset at the end, so a caller that wants to bind new values must call reset
// first.
Status Statement::run() {
    while (true) {
        const bool row = OZRA_TRY(step());
        if (!row) return {};
    }
}

Status Statement::reset() {
    // sqlite3_reset repeats the error of a failed last step. An error here can therefore be that
    // earlier failure, and the statement has been reset all the same.
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return Unexpected{error_from(rc, db_)};
    return {};
}

void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// SQLite defines this answer only until a read converts the value, so the typed readers ask for
// the type before they fetch anything.
ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    // SQLite gives a null name when it runs out of memory or the index is out of range, and a
    // std::string must not be built from null.
    return name ? name : "";
}

Status Statement::expect_type(int index, ColumnType wanted) const {
    // SQLite leaves reading a column out of range undefined, so the index is tested before the
    // type. With three columns, 0 to 2 pass.
    if (index < 0 || index >= column_count())
        return fail("column index " + std::to_string(index) + " out of range",
                    ErrorCode{ErrorCode::Domain::sqlite, SQLITE_RANGE});
    const ColumnType found = column_type(index);
    // The match is exact: a stored real 1.0 is refused where an integer is wanted.
    if (found != wanted)
        return fail("invalid column type " + std::string(type_name(found)) + " at index " + std::to_string(index) +
                        " (" + column_name(index) + "), expected " + std::string(type_name(wanted)),
                    ErrorCode{ErrorCode::Domain::sqlite, SQLITE_MISMATCH});
    return {};
}

Outcome<std::int64_t> Statement::column_i64(int index) const {
    OZRA_TRY(expect_type(index, ColumnType::integer));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Outcome<std::uint64_t> Statement::column_u64(int index) const {
    const std::int64_t value = OZRA_TRY(column_i64(index));
    // column_i64 has already refused other types, so only the sign is left to test. Cast
    // unchecked, -1 would become 2^64 - 1.
    if (value < 0)
        return fail("negative integer " + std::to_string(value) + " at index " + std::to_string(index) + " (" +
                        column_name(index) + "), expected an unsigned value",
                    ErrorCode{ErrorCode::Domain::sqlite, SQLITE_MISMATCH});
    return static_cast<std::uint64_t>(value);
}

Outcome<ByteView> Statement::column_blob(int index) const {
    OZRA_TRY(expect_type(index, ColumnType::blob));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // SQLite returns a null pointer for a zero-length blob, so this is an empty value and not an
    // error; a null column was refused above.
    if (!data || size <= 0) return ByteView{};
    return ByteView{data, static_cast<std::size_t>(size)};
}

Outcome<Bytes> Statement::column_blob_copy(int index) const {
    const ByteView view = OZRA_TRY(column_blob(index));
    // The copy owns its bytes, so it outlives the next step or reset.
    return Bytes(view.begin(), view.end());
}

Outcome<std::string> Statement::column_text(int index) const {
    OZRA_TRY(expect_type(index, ColumnType::text));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // Asked after the text pointer, so the size is that of the UTF-8 form. Using it instead of the
    // terminator keeps zero bytes inside the text.
    const int size = sqlite3_column_bytes(stmt_, index);
    if (!data || size <= 0) return std::string{};
    return std::string(data, static_cast<std::size_t>(size));
}

Outcome<std::optional<std::int64_t>> Statement::column_optional_i64(int index) const {
    // The index is tested here so that one out of range falls through to column_i64 and is
    // reported as SQLITE_RANGE, not taken for a null.
    if (index >= 0 && index < column_count() && column_type(index) == ColumnType::null)
        return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{OZRA_TRY(column_i64(index))};
}

Outcome<std::optional<std::string>> Statement::column_optional_text(int index) const {
    if (index >= 0 && index < column_count() && column_type(index) == ColumnType::null)
        return std::optional<std::string>{};
    return std::optional<std::string>{OZRA_TRY(column_text(index))};
}

}  // namespace ozra::adapters::sqlite
