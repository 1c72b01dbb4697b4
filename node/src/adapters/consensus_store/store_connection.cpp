// Opening the chain store and its per-operation connections.

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/schema.hpp"

namespace ozra::adapters::consensus_store {

using sqlite::Connection;

Outcome<Connection> ConsensusChainStore::connect() const {
    return OZRA_TRY_CONTEXT(Connection::open(path_.string()), "opening chain database " + path_.string());
}

Outcome<Connection> ConsensusChainStore::connect_with_schema() const {
    Connection db = OZRA_TRY(connect());
    OZRA_TRY_CONTEXT(db.execute_batch(CHAIN_SCHEMA), "ensuring chain schema");
    return db;
}

Outcome<ConsensusChainStore> ConsensusChainStore::open(const std::filesystem::path& path) {
    ConsensusChainStore store(path);
    Connection db = OZRA_TRY(store.connect());
    OZRA_TRY_CONTEXT(db.execute_batch(CHAIN_SCHEMA), "creating chain schema");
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
