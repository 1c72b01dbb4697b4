// Opens `ui.sqlite3` as the node does at start-up (open_ui_store_rebuilding_damaged:
// the probe, the schema, the migration of the Heartbeat columns, the stale
// rows, the figures, one projection, and the rebuild of a damaged file). The
// file is the store's own, written once per run for each of the committed
// test chain's first k blocks and copied into place; then at most one change
// from the input is made to it through SQL, or bytes of it are flipped, or it
// is replaced by the input's bytes. It is opened with the chain of m >= k
// blocks, so that the projection either finds the tip stored or goes on.
//
// Checks, against a model of the opening rules, the four tables read back by
// their column names: an unchanged store, and one whose change the opening
// repairs (the status row; the top row's hash or the top row gone, which
// lowers the common height; a row without chain bytes or no block detail at
// all, which makes the rows stale; a migration column or the tickets table
// missing, which forces the rebuild of the rows) holds exactly what a store
// made afresh from the same chain holds; a change below the top row that no
// rule looks at (another hash, a row or a detail missing, a figure changed,
// a value the kept figures cannot count) stays as it was made; a top row
// whose running totals or time do not read as unsigned numbers is refused
// with "reading projection prefix". A file without SQLite's header, or an
// empty one, opens to the fresh store. A mangled file that fails to open is
// never called damaged (a damaged one is rebuilt); one that opens is not
// checked further, since SQLite does not notice every damage.
//
// Speed: SQLite's own memory is recycled (sqlite_memory.hpp), its pages come
// from one buffer and it takes no mutex; the change and the read back are
// made on copies in memory (database_image.hpp). What is left is mostly
// SQLite reading the schema anew on each connection (the opening's one per
// input, one or two of the target's), the schema's statements and the
// projection's writes.
//
// Coverage: node/src/adapters/consensus_ui_store/opening.cpp
// Coverage: node/src/adapters/consensus_ui_store/schema.cpp
// Coverage: node/src/adapters/consensus_ui_store/projection.cpp (the rows it
// makes from the chain's blocks are the store's writer, reached here for the
// test chain's first five blocks; its first Ledger block is at height 10)

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "consensus/chain.hpp"
#include "fixture_chain.hpp"
#include "database_image.hpp"
#include "fuzz_input.hpp"
#include "scratch_dir.hpp"
#include "quarantine.hpp"
#include "sqlite_memory.hpp"

namespace {

using namespace ozra;
using adapters::consensus_ui_store::open_ui_store_rebuilding_damaged;
using fuzz::FuzzInput;

constexpr std::size_t MAX_BLOCKS = 5;

// The tables by the columns the store's layout names, in its order.
struct Table {
    std::string_view name;
    std::string_view columns;
    std::string_view key;
};
constexpr Table TABLES[] = {
    {"consensus_ui_status", "id, height, tip_hash, ledger_blocks, minted, tracked_tickets, utxos", "id"},
    {"consensus_ui_block_details", "height, block_hash, detail_json", "height"},
    {"consensus_ui_heartbeats",
     "height, block_hash, parent_hash, timestamp, miner_public_key, target, ticket_count, has_ledger_block, "
     "ledger_transaction_count, cumulative_ledger_transactions, ticket_budget, heartbeat_bytes, chain_bytes, "
     "interval_seconds, minted, utxos, tracked_tickets, ledger_blocks, active_tickets, ticket_weight, "
     "ledger_miner_public_key, heartbeat_reward, ledger_reward",
     "height"},
    {"consensus_ui_tickets", "height, ticket_id, mining_public_key, budget, fee", "height, ticket_id"},
};
constexpr std::size_t DETAILS = 1, HEARTBEATS = 2;

// One row: each value as its type's letter and its text.
using Row = std::vector<std::string>;
// The rows of each table, by key, with each row's key (its first column).
struct Contents {
    std::vector<Row> tables[std::size(TABLES)];
    bool operator==(const Contents&) const = default;
};

Contents read_contents(const std::filesystem::path& path) {
    auto db = fuzz::connect_to_image(fuzz::read_file(path));
    Contents out;
    for (std::size_t t = 0; t < std::size(TABLES); ++t) {
        const std::string sql = "SELECT " + std::string(TABLES[t].columns) + " FROM " + std::string(TABLES[t].name) +
                                " ORDER BY " + std::string(TABLES[t].key);
        sqlite3_stmt* statement = nullptr;
        fuzz::expect(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const int type = sqlite3_column_type(statement, c);
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row.push_back(std::string(1, "?iftbn"[type]) +
                              (text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c)))
                                    : std::string()));
            }
            out.tables[t].push_back(std::move(row));
        }
        fuzz::expect(sqlite3_finalize(statement) == SQLITE_OK);
    }
    return out;
}

