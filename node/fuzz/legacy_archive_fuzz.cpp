// Runs the archive step of start-up over a data directory made from the input,
// as it reads it: the chain database's metadata row and old-layout tables, and
// `wallet.json`. Input: a flag byte, a table byte, a length byte, then the
// network id (that many bytes, unless flag bit 4 takes the selected
// network's), 32 genesis bytes (unless bit 2 takes the pinned genesis) and the
// wallet file (the rest).
// Flags: bit 0 chain database, bit 1 metadata row, bit 3 network id stored as
// BLOB, bit 5 metadata table, bit 6 wallet file, bit 7 a `config.json`.
// The table byte: its value modulo 7 names an old-layout table (0 none); bit 4
// plants backups already taken (`chain.sqlite3.backup`, `wallet.json.backup`),
// bit 5 a dangling link under `config.json.backup`, bit 6 a screen-data
// database `ui_data.sqlite3` with its `-shm` companion.
// Beyond "no crash" it checks against a model of the rules: which files move
// where, or which documented refusal comes (and then that nothing moved).
//
// Coverage: node/src/legacy_data/archive.cpp
// Coverage: node/src/legacy_data/wallet_check.cpp

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/sqlite/statement.hpp"
#include "base/utf8.hpp"
#include "consensus/network.hpp"
#include "json/json.hpp"
#include "legacy_data/archive.hpp"
#include "scratch_dir.hpp"
#include "sqlite_memory.hpp"

namespace {

using namespace ozra;
namespace fs = std::filesystem;

constexpr std::string_view OLD_TABLES[] = {"chain_snapshots",   "chain_metadata",     "chain_segments",
                                           "chain_block_index", "chain_verification", "pending_transactions_v2"};

struct Layout {
    std::uint8_t flags = 0;
    std::uint8_t extras = 0;
    std::optional<std::string_view> old_table;
    std::string network_id;
    Bytes genesis;
    std::string wallet;
};

std::optional<Layout> split(std::string_view input) {
    if (input.size() < 3) return std::nullopt;
    Layout layout;
    layout.flags = static_cast<std::uint8_t>(input[0]);
    layout.extras = static_cast<std::uint8_t>(input[1]);
    if (const auto table = (layout.extras & 15) % 7; table > 0) layout.old_table = OLD_TABLES[table - 1];
    const std::size_t id_length = static_cast<std::uint8_t>(input[2]);
    input.remove_prefix(3);
    const auto& params = consensus::chain_params();
    if (layout.flags & 16) {
        layout.network_id = params.network_id;
    } else {
        if (input.size() < id_length) return std::nullopt;
        layout.network_id = input.substr(0, id_length);
        input.remove_prefix(id_length);
    }
    if (layout.flags & 4) {
        layout.genesis.assign(params.genesis_hash.begin(), params.genesis_hash.end());
    } else {
        if (input.size() < 32) return std::nullopt;
        layout.genesis.assign(input.begin(), input.begin() + 32);
        input.remove_prefix(32);
    }
    layout.wallet = input;
    return layout;
}

// The chain database of each shape (metadata table or not, which old-layout
// table), kept in memory for the whole run with its tables made once; an
// input sets its metadata row and writes the database's image as the file.
// A connection on the file and its tables made anew, each statement a
// journalled write, were most of an input's time; the archive step still
// opens and reads the file as it finds it.
adapters::sqlite::Connection& shape_of(const Layout& layout) {
    static std::map<std::pair<bool, std::string_view>, adapters::sqlite::Connection> shapes;
    const std::pair key{bool(layout.flags & 32), layout.old_table.value_or("")};
    auto found = shapes.find(key);
    if (found != shapes.end()) return found->second;
    auto db = adapters::sqlite::Connection::open(":memory:");
    fuzz::expect(db.has_value());
    if (key.first) {
        // Untyped columns, so that a row may hold what no node wrote.
        fuzz::expect(db->execute("CREATE TABLE consensus_chain_metadata (id INTEGER PRIMARY KEY, network_id, "
                                 "genesis_hash)").has_value());
    }
    if (layout.old_table)
        fuzz::expect(db->execute("CREATE TABLE " + std::string(*layout.old_table) + " (x)").has_value());
    return shapes.emplace(key, std::move(*db)).first->second;
}

void make_chain_database(const fs::path& path, const Layout& layout) {
    adapters::sqlite::Connection& db = shape_of(layout);
    if (layout.flags & 32) {
        fuzz::expect(db.execute("DELETE FROM consensus_chain_metadata").has_value());
        if (layout.flags & 2) {
            auto insert = db.prepare("INSERT INTO consensus_chain_metadata VALUES (1, ?1, ?2)");
            fuzz::expect(insert.has_value());
            fuzz::expect(layout.flags & 8 ? insert->bind_blob(1, as_bytes(layout.network_id)).has_value()
                                          : insert->bind_text(1, layout.network_id).has_value());
            fuzz::expect(insert->bind_blob(2, layout.genesis) && insert->run());
        }
    }
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(db.handle(), "main", &size, 0);
    // A database without tables has no pages: an empty file, as SQLite leaves one.
    fuzz::expect(image != nullptr || size == 0);
    fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size)));
    sqlite3_free(image);
}

