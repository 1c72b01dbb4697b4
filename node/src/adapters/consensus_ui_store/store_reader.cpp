#include "adapters/consensus_ui_store/store_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/sqlite/connection.hpp"

namespace ozra::adapters::consensus_ui_store {

struct KeptConnection {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    sqlite::Connection connection;
    // Declared after the connection: finalised before it closes.
    std::unordered_map<std::string, sqlite::Statement> statements;
    std::vector<sqlite::Statement*> used;
};

namespace {

// Most recently used first.
thread_local std::vector<std::unique_ptr<KeptConnection>> kept_connections;

Outcome<KeptConnection*> kept_for(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat file {};
    const bool exists = ::stat(name.c_str(), &file) == 0;
    auto& kept = kept_connections;
    auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry->path == name; });
    if (found != kept.end()) {
        if (exists && (*found)->device == file.st_dev && (*found)->inode == file.st_ino) {
            std::rotate(kept.begin(), found, found + 1);
            return kept.front().get();
        }
        kept.erase(found);
    }
    auto connection = OZRA_TRY_CONTEXT(sqlite::Connection::open_read_only(name), "opening UI database " + name);
    // The identity of the file the connection holds; a file replaced between
    // the look and the open only costs one more open at the next read.
    if (::stat(name.c_str(), &file) != 0) file = {};
    auto entry = std::make_unique<KeptConnection>(KeptConnection{name, file.st_dev, file.st_ino, std::move(connection), {}, {}});
    if (kept.size() >= KEPT_STORES_PER_THREAD) kept.pop_back();
    kept.insert(kept.begin(), std::move(entry));
    return kept.front().get();
}

void forget(const KeptConnection* gone) {
    auto& kept = kept_connections;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry.get() == gone; }),
               kept.end());
}

Outcome<sqlite::Statement*> kept_statement(KeptConnection& kept, std::string_view sql) {
    auto found = kept.statements.find(std::string(sql));
    if (found == kept.statements.end()) {
        auto prepared = OZRA_TRY(kept.connection.prepare_persistent(sql));
        found = kept.statements.emplace(std::string(sql), std::move(prepared)).first;
    }
    OZRA_TRY(found->second.reset());
    found->second.clear_bindings();
    return &found->second;
}

Status run_kept(KeptConnection& kept, std::string_view sql) {
    sqlite::Statement* statement = OZRA_TRY(kept_statement(kept, sql));
    return statement->run();
}

// Leaves every statement of the read done, so that no read lock outlives it.
void finish_statements(KeptConnection& kept) {
    for (auto* statement : kept.used) {
        (void)statement->reset();
        statement->clear_bindings();
    }
    kept.used.clear();
}

}  // namespace

Outcome<sqlite::Statement*> StoreReader::prepare(std::string_view sql) {
    sqlite::Statement* statement = OZRA_TRY(kept_statement(kept_, sql));
    if (std::find(kept_.used.begin(), kept_.used.end(), statement) == kept_.used.end()) {
        kept_.used.push_back(statement);
    }
    return statement;
}

Status read_store(const std::filesystem::path& path, const std::function<Status(StoreReader&)>& read) {
    KeptConnection* kept = OZRA_TRY(kept_for(path));
    auto outcome = [&]() -> Status {
        OZRA_TRY(run_kept(*kept, "BEGIN"));
        StoreReader reader(*kept);
        Status result = read(reader);
        finish_statements(*kept);
        if (!result) {
            (void)run_kept(*kept, "ROLLBACK");
            return result;
        }
        return run_kept(*kept, "COMMIT");
    }();
    // A connection that failed once is not trusted with the next read.
    if (!outcome) forget(kept);
    return outcome;
}

}  // namespace ozra::adapters::consensus_ui_store