struct World {
    testing::ChainFixture fixture;
    std::vector<consensus::Chain> chains;  // the first k blocks, k = 0 .. MAX_BLOCKS
    std::vector<std::string> files;        // the store made afresh from each chain
    std::vector<Contents> fresh;           // and what it holds
};

const World& world() {
    static const World w = [] {
        World out;
        out.fixture = fuzz::load_fixture_chain();
        const auto& dir = fuzz::fresh_scratch();
        for (std::size_t k = 0; k <= MAX_BLOCKS; ++k) {
            out.chains.push_back(fuzz::chain_of(out.fixture, k));
            const auto path = dir / ("fresh" + std::to_string(k) + ".sqlite3");
            fuzz::expect(open_ui_store_rebuilding_damaged(path, out.chains.back()).has_value());
            out.files.push_back(fuzz::read_file(path));
            out.fresh.push_back(read_contents(path));
            fuzz::expect(out.fresh.back().tables[HEARTBEATS].size() == k + 1);
        }
        return out;
    }();
    return w;
}

// Writes the file of the store as made, changed by one SQL statement.
void execute(const std::filesystem::path& path, std::string_view made, const std::string& sql) {
    fuzz::write_changed(path, made, [&](adapters::sqlite::Connection& db) { return db.execute(sql).has_value(); });
}

// The column of a table's row, by its place in the column list.
std::size_t column_index(std::size_t table, std::string_view column) {
    std::string_view list = TABLES[table].columns;
    for (std::size_t i = 0;; ++i) {
        const std::size_t comma = list.find(", ");
        if (list.substr(0, comma) == column) return i;
        fuzz::expect(comma != std::string_view::npos);
        list.remove_prefix(comma + 2);
    }
}

// Figures that only the projection writes and nothing at opening looks at.
constexpr std::string_view FIGURES[] = {"ticket_count", "minted", "utxos", "ledger_reward", "heartbeat_reward",
                                        "active_tickets", "ticket_weight", "heartbeat_bytes"};
constexpr std::string_view MIGRATED[] = {"cumulative_ledger_transactions", "ticket_budget", "heartbeat_bytes",
                                         "chain_bytes", "interval_seconds", "minted", "utxos", "tracked_tickets",
                                         "ledger_blocks", "active_tickets", "ticket_weight",
                                         "ledger_miner_public_key", "heartbeat_reward", "ledger_reward"};
constexpr std::string_view PREFIX[] = {"chain_bytes", "cumulative_ledger_transactions", "timestamp"};

}  // namespace

