// Opening the store at start-up, and rebuilding it when the file is damaged:
// the store holds only what the chain can recompute, so a damaged file is
// cheaper to replace than to repair.

#include <cerrno>
#include <system_error>

#include "adapters/consensus_ui_store/columns.hpp"
#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/consensus_ui_store/writer_session.hpp"
#include "adapters/sqlite/error.hpp"
#include "base/line_writer.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

// Removes a file; one that does not exist is fine.
Status remove_if_present(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return Unexpected{Error(error.message(), ErrorCode{ErrorCode::Domain::os, error.value()})
                              .context("removing " + path.string())};
    }
    return {};
}

}  // namespace

Outcome<ConsensusUiStore> open_ui_store(const std::filesystem::path& path, const consensus::Chain& chain) {
    const StoreWrite writing(path);
    ConsensusUiStore store(path);
    // On the projection's own connection, which the passes below and the
    // projection task then go on with.
    auto bring_up_to_date = [](sqlite::Connection& connection, Statements&) -> Status {
        bool had_tickets = false;
        {
            auto probe = OZRA_TRY(connection.prepare(
                "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'consensus_ui_tickets')"));
            if (OZRA_TRY(probe.step())) had_tickets = OZRA_TRY(column_bool(probe, 0));
        }
        OZRA_TRY(create_schema(connection));
        const bool added_columns = OZRA_TRY(migrate_schema(connection));
        OZRA_TRY(discard_stale_rows(connection, !had_tickets || added_columns));
        // A file of an older build, or one changed by another writer, has its figures counted once here.
        return bring_figures_in_step(connection);
    };
    OZRA_TRY(store.writer_->run(path, bring_up_to_date));
    OZRA_TRY(store.project(chain));
    return store;
}

bool is_corrupt_database(const Error& error) { return sqlite::is_damaged(error); }

Outcome<ConsensusUiStore> open_ui_store_rebuilding_damaged(const std::filesystem::path& path,
                                                           const consensus::Chain& chain) {
    const StoreWrite writing(path);
    auto opened = open_ui_store(path, chain);
    if (opened || !is_corrupt_database(opened.error())) return opened;
    print_error_line("UI database is damaged and is rebuilt: " + opened.error().chain());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = path;
        file += suffix;
        OZRA_TRY(remove_if_present(file));
    }
    return open_ui_store(path, chain);
}

}  // namespace ozra::adapters::consensus_ui_store
