#pragma once
// The read side of ui.sqlite3. Opening a connection and reading the schema
// cost far more than the reads behind a page, so each thread (in the node:
// each blocking-pool thread) keeps a read-only connection per store file with
// the statements it prepared, and reuses them for the next read.
//
// A kept connection is dropped, and the next read opens a new one, when the
// file at the path is no longer the file it was opened on (the store was
// removed and rebuilt) and when beginning, rolling back or committing a read
// fails. A read refused inside its transaction (a row the queries refuse, a
// table gone) is rolled back and keeps the connection and its statements.
// Each read is one transaction, so it never sees a projection pass half
// written.
//
// The explorer's busiest pages ask the same questions between two projection
// passes, so a connection may also keep finished answers, bounded in count and
// bytes, for as long as the store's data version stays the same.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_ui_store {

struct KeptConnection;

struct KeptAnswer;

class StoreReader {
public:
    // The statement for `sql` (a constant of the query code), prepared once
    // per connection; reset, with no values bound. It stays valid until the
    // read ends.
    Outcome<sqlite::Statement*> prepare(std::string_view sql);

private:
    friend Status read_store(const std::filesystem::path& path, const std::function<Status(StoreReader&)>& read);
    friend Outcome<std::shared_ptr<const void>> read_store_kept(
        const std::filesystem::path& path, std::string_view key,
        const std::function<Outcome<KeptAnswer>(StoreReader&)>& read);
    explicit StoreReader(KeptConnection& kept) : kept_(kept) {}
    KeptConnection& kept_;
};

// Runs `read` in one read transaction on the calling thread's connection to
// the store at `path`: "opening UI database {path}" when it cannot be opened
// (a missing file is not created).
Status read_store(const std::filesystem::path& path, const std::function<Status(StoreReader&)>& read);

// How many store files one thread keeps a connection to; the least recently
// used goes first.
inline constexpr std::size_t KEPT_STORES_PER_THREAD = 4;

// A finished answer that a connection keeps, with the bytes it holds.
struct KeptAnswer {
    std::shared_ptr<const void> value;
    std::size_t bytes = 0;
};

// Answers that a connection keeps: at most this many, holding at most this
// many bytes together; the least recently used goes first, and an answer
// larger than the whole bound is handed back without being kept.
inline constexpr std::size_t KEPT_ANSWERS_PER_CONNECTION = 32;
inline constexpr std::size_t KEPT_ANSWER_BYTES_PER_CONNECTION = std::size_t{1} << 20;

// Like read_store, but the answer of `read` is kept with the connection under
// `key` and handed back again, without running `read`, while the store holds
// what it held when the answer was made. The store's data version is read in
// the same transaction as the answer, so a commit by any other connection
// (the projection) drops every kept answer before the next read uses one: a
// read never gets an answer older than the last commit before it began.
// `key` must name the query and all its arguments.
Outcome<std::shared_ptr<const void>> read_store_kept(const std::filesystem::path& path, std::string_view key,
                                                     const std::function<Outcome<KeptAnswer>(StoreReader&)>& read);

// The typed form: `bytes` tells what one answer holds.
template <class T, class Read, class Bytes>
Outcome<std::shared_ptr<const T>> read_kept(const std::filesystem::path& path, std::string_view key, Read read,
                                            Bytes bytes) {
    auto kept = read_store_kept(path, key, [&](StoreReader& reader) -> Outcome<KeptAnswer> {
        auto made = OZRA_TRY(read(reader));
        const std::size_t size = bytes(made);
        return KeptAnswer{std::make_shared<const T>(std::move(made)), size};
    });
    if (!kept) return Unexpected{std::move(kept.error())};
    return std::static_pointer_cast<const T>(std::move(*kept));
}

}  // namespace ozra::adapters::consensus_ui_store
