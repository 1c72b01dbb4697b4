#include "adapters/consensus_ui_store/writer_session.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

// SQLite keeps the pages a connection wrote or read up to its cache bound
// (2,000 KiB by default), and this connection lives as long as the node: with
// the default its cache grew with the file. A pass writes at the end of each
// table and touches a few pages of the figures; the kernel's file cache holds
// the rest.
constexpr const char* WRITER_CACHE_BOUND = "PRAGMA cache_size = -128";  // KiB

}  // namespace

Status WriterSession::open_at(const std::filesystem::path& path) {
    if (db_ && (!opened_file_ || sqlite::file_identity(path.string()) != opened_file_)) close();
    if (db_) return {};
    auto opened = OZRA_TRY_CONTEXT(sqlite::Connection::open(path.string()), "opening UI database " + path.string());
    // Setting it reads the schema: on a file SQLite cannot read it fails, and
    // the operation then meets that file and fails with its own error.
    (void)opened.execute(WRITER_CACHE_BOUND);
    opened_file_ = opened.main_file_identity(path.string());
    db_.emplace(std::move(opened));
    statements_.emplace(*db_);
    return {};
}

void WriterSession::close() {
    statements_.reset();
    db_.reset();
    opened_file_.reset();
}

}  // namespace ozra::adapters::consensus_ui_store
