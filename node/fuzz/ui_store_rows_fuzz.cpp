// Reads the screen-data store's rows as the explorer and the wallet pages do,
// from a store whose rows come from the input: records of a table byte
// (Heartbeats, block details or tickets) and one value per column, each a
// type byte (NULL, a small integer, an eight-byte integer, text or a blob)
// and its bytes. Rows the schema refuses are left out, as SQLite would.
// Beyond "no crash" it checks that the JSON answers are exactly the typed rows
// written, that pages come newest first within their bounds, and that a block
// detail found is the text stored under that hash.
//
// Coverage: node/src/adapters/consensus_ui_store/queries.cpp
// Coverage: node/src/adapters/consensus_ui_store/store_reader.cpp
// Coverage: node/src/adapters/consensus_ui_store/records_json.cpp

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_ui_store/records_json.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/bytes.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"
#include "sqlite_memory.hpp"

namespace {

using namespace ozra;
using namespace ozra::adapters;
using consensus_ui_store::ConsensusUiStore;

struct Table {
    std::string_view name;
    std::vector<std::string_view> columns;
};

const Table TABLES[] = {
    {"consensus_ui_heartbeats",
     {"height", "block_hash", "parent_hash", "timestamp", "miner_public_key", "target", "ticket_count",
      "has_ledger_block", "ledger_transaction_count", "cumulative_ledger_transactions", "ticket_budget",
      "heartbeat_bytes", "chain_bytes", "interval_seconds", "minted", "utxos", "tracked_tickets", "ledger_blocks",
      "active_tickets", "ticket_weight", "ledger_miner_public_key", "heartbeat_reward", "ledger_reward"}},
    {"consensus_ui_block_details", {"height", "block_hash", "detail_json"}},
    {"consensus_ui_tickets", {"height", "ticket_id", "mining_public_key", "budget", "fee"}},
};

class Input {
public:
    explicit Input(std::string_view bytes) : rest_(bytes) {}
    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return b;
    }
    std::string_view take(std::size_t n) {
        const std::string_view out = rest_.substr(0, n);
        rest_.remove_prefix(out.size());
        return out;
    }

private:
    std::string_view rest_;
};

// Binds one value from the input; answers the text a TEXT column holds of it
// (an integer is stored as its decimal text there) when `keep` asks for it,
// so that the columns no check reads cost no copy.
std::optional<std::string> bind_value(sqlite::Statement& statement, int index, Input& in, bool keep) {
    switch (in.byte() % 5) {
    case 0: fuzz::expect(statement.bind_null(index).has_value()); return std::nullopt;
    case 1: {
        const std::uint8_t value = in.byte();
        fuzz::expect(statement.bind_i64(index, value).has_value());
        return keep ? std::optional{std::to_string(value)} : std::nullopt;
    }
    case 2: {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{in.byte()} << (8 * i);
        fuzz::expect(statement.bind_i64(index, static_cast<std::int64_t>(value)).has_value());
        return keep ? std::optional{std::to_string(static_cast<std::int64_t>(value))} : std::nullopt;
    }
    case 3: {
        const std::string_view text = in.take(in.byte());
        fuzz::expect(statement.bind_text(index, text).has_value());
        return keep ? std::optional{std::string(text)} : std::nullopt;
    }
    default: fuzz::expect(statement.bind_blob(index, as_bytes(in.take(in.byte()))).has_value()); return std::nullopt;
    }
}

struct Stored {
    std::optional<std::string> key;
    std::optional<std::string> hash;
    std::vector<std::string> details;
};

// The store the reads go to: one file for the whole run, with one writer
// connection and its insert statements, emptied and filled again in one
// transaction per input, as the projection rewrites rows under readers that
// keep their connection.
struct Store {
    std::filesystem::path path;
    sqlite::Connection db;
    std::vector<sqlite::Statement> inserts;
};

Store& store_file() {
    static Store store = [] {
        const auto path = fuzz::fresh_scratch() / "ui.sqlite3";
        auto db = sqlite::Connection::open(path.string());
        fuzz::expect(db && consensus_ui_store::create_schema(*db).has_value());
        // The writer's journal stays in its memory: the readers only ever
        // meet the file between its commits, and a journal file was created,
        // written and removed at each one.
        fuzz::expect(db->execute("PRAGMA journal_mode = MEMORY").has_value());
        std::vector<sqlite::Statement> inserts;
        for (const Table& table : TABLES) {
            std::string sql = "INSERT OR IGNORE INTO " + std::string(table.name) + " (";
            std::string values;
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                sql += (i ? ", " : "") + std::string(table.columns[i]);
                values += (i ? ", ?" : "?") + std::to_string(i + 1);
            }
            auto insert = db->prepare_persistent(sql + ") VALUES (" + values + ")");
            fuzz::expect(insert.has_value());
            inserts.push_back(std::move(*insert));
        }
        return Store{path, std::move(*db), std::move(inserts)};
    }();
    return store;
}

