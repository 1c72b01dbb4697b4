// Opens `chain.sqlite3` as the node does at start-up (ConsensusChainStore::open
// on the file, then load: the metadata row, the block rows, the replay and
// the match of the two). The file is a copy of what the store's own writer
// wrote once per run from the committed test chain's first k blocks (k from
// the input); then at most one change from the input is made to it through
// SQL: the metadata's network id (any text, a NUL inside too), genesis hash
// or height, a row removed, a row's JSON replaced by the input's bytes or
// stored as TEXT, a row's hash changed, the metadata removed; or the file is
// replaced by the input's bytes; now and then the file is replaced under the
// open store before it loads. The file lives in memory (/dev/shm) and the
// change is made on a copy in memory (database_image.hpp); most of an
// input's time is SQLite reading the schema on each connection, then the
// replay.
//
// Checks: an unchanged file loads to the chain that was saved (the accepting
// side: a reader that refuses a valid store, or replays it to another tip,
// fails here); each change gives exactly the refusal a model of the opening
// rules names, in the order the rules are applied: no metadata is an empty
// store, a foreign network or genesis is "stored chain does not identify
// ozra-testnet", a row that is not a block of its height and hash is refused
// with its height, a row missing in the middle leaves the next block without
// its parent, one missing at either end is "stored metadata does not match
// replayed chain". Bytes that are not a database are refused while opening.
//
// Coverage: node/src/adapters/consensus_store/chain_store.cpp node/src/adapters/consensus_store/block_rows.cpp
// Coverage: node/src/adapters/consensus_store/store_connection.cpp

#include <sqlite3.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/chain.hpp"
#include "consensus/json_forms.hpp"
#include "fixture_chain.hpp"
#include "database_image.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"
#include "quarantine.hpp"
#include "sqlite_memory.hpp"

namespace {

using namespace ozra;
using adapters::consensus_store::ConsensusChainStore;
using consensus::HeartbeatBlock;
using ozra::fuzz::FuzzInput;

// Six blocks (a ticket among them) keep the replay, most of an input's cost, short.
constexpr std::size_t MAX_BLOCKS = 6;

struct World {
    testing::ChainFixture fixture;
    std::vector<consensus::Chain> chains;  // the first k blocks, k = 0 .. MAX_BLOCKS
    std::vector<std::string> files;        // the bytes of the store's file holding each
};

const World& world() {
    static const World w = [] {
        World out;
        out.fixture = fuzz::load_fixture_chain();
        for (std::size_t k = 0; k <= MAX_BLOCKS; ++k) out.chains.push_back(fuzz::chain_of(out.fixture, k));
        // The store's writer runs once per chain; each input starts from a
        // copy of what it wrote, which costs a file write instead of a schema
        // and a transaction.
        for (std::size_t k = 0; k <= MAX_BLOCKS; ++k) {
            const auto path = fuzz::fresh_scratch() / "chain.sqlite3";
            {
                auto store = ConsensusChainStore::open(path);
                fuzz::expect(store.has_value());
                fuzz::expect(store->save(out.chains[k]).has_value());
            }
            // Nothing left in a journal beside it: the file alone is the store.
            fuzz::expect(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                                       std::filesystem::directory_iterator()) == 1);
            out.files.push_back(fuzz::read_file(path));
        }
        return out;
    }();
    return w;
}

// Writes the file of the store as saved, changed by one SQL statement with
// up to two bound values.
void change(const std::filesystem::path& path, std::string_view saved, std::string_view sql, auto bind) {
    fuzz::write_changed(path, saved, [&](adapters::sqlite::Connection& db) {
        auto statement = db.prepare(sql);
        return statement && bind(*statement) && statement->run().has_value();
    });
}

// The block of a height as the chain that was saved holds it.
HeartbeatBlock block_at(std::size_t height) {
    const auto& chain = world().chains[MAX_BLOCKS];
    return *chain.block(height == 0 ? consensus::chain_params().genesis_hash : world().fixture.blocks[height - 1].header.hash());
}

}  // namespace

