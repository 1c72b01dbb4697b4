#pragma once
// The read side of ui.sqlite3. Opening a connection and reading the schema
// cost far more than the reads behind a page, so each thread (in the node:
// each blocking-pool thread) keeps a read-only connection per store file with
// the statements it prepared, and reuses them for the next read.
//
// A kept connection is dropped, and the next read opens a new one, when the
// file at the path is no longer the file it was opened on (the store was
// removed and rebuilt) and after any error. Each read is one transaction,
// so it never sees a projection pass half written.

#include <filesystem>
#include <functional>
#include <string_view>

#include "adapters/sqlite/statement.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_ui_store {

struct KeptConnection;

class StoreReader {
public:
    // The statement for `sql` (a constant of the query code), prepared once
    // per connection; reset, with no values bound. It stays valid until the
    // read ends.
    Outcome<sqlite::Statement*> prepare(std::string_view sql);

private:
    friend Status read_store(const std::filesystem::path& path, const std::function<Status(StoreReader&)>& read);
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

}  // namespace ozra::adapters::consensus_ui_store
