// Opening the chain store and the connection its copies share.

#include "adapters/consensus_store/chain_store.hpp"

#include "adapters/consensus_store/schema.hpp"
#include "adapters/consensus_store/store_session.hpp"
#include "adapters/sqlite/transaction.hpp"

namespace ozra::adapters::consensus_store {

using sqlite::Connection;

namespace {

// SQLite keeps every page this connection wrote or read, up to its cache
// bound (2,000 KiB by default), and the connection lives as long as the node:
// the cache grew with the file, a few KiB a block, until the file passed the
// bound. Blocks are written once and read back rarely (the chain holds its
// recent blocks itself, and a read of an old one comes in height order), so
// what a save or a lookup needs again is the few pages on the trees' paths;
// the kernel's file cache holds the rest.
constexpr const char* CHAIN_CACHE_BOUND = "PRAGMA cache_size = -256";  // KiB

Outcome<Connection> connect(const std::filesystem::path& path) {
    return OZRA_TRY_CONTEXT(Connection::open(path.string()), "opening chain database " + path.string());
}

// The batch in one transaction that holds the write lock from its start, so
// that it waits for another writer as any write does.
Status create_schema(Connection& db) {
    sqlite::Transaction transaction = OZRA_TRY(sqlite::Transaction::begin_immediate(db));
    OZRA_TRY(db.execute_batch(CHAIN_SCHEMA));
    return transaction.commit();
}

// The schema first, so that a file that is no database fails there as before.
// Reading the schema, which a connection does once anyway, shows whether the
// batch has anything to create. Tables are never dropped, so on a store opened
// before it has not, and its statements (each a read of the file under its
// lock, with nothing to create) are skipped. A schema that cannot be read
// leaves the check false, and the batch meets the failure.
Status set_up(Connection& db, const char* context) {
    if (!db.has_tables(CHAIN_TABLES)) OZRA_TRY_CONTEXT(create_schema(db), context);
    OZRA_TRY_CONTEXT(db.execute(CHAIN_CACHE_BOUND), context);
    return {};
}

}  // namespace

void StoreSession::set_aside() {
    statements.clear();
    if (!former) former = std::move(db);
    close();
}

void StoreSession::keep(Connection connection, const std::filesystem::path& path) {
    opened_file = connection.main_file_identity(path.string());
    db = std::move(connection);
}

Status StoreSession::ensure_open(const std::filesystem::path& path) {
    if (db) return {};
    Connection opened = OZRA_TRY(connect(path));
    OZRA_TRY(set_up(opened, "ensuring chain schema"));
    keep(std::move(opened), path);
    return {};
}

ConsensusChainStore::ConsensusChainStore(std::filesystem::path path)
    : path_(std::move(path)), session_(std::make_shared<StoreSession>()) {}

Outcome<ConsensusChainStore> ConsensusChainStore::open(const std::filesystem::path& path) {
    ConsensusChainStore store(path);
    Connection db = OZRA_TRY(connect(path));
    OZRA_TRY(set_up(db, "creating chain schema"));
    store.session_->keep(std::move(db), path);
    return store;
}

std::string ConsensusChainStore::debug_text() const {
    // The record's debug form: its name and its one field, the path quoted.
    std::string text = "ConsensusChainStore { path: \"";
    for (char c : path_.string()) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\" }";
}

}  // namespace ozra::adapters::consensus_store
