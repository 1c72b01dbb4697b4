#include "legacy_data/archive.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sqlite3.h>

#include "adapters/sqlite/error.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/file_reader.hpp"
#include "base/line_writer.hpp"
#include "consensus/network.hpp"
#include "base/utf8.hpp"
#include "legacy_data/wallet_check.hpp"

namespace ozra::legacy_data {

namespace fs = std::filesystem;
using adapters::sqlite::Connection;
using adapters::sqlite::Statement;

namespace {

constexpr std::array<std::string_view, 6> OLD_LAYOUT_TABLES{
    "chain_snapshots",   "chain_metadata",     "chain_segments",
    "chain_block_index", "chain_verification", "pending_transactions_v2"};
// The rollback journal travels too: a database copied without the journal of
// an interrupted transaction keeps its half-written pages.
constexpr std::array<std::string_view, 3> COMPANION_SUFFIXES{"-wal", "-shm", "-journal"};

// Whether the path's metadata can be read, following symbolic links.
bool metadata_readable(const fs::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Whether a name is taken: an entry exists and, when it is a symbolic link,
// the link leads somewhere. A dangling link counts as free; the move removes
// it first (move_file).
bool entry_exists(const fs::path& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return false;
    return !S_ISLNK(info.st_mode) || metadata_readable(path);
}

bool is_dangling_link(const fs::path& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

fs::path candidate(const fs::path& path, unsigned counter) {
    if (!path.has_filename()) {
        print_error_line("legacy data paths always have a filename");
        std::abort();
    }
    std::string name = lossy_utf8(path.filename().native()) + ".backup";
    if (counter > 0) name += "." + std::to_string(counter);
    return path.parent_path() / name;
}

// The backup name of a database and, when the file exists, of the companions
// that go with it: the first candidate free for all of them.
fs::path database_backup_path(const fs::path& database, const std::vector<std::string_view>& companions) {
    for (unsigned counter = 0;; ++counter) {
        fs::path base = candidate(database, counter);
        bool free = !entry_exists(base);
        for (std::string_view suffix : companions) free = free && !entry_exists(with_suffix(base, suffix));
        if (free) return base;
    }
}

Outcome<bool> inspect_chain_database(Connection& db) {
    if (OZRA_TRY(table_exists(db, "consensus_chain_metadata"))) {
        auto read_row = [&]() -> Outcome<std::optional<std::pair<std::string, Bytes>>> {
            Statement query =
                OZRA_TRY(db.prepare("SELECT network_id, genesis_hash FROM consensus_chain_metadata WHERE id = 1"));
            if (!OZRA_TRY(query.step())) return std::optional<std::pair<std::string, Bytes>>{};
            std::string network_id = OZRA_TRY(query.column_text(0));
            if (!is_valid_utf8(network_id)) return fail("network_id is not valid UTF-8");
            Bytes genesis = OZRA_TRY(query.column_blob_copy(1));
            return std::optional{std::pair{std::move(network_id), std::move(genesis)}};
        };
        auto row = OZRA_TRY_CONTEXT(read_row(), "checking existing chain metadata");
        if (row) {
            const auto& params = consensus::chain_params();
            const bool same_network = row->first == params.network_id;
            const bool same_genesis = row->second.size() == params.genesis_hash.size() &&
                                      std::equal(row->second.begin(), row->second.end(), params.genesis_hash.begin());
            return !(same_network && same_genesis);
        }
    }
    for (std::string_view table : OLD_LAYOUT_TABLES) {
        if (OZRA_TRY(table_exists(db, table))) return true;
    }
    return false;
}

Outcome<bool> chain_database_is_legacy(const fs::path& path) {
    if (!metadata_readable(path)) return false;
    const std::string context = "inspecting existing chain database " + path.string();
    // SQLite would wait for ever on a FIFO under the database's name.
    if (auto regular = regular_file_exists(path); !regular)
        return Unexpected{std::move(regular).error().cause.context(context)};
    else if (!*regular)
        return false;
    {
        Connection db = OZRA_TRY_CONTEXT(Connection::open_read_only(path.string()), context);
        auto inspected = inspect_chain_database(db);
        if (inspected || adapters::sqlite::extended_code(inspected.error()) != SQLITE_READONLY_ROLLBACK)
            return inspected;
    }
    // A node killed inside a chain write leaves a hot journal, which only a
    // writable connection may roll back; SQLite does exactly that on the first
    // read, as the chain store would, and nothing else is written.
    Connection db = OZRA_TRY_CONTEXT(Connection::open_existing(path.string()), context);
    return inspect_chain_database(db);
}

// renameat2 with RENAME_NOREPLACE where the file system has it; otherwise a
// hard link (which also refuses an existing target) followed by an unlink.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

Status move_database(const fs::path& database, std::vector<MovedFile>& moved) {
    const bool database_exists = metadata_readable(database);
    std::vector<std::string_view> present;
    for (std::string_view suffix : COMPANION_SUFFIXES)
        if (metadata_readable(with_suffix(database, suffix))) present.push_back(suffix);
    const fs::path backup = database_backup_path(database, database_exists ? present : std::vector<std::string_view>{});
    for (std::string_view suffix : present) {
        const fs::path companion = with_suffix(database, suffix);
        const fs::path target = database_exists ? with_suffix(backup, suffix) : available_backup_path(companion);
        OZRA_TRY(move_file(companion, target, moved));
    }
    if (database_exists) OZRA_TRY(move_file(database, backup, moved));
    return {};
}

}  // namespace

Outcome<bool> table_exists(Connection& connection, std::string_view name) {
    return OZRA_TRY_CONTEXT(connection.table_exists(name), "inspecting chain database schema");
}

fs::path available_backup_path(const fs::path& path) {
    for (unsigned counter = 0;; ++counter) {
        fs::path name = candidate(path, counter);
        if (!entry_exists(name)) return name;
    }
}

Status move_file(const fs::path& from, const fs::path& to, std::vector<MovedFile>& moved) {
    int err = rename_no_replace(from, to);
    // A dangling link holds no data: it gives way, a real file never does.
    if (err == EEXIST && is_dangling_link(to) && ::unlink(to.c_str()) == 0) err = rename_no_replace(from, to);
    if (err != 0)
        return Unexpected{os_error(err).context("archiving legacy data " + from.string() + " as " + to.string())};
    moved.emplace_back(from, to);
    return {};
}

Outcome<std::vector<MovedFile>> archive(const fs::path& data_dir) {
    const fs::path chain = data_dir / "chain.sqlite3";
    const fs::path wallet = data_dir / "wallet.json";

    // Every test runs before the first move, so a failed test moves nothing.
    std::vector<fs::path> databases;
    if (OZRA_TRY(chain_database_is_legacy(chain))) databases.push_back(chain);
    databases.push_back(data_dir / "ui_data.sqlite3");

    std::vector<fs::path> plain_files;
    if (OZRA_TRY(wallet_file_is_legacy(wallet))) {
        plain_files.push_back(wallet);
        plain_files.push_back(data_dir / "wallet.password");
    }
    plain_files.push_back(data_dir / "config.json");

    std::vector<MovedFile> moved;
    for (const fs::path& database : databases) OZRA_TRY(move_database(database, moved));
    for (const fs::path& file : plain_files)
        if (metadata_readable(file)) OZRA_TRY(move_file(file, available_backup_path(file), moved));
    return moved;
}

}  // namespace ozra::legacy_data