// SQLite's pages come from one buffer of the process, its other memory from
// blocks it freed before, and its connections take no lookaside buffer of
// their own: under AddressSanitizer each fresh allocation of those was memory
// to fault in and fill, for every connection an input opens and every schema
// it reads.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::expect(fuzz::set_up_sqlite({.page_slots = 256, .lookaside = false, .one_thread = true}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = world();
    FuzzInput in(data, size);
    const std::size_t k = in.byte() % (MAX_BLOCKS + 1);
    const std::uint8_t kind = in.byte() % 10;
    const std::size_t row = k == 0 ? 0 : in.byte() % (k + 1);
    const std::string where = std::to_string(row);

    const auto& dir = fuzz::fresh_scratch();
    const auto path = dir / "chain.sqlite3";

    // What loading must give: the refusal's whole chain of messages, or its
    // first message when the rest is the JSON reader's or SQLite's own; none
    // for the saved chain; "empty" for a store without metadata.
    std::optional<std::string> refusal;
    std::optional<std::string> refusal_start;
    bool empty = false;
    switch (kind) {
        case 0: fuzz::write_file(path, w.files[k]); break;
        case 1: {
            const std::string id(in.take(in.byte() % 24));
            change(path, w.files[k], "UPDATE consensus_chain_metadata SET network_id = ?1",
                   [&](auto& s) { return s.bind_text(1, id).has_value(); });
            if (id != "ozra-testnet") refusal = "stored chain does not identify ozra-testnet";
            break;
        }
        case 2: {
            Hash32 genesis = consensus::chain_params().genesis_hash;
            genesis[in.byte() % 32] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
            change(path, w.files[k], "UPDATE consensus_chain_metadata SET genesis_hash = ?1",
                   [&](auto& s) { return s.bind_blob(1, genesis).has_value(); });
            refusal = "stored chain does not identify ozra-testnet";
            break;
        }
        case 3: {
            const std::uint64_t height = in.byte() % 32;
            change(path, w.files[k], "UPDATE consensus_chain_metadata SET height = ?1",
                   [&](auto& s) { return s.bind_u64(1, height).has_value(); });
            if (height != k) refusal = "stored metadata does not match replayed chain";
            break;
        }
        case 4:
            change(path, w.files[k], "DELETE FROM consensus_chain_blocks WHERE height = ?1",
                   [&](auto& s) { return s.bind_u64(1, row).has_value(); });
            // Without a row in the middle, the replay meets a block whose
            // parent it never saw; without the genesis row (the replay starts
            // from the pinned genesis) or the tip's, the count is short.
            if (row == 0 || row == k) {
                refusal = "stored metadata does not match replayed chain";
            } else {
                refusal = "validating stored block " + std::to_string(row + 1) + ": unknown block parent";
            }
            break;
        case 5: {
            // The row's JSON from the input; the model reads it with the
            // consensus JSON reader, as the node's other readers of blocks do.
            const std::string text(in.rest());
            change(path, w.files[k], "UPDATE consensus_chain_blocks SET block_json = ?1 WHERE height = ?2",
                   [&](auto& s) { return s.bind_blob(1, as_bytes(text)).has_value() && s.bind_u64(2, row).has_value(); });
            const auto block = json::parse<HeartbeatBlock>(text);
            if (!block) {
                refusal_start = "decoding block " + where;
            } else if (block->header.height != row || block->header.hash() != block_at(row).header.hash()) {
                refusal = "stored block " + where + " has inconsistent identity";
            } else if (!(*block == block_at(row))) {
                // The same header over another body: the replay refuses it,
                // except at height 0, where only the header is looked at.
                if (row != 0) refusal_start = "validating stored block " + where + ": ";
            }
            break;
        }
        case 6:
            change(path, w.files[k], "UPDATE consensus_chain_blocks SET block_json = CAST(block_json AS TEXT) WHERE height = ?1",
                   [&](auto& s) { return s.bind_u64(1, row).has_value(); });
            refusal_start = "reading block row: ";
            break;
        case 7: {
            Hash32 other = block_at(row).header.hash();
            other[in.byte() % 32] ^= 1;
            change(path, w.files[k], "UPDATE consensus_chain_blocks SET block_hash = ?1 WHERE height = ?2",
                   [&](auto& s) { return s.bind_blob(1, other).has_value() && s.bind_u64(2, row).has_value(); });
            refusal = "stored block " + where + " has inconsistent identity";
            break;
        }
        case 8:
            change(path, w.files[k], "DELETE FROM consensus_chain_metadata", [](auto&) { return true; });
            empty = true;
            break;
        default: {
            // The file is the input's bytes.
            const std::string_view bytes = in.rest();
            std::filesystem::remove(path);
            fuzz::write_file(path, bytes);
            auto store = ConsensusChainStore::open(path);
            if (!store) {
                fuzz::expect(store.error().chain().starts_with("creating chain schema: ") ||
                             store.error().chain().starts_with("opening chain database "));
                return 0;
            }
            // Whatever a file that opens holds, loading it answers without
            // failing in any other way, and an empty file is an empty store.
            auto loaded = store->load();
            if (bytes.empty()) fuzz::expect(loaded && !loaded->has_value());
            return 0;
        }
    }

    auto store = ConsensusChainStore::open(path);
    fuzz::expect(store.has_value());
    fuzz::expect(store->debug_text() == "ConsensusChainStore { path: \"" + path.string() + "\" }");
    if (in.byte() % 4 == 0) {
        // The file is replaced under the open store (a copy renamed over it):
        // loading reads the file now at the path, on a fresh connection.
        const auto copy = dir / "copy.sqlite3";
        // Not std::filesystem::copy_file: the kernel's copy it uses can be
        // interrupted by libFuzzer's timer signal, and then throws.
        fuzz::write_file(copy, fuzz::read_file(path));
        std::filesystem::rename(copy, path);
    }
    auto loaded = store->load();
    if (empty) {
        fuzz::expect(loaded && !loaded->has_value());
        return 0;
    }
    if (refusal || refusal_start) {
        fuzz::expect(!loaded);
        const std::string chain = loaded.error().chain();
        const bool as_modelled = refusal ? chain == *refusal : chain.starts_with(*refusal_start);
        if (!as_modelled) {
            std::fprintf(stderr, "refused with \"%s\", the model names \"%s\"\n", chain.c_str(),
                         (refusal ? *refusal : *refusal_start).c_str());
            __builtin_trap();
        }
        return 0;
    }
    fuzz::expect(loaded && loaded->has_value());
    const consensus::Chain& chain = **loaded;
    fuzz::expect(chain.tip_hash() == w.chains[k].tip_hash());
    fuzz::expect(chain.tip().height == k);
    const auto got = chain.canonical_blocks_after(std::nullopt);
    const auto saved = w.chains[k].canonical_blocks_after(std::nullopt);
    fuzz::expect(got.size() == saved.size());
    for (std::size_t i = 0; i < got.size(); ++i) fuzz::expect(*got[i] == *saved[i]);
    return 0;
}