// The opening runs on the fuzzer's thread alone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::expect(fuzz::set_up_sqlite({.page_slots = 256, .lookaside = false, .one_thread = true}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = world();
    FuzzInput in(data, size);
    const std::size_t k = in.byte() % (MAX_BLOCKS + 1);
    const std::size_t m = k + in.byte() % (MAX_BLOCKS + 1 - k);
    const std::uint8_t kind = in.byte() % 14;
    const std::size_t row = in.byte() % (k + 1);
    const bool top = row == k;
    const std::string at = std::to_string(row);

    const auto& dir = fuzz::fresh_scratch();
    const auto path = dir / "ui.sqlite3";

    // What the store holds after opening: the fresh store of the chain opened,
    // changed as `expected` says; or the refusal's start; or, for a mangled
    // file, only the status and the top row.
    Contents expected = w.fresh[m];
    std::optional<std::string> refusal;
    bool mangled = false;
    auto& heartbeats = expected.tables[HEARTBEATS];
    switch (kind) {
        case 0: fuzz::write_file(path, w.files[k]); break;
        case 1:
            // The status is written at every opening.
            execute(path, w.files[k], in.byte() % 2 == 0 ? "DELETE FROM consensus_ui_status"
                                             : "UPDATE consensus_ui_status SET height = 99, tip_hash = 'x'");
            break;
        case 2: {
            // Another hash: the row no longer matches the chain. Only the top
            // row is looked at while one above it matches.
            const bool upper = in.byte() % 2 == 0;
            execute(path, w.files[k], std::string("UPDATE consensus_ui_heartbeats SET block_hash = ") +
                              (upper ? "upper(block_hash)" : "'0' || substr(block_hash, 2)") + " WHERE height = " + at);
            if (!top) {
                std::string& hash = heartbeats[row][column_index(HEARTBEATS, "block_hash")];
                for (std::size_t i = 1; i < hash.size(); ++i) {
                    if (upper && hash[i] >= 'a' && hash[i] <= 'f') hash[i] = static_cast<char>(hash[i] - 'a' + 'A');
                }
                if (!upper) hash[1] = '0';
            }
            break;
        }
        case 3:
            execute(path, w.files[k], "DELETE FROM consensus_ui_heartbeats WHERE height = " + at);
            if (!top) heartbeats.erase(heartbeats.begin() + static_cast<std::ptrdiff_t>(row));
            break;
        case 4:
            // A row without chain bytes makes every row stale.
            execute(path, w.files[k], "UPDATE consensus_ui_heartbeats SET chain_bytes = 0 WHERE height = " + at);
            break;
        case 5:
            execute(path, w.files[k], "DELETE FROM consensus_ui_block_details");
            break;
        case 6: {
            // A detail missing is not looked for, unless none is left: then the rows are stale.
            execute(path, w.files[k], "DELETE FROM consensus_ui_block_details WHERE height = " + at);
            auto& details = expected.tables[DETAILS];
            if (k > 0) details.erase(details.begin() + static_cast<std::ptrdiff_t>(row));
            break;
        }
        case 7: {
            const std::string_view column = FIGURES[in.byte() % std::size(FIGURES)];
            const std::uint32_t value = in.u32();
            execute(path, w.files[k], "UPDATE consensus_ui_heartbeats SET " + std::string(column) + " = " +
                              std::to_string(value) + " WHERE height = " + at);
            heartbeats[row][column_index(HEARTBEATS, column)] = "i" + std::to_string(value);
            break;
        }
        case 8: {
            // A store of an older layout: its rows are all made again.
            const std::string_view column = MIGRATED[in.byte() % std::size(MIGRATED)];
            execute(path, w.files[k], "ALTER TABLE consensus_ui_heartbeats DROP COLUMN " + std::string(column));
            break;
        }
        case 9:
            execute(path, w.files[k], "DROP TABLE consensus_ui_tickets");
            break;
        case 10: {
            // Running totals or a time that are no unsigned number.
            const std::string_view column = PREFIX[in.byte() % std::size(PREFIX)];
            const std::string value = in.byte() % 2 == 0 ? "-1" : "'x'";
            execute(path, w.files[k], "UPDATE consensus_ui_heartbeats SET " + std::string(column) + " = " + value +
                              " WHERE height = " + at);
            // The top row is the common height, whose three values the projection reads.
            if (top) {
                refusal = "reading projection prefix: ";
            } else {
                heartbeats[row][column_index(HEARTBEATS, column)] = value == "-1" ? "i-1" : "tx";
            }
            break;
        }
        case 11: {
            // Bytes flipped anywhere in the file.
            std::string bytes = w.files[k];
            for (std::size_t n = 1 + in.byte() % 4; n > 0; --n) {
                const std::size_t offset = in.u32() % bytes.size();
                bytes[offset] = static_cast<char>(bytes[offset] ^ (1 + in.byte() % 255));
            }
            fuzz::write_file(path, bytes);
            mangled = true;
            break;
        }
        default: {
            // The input's bytes; what is no database at all is rebuilt.
            const std::string_view bytes = in.rest();
            fuzz::write_file(path, bytes);
            // An empty file is an empty store, and one without SQLite's header is no database.
            mangled = bytes.starts_with(std::string_view("SQLite format 3\0", 16));
            break;
        }
    }

    auto opened = open_ui_store_rebuilding_damaged(path, w.chains[m]);
    if (refusal) {
        fuzz::expect(!opened);
        if (!opened.error().chain().starts_with(*refusal)) {
            std::fprintf(stderr, "refused with \"%s\", the model names \"%s\"\n", opened.error().chain().c_str(),
                         refusal->c_str());
            __builtin_trap();
        }
        return 0;
    }
    if (mangled) {
        if (!opened) {
            if (adapters::consensus_ui_store::is_corrupt_database(opened.error())) {
                std::fprintf(stderr, "damaged after the rebuild: \"%s\"\n", opened.error().chain().c_str());
                __builtin_trap();
            }
            return 0;
        }
        // SQLite does not notice every damage (a page's cell count one bit
        // off reads as other rows): a mangled file that opens holds what it reads.
        return 0;
    }
    if (!opened) {
        std::fprintf(stderr, "refused with \"%s\"\n", opened.error().chain().c_str());
        __builtin_trap();
    }
    const Contents got = read_contents(path);
    if (!(got == expected)) {
        // The cells that differ, for the one who reads the crash.
        for (std::size_t t = 0; t < std::size(TABLES); ++t) {
            const auto& g = got.tables[t];
            const auto& e = expected.tables[t];
            if (g.size() != e.size()) std::fprintf(stderr, "%s: %zu rows, the model %zu\n", TABLES[t].name.data(), g.size(), e.size());
            for (std::size_t r = 0; r < std::min(g.size(), e.size()); ++r) {
                for (std::size_t c = 0; c < g[r].size(); ++c) {
                    if (g[r][c] != e[r][c]) {
                        std::fprintf(stderr, "%s row %zu column %zu: %s, the model %s\n", TABLES[t].name.data(), r, c,
                                     g[r][c].c_str(), e[r][c].c_str());
                    }
                }
            }
        }
    }
    fuzz::expect(got == expected);
    return 0;
}