Stored fill(Store& store, Input& in) {
    Stored stored;
    fuzz::expect(store.db.execute("BEGIN").has_value());
    for (const Table& table : TABLES)
        fuzz::expect(store.db.execute("DELETE FROM " + std::string(table.name)).has_value());
    while (!in.empty()) {
        const std::size_t which = in.byte() % 3;
        const Table& table = TABLES[which];
        sqlite::Statement& insert = store.inserts[which];
        // A reset answers the last run's failure (a refused row): not this one's.
        (void)insert.reset();
        insert.clear_bindings();
        // The texts the checks read: a Heartbeat's miner key, a detail's hash and text.
        std::optional<std::string> key, hash, detail;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const bool keep = (which == 0 && i == 4) || (which == 1 && (i == 1 || i == 2));
            auto text = bind_value(insert, static_cast<int>(i + 1), in, keep);
            if (which == 0 && i == 4) key = std::move(text);
            if (which == 1 && i == 1) hash = std::move(text);
            if (which == 1 && i == 2) detail = std::move(text);
        }
        if (!insert.run() || store.db.changes() == 0) continue;
        if (which == 0 && !stored.key) stored.key = std::move(key);
        if (which == 1) {
            if (!stored.hash) stored.hash = std::move(hash);
            if (detail) stored.details.push_back(std::move(*detail));
        }
    }
    for (auto& insert : store.inserts) (void)insert.reset();
    fuzz::expect(store.db.execute("COMMIT").has_value());
    return stored;
}

template <class Rows>
void expect_newest_first(const Rows& rows, std::size_t limit, std::optional<std::uint64_t> before) {
    fuzz::expect(rows.size() <= limit);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) fuzz::expect(rows[i].height < rows[i - 1].height);
        if (before) fuzz::expect(rows[i].height < *before);
    }
}

}  // namespace

// SQLite's pages come from one buffer of the process instead of a fresh
// allocation each time a commit makes a reader drop its cache, and its other
// memory from blocks it freed before: under AddressSanitizer those
// allocations (fresh memory from its quarantine, filled and faulted in) were
// most of the time of an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The writer and the readers live on the fuzzer's thread.
    fuzz::expect(fuzz::set_up_sqlite({.page_slots = 1024, .one_thread = true}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(std::string_view(reinterpret_cast<const char*>(data), size));
    Store& file = store_file();
    const Stored stored = fill(file, in);
    const ConsensusUiStore store(file.path);
    const std::string key = stored.key.value_or(std::string(64, 'a'));

    const auto page = store.heartbeats_before(std::nullopt, 20);
    const auto page_json = store.heartbeats_json(std::nullopt, 20);
    fuzz::expect(page.has_value() == page_json.has_value());
    if (page) {
        expect_newest_first(*page, 20, std::nullopt);
        fuzz::expect(**page_json == json::to_json(*page));
        if (!page->empty()) {
            const std::uint64_t before = page->back().height;
            const auto older = store.heartbeats_before(before, 5);
            if (older) expect_newest_first(*older, 5, before);
        }
    }
    const auto metrics = store.metrics(std::nullopt);
    const auto metrics_json = store.metrics_json(std::nullopt);
    fuzz::expect(metrics.has_value() == metrics_json.has_value());
    if (metrics) fuzz::expect(**metrics_json == json::to_json(*metrics));

    for (const bool bounded : {false, true}) {
        const auto boards = store.leaderboards(bounded, 3, 5);
        if (boards) {
            fuzz::expect(boards->heartbeat_miners.size() <= 5 && boards->ledger_winners.size() <= 5);
            const auto written = json::parse_value(json::to_json(*boards));
            fuzz::expect(written && written->root().kind() == json::Kind::Object);
        }
        (void)store.mining_summary(key, bounded, 3);
    }
    const auto details = store.block_details_before(std::nullopt, 5);
    if (details) fuzz::expect(details->size() <= 5);
    (void)store.wallet_page_rows(key, std::nullopt, 5);
    if (stored.hash) {
        const auto detail = store.block_detail(*stored.hash);
        if (detail && *detail)
            fuzz::expect(std::find(stored.details.begin(), stored.details.end(), **detail) != stored.details.end());
        (void)store.projected_block(*stored.hash);
    }
    return 0;
}
