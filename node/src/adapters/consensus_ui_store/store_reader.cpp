#include "adapters/consensus_ui_store/store_reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/sqlite/connection.hpp"

namespace ozra::adapters::consensus_ui_store {

struct KeptEntry {
    std::string key;
    KeptAnswer answer;
};

struct KeptConnection {
    std::string path;
    std::optional<sqlite::FileIdentity> file;
    sqlite::Connection connection;
    // Declared after the connection: finalised before it closes.
    std::unordered_map<std::string, sqlite::Statement> statements;
    std::vector<sqlite::Statement*> used;
    // Answers made at `data_version`, most recently used first.
    std::optional<std::int64_t> data_version;
    std::vector<KeptEntry> answers;
    std::size_t answer_bytes = 0;
};

namespace {

// Most recently used first.
thread_local std::vector<std::unique_ptr<KeptConnection>> kept_connections;

Outcome<KeptConnection*> kept_for(const std::filesystem::path& path) {
    const std::string name = path.string();
    const std::optional<sqlite::FileIdentity> now = sqlite::file_identity(name);
    auto& kept = kept_connections;
    auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry->path == name; });
    if (found != kept.end()) {
        if (now && (*found)->file == now) {
            std::rotate(kept.begin(), found, found + 1);
            return kept.front().get();
        }
        kept.erase(found);
    }
    auto connection = OZRA_TRY_CONTEXT(sqlite::Connection::open_read_only(name), "opening UI database " + name);
    // The identity of the file the connection holds; none when SQLite cannot
    // vouch for it, so the next read opens again.
    std::optional<sqlite::FileIdentity> held = connection.main_file_identity(name);
    auto entry = std::make_unique<KeptConnection>(KeptConnection{name, held, std::move(connection), {}, {}, {}, {}, 0});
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

// The store's data version as this connection's current read sees it; read
// inside the read's transaction, so it names the state the read works on.
Outcome<std::int64_t> data_version(KeptConnection& kept) {
    sqlite::Statement* statement = OZRA_TRY(kept_statement(kept, "PRAGMA data_version"));
    if (!OZRA_TRY(statement->step())) return fail("the store gave no data version");
    const std::int64_t version = OZRA_TRY(statement->column_i64(0));
    OZRA_TRY(statement->reset());
    return version;
}

std::optional<KeptAnswer> kept_answer(KeptConnection& kept, std::int64_t version, std::string_view key) {
    if (kept.data_version != version) {
        kept.answers.clear();
        kept.answer_bytes = 0;
        kept.data_version = version;
        return std::nullopt;
    }
    auto found = std::find_if(kept.answers.begin(), kept.answers.end(),
                              [&](const KeptEntry& entry) { return entry.key == key; });
    if (found == kept.answers.end()) return std::nullopt;
    std::rotate(kept.answers.begin(), found, found + 1);
    return kept.answers.front().answer;
}

void keep_answer(KeptConnection& kept, std::string_view key, KeptAnswer answer) {
    if (answer.bytes > KEPT_ANSWER_BYTES_PER_CONNECTION) return;
    while (!kept.answers.empty() && (kept.answers.size() >= KEPT_ANSWERS_PER_CONNECTION ||
                                     kept.answer_bytes + answer.bytes > KEPT_ANSWER_BYTES_PER_CONNECTION)) {
        kept.answer_bytes -= kept.answers.back().answer.bytes;
        kept.answers.pop_back();
    }
    kept.answer_bytes += answer.bytes;
    kept.answers.insert(kept.answers.begin(), KeptEntry{std::string(key), std::move(answer)});
}

// Runs `body` in one read transaction on the kept connection, leaving no
// statement or transaction open. A read that fails inside its transaction
// (a row the queries refuse, a table gone) keeps the connection once its
// rollback has left it as a finished read does; a connection whose own steps
// failed (beginning, rolling back, committing) is not trusted with the next
// read.
template <class T>
Outcome<T> in_read_transaction(KeptConnection* kept, const std::function<Outcome<T>(KeptConnection&)>& body) {
    bool sound = false;
    auto outcome = [&]() -> Outcome<T> {
        OZRA_TRY(run_kept(*kept, "BEGIN"));
        Outcome<T> result = body(*kept);
        finish_statements(*kept);
        if (!result) {
            sound = run_kept(*kept, "ROLLBACK").has_value() && sqlite3_get_autocommit(kept->connection.handle()) != 0;
            return result;
        }
        OZRA_TRY(run_kept(*kept, "COMMIT"));
        return result;
    }();
    if (!outcome && !sound) forget(kept);
    return outcome;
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
    auto done = in_read_transaction<bool>(kept, [&](KeptConnection& connection) -> Outcome<bool> {
        StoreReader reader(connection);
        OZRA_TRY(read(reader));
        return true;
    });
    if (!done) return Unexpected{std::move(done.error())};
    return {};
}

Outcome<std::shared_ptr<const void>> read_store_kept(const std::filesystem::path& path, std::string_view key,
                                                     const std::function<Outcome<KeptAnswer>(StoreReader&)>& read) {
    // Taken before the read transaction begins, so that the answer is never
    // shared under an epoch older than what it read.
    const std::optional<std::uint64_t> epoch = read_epoch(path);
    KeptConnection* kept = OZRA_TRY(kept_for(path));
    auto answer = in_read_transaction<KeptAnswer>(kept, [&](KeptConnection& connection) -> Outcome<KeptAnswer> {
        const std::int64_t version = OZRA_TRY(data_version(connection));
        if (auto found = kept_answer(connection, version, key)) return std::move(*found);
        StoreReader reader(connection);
        KeptAnswer made = OZRA_TRY(read(reader));
        keep_answer(connection, key, made);
        return made;
    });
    if (!answer) return Unexpected{std::move(answer.error())};
    if (epoch) share_answer(path, key, *epoch, *answer);
    return std::move(answer->value);
}

}  // namespace ozra::adapters::consensus_ui_store
