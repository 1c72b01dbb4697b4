// Opening the chain store and the connection its copies share.

#include "adapters/consensus_store/chain_store.hpp"

#include "adapters/consensus_store/schema.hpp"
#include "adapters/consensus_store/store_session.hpp"

namespace ozra::adapters::consensus_store {

using sqlite::Connection;

namespace {

Outcome<Connection> connect(const std::filesystem::path& path) {
    return OZRA_TRY_CONTEXT(Connection::open(path.string()), "opening chain database " + path.string());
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
    OZRA_TRY_CONTEXT(opened.execute_batch(CHAIN_SCHEMA), "ensuring chain schema");
    keep(std::move(opened), path);
    return {};
}

ConsensusChainStore::ConsensusChainStore(std::filesystem::path path)
    : path_(std::move(path)), session_(std::make_shared<StoreSession>()) {}

Outcome<ConsensusChainStore> ConsensusChainStore::open(const std::filesystem::path& path) {
    ConsensusChainStore store(path);
    Connection db = OZRA_TRY(connect(path));
    OZRA_TRY_CONTEXT(db.execute_batch(CHAIN_SCHEMA), "creating chain schema");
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