// The refusal the archive step must give, or none; `chain` and `wallet` tell
// whether those files are of an older layout.
std::optional<std::string> model(const Layout& layout, const fs::path& dir, bool& chain, bool& wallet) {
    chain = false;
    if (layout.flags & 1) {
        const bool row = (layout.flags & 32) && (layout.flags & 2);
        if (row && (layout.flags & 8)) return "checking existing chain metadata";
        if (row && !is_valid_utf8(layout.network_id)) return "checking existing chain metadata";
        const auto& params = consensus::chain_params();
        const bool current = layout.network_id == params.network_id &&
                             layout.genesis == Bytes(params.genesis_hash.begin(), params.genesis_hash.end());
        // A metadata row decides alone, whatever other tables there are.
        chain = row ? !current : layout.old_table.has_value();
    }
    wallet = false;
    if (layout.flags & 64) {
        const auto document = json::parse_value(layout.wallet);
        if (!document) return "inspecting existing wallet file " + (dir / "wallet.json").string();
        const json::ValueRef root = document->root();
        wallet = root.kind() == json::Kind::Object && root.find("address") && !root.find("public_key");
    }
    return std::nullopt;
}

}  // namespace

// SQLite's pages come from one buffer of the process, its other memory from
// blocks it freed before, and its connections take no lookaside buffer of
// their own: under AddressSanitizer a fresh allocation per page of each
// connection, and for each schema it read, was fresh memory to fault in and
// fill every time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::expect(fuzz::set_up_sqlite({.page_slots = 256, .lookaside = false}));
    return 0;
}

// AddressSanitizer keeps freed memory out of use until 64 MB of later frees
// have passed, not 256: a use after free within an input or the inputs just
// before it is still caught, and allocations come from memory still mapped
// instead of fresh pages to fault in and fill.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool selected = consensus::select_network(consensus::Network::Testnet).has_value();
    fuzz::expect(selected);
    const auto layout = split(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!layout) return 0;
    const fs::path& dir = fuzz::fresh_scratch();
    if (layout->flags & 1) make_chain_database(dir / "chain.sqlite3", *layout);
    if (layout->flags & 64) fuzz::write_file(dir / "wallet.json", layout->wallet);
    if (layout->flags & 128) fuzz::write_file(dir / "config.json", "{}");
    if (layout->extras & 16) {
        fuzz::write_file(dir / "chain.sqlite3.backup", "taken");
        fuzz::write_file(dir / "wallet.json.backup", "taken");
    }
    if (layout->extras & 32) fs::create_symlink(dir / "missing", dir / "config.json.backup");
    if (layout->extras & 64) {
        fuzz::write_file(dir / "ui_data.sqlite3", "");
        fuzz::write_file(dir / "ui_data.sqlite3-shm", "");
    }

    bool chain = false, wallet = false;
    const auto refusal = model(*layout, dir, chain, wallet);
    const auto moved = legacy_data::archive(dir);
    fuzz::expect(moved.has_value() == !refusal);
    if (refusal) {
        fuzz::expect(moved.error().message() == *refusal);
        fuzz::expect(fs::exists(dir / "chain.sqlite3") == bool(layout->flags & 1));
        fuzz::expect(fs::exists(dir / "wallet.json") == bool(layout->flags & 64));
        return 0;
    }
    const std::string taken = layout->extras & 16 ? ".backup.1" : ".backup";
    std::vector<legacy_data::MovedFile> expected;
    if (chain) expected.emplace_back(dir / "chain.sqlite3", dir / ("chain.sqlite3" + taken));
    if (layout->extras & 64) {
        expected.emplace_back(dir / "ui_data.sqlite3-shm", dir / "ui_data.sqlite3.backup-shm");
        expected.emplace_back(dir / "ui_data.sqlite3", dir / "ui_data.sqlite3.backup");
    }
    if (wallet) expected.emplace_back(dir / "wallet.json", dir / ("wallet.json" + taken));
    if (layout->flags & 128) expected.emplace_back(dir / "config.json", dir / "config.json.backup");
    fuzz::expect(*moved == expected);
    for (const auto& [from, to] : expected) fuzz::expect(!fs::exists(from) && fs::exists(to));
    fuzz::expect(fs::exists(dir / "chain.sqlite3") == ((layout->flags & 1) && !chain));
    fuzz::expect(fs::exists(dir / "wallet.json") == ((layout->flags & 64) && !wallet));
    return 0;
}
