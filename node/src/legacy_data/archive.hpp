#pragma once
// Moves data files of older layouts, or of the other network, aside at
// start-up so that they are never read as current. Nothing is deleted and no
// move ever replaces an existing entry.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"

namespace ozra::legacy_data {

// (old path, new path) of one move.
using MovedFile = std::pair<std::filesystem::path, std::filesystem::path>;

// Archives the legacy files of the data directory; answers the moves in the
// order they happened. The selected network must already be fixed.
Outcome<std::vector<MovedFile>> archive(const std::filesystem::path& data_dir);

// True when the database lists a table of this name.
Outcome<bool> table_exists(adapters::sqlite::Connection& connection, std::string_view name);

// The first of NAME.backup, NAME.backup.1, NAME.backup.2, … beside `path` that
// names no directory entry.
std::filesystem::path available_backup_path(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` already exists, and records the pair.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::vector<MovedFile>& moved);

}  // namespace ozra::legacy_data
