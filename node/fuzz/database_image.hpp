#pragma once
// How the store targets prepare and read back the files they hand to the
// store: the changes a target makes to a store's file before opening it, and
// the reads of what the store left, are the target's own work, not the
// readers'. Made on a file they cost a journal file written and removed, its
// locks and a page read per page; made on a copy in memory, SQLite's
// deserialized image, they cost the SQL alone. The file the store opens is
// written whole from that image.

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "adapters/sqlite/connection.hpp"
#include "scratch_dir.hpp"

namespace ozra::fuzz {

// A connection to a copy in memory of the database whose file holds `bytes`.
inline adapters::sqlite::Connection connect_to_image(std::string_view bytes) {
    auto db = adapters::sqlite::Connection::open(":memory:");
    expect(db.has_value());
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size() ? bytes.size() : 1));
    expect(copy != nullptr);
    std::memcpy(copy, bytes.data(), bytes.size());
    expect(sqlite3_deserialize(db->handle(), "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                               static_cast<sqlite3_int64>(bytes.size()),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) == SQLITE_OK);
    return std::move(*db);
}

// Writes at `path` the database of `bytes` changed by `change` (connection)
// -> bool, straight from the image the connection holds: a copy would be
// fresh memory to fill for every file written.
template <class Change>
void write_changed(const std::filesystem::path& path, std::string_view bytes, Change&& change) {
    auto db = connect_to_image(bytes);
    expect(change(db));
    sqlite3_int64 size = 0;
    const unsigned char* image = sqlite3_serialize(db.handle(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    expect(image != nullptr);
    write_file(path, std::string_view(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size)));
}

}  // namespace ozra::fuzz
