#pragma once
// Reading a whole small file that someone else may have put in our place: a
// FIFO, a device or a socket under the expected name must neither block the
// reader nor feed it without end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace ozra {

// Why a bounded read failed. `cause` is the bare reason, without the path, for
// the caller to wrap in its own words.
struct FileReadError {
    enum class Kind {
        system,       // an open, fstat or read failure (os error; a directory is EISDIR)
        not_regular,  // a FIFO, socket or device: "not a regular file"
        too_large,    // more than the limit
    };
    Kind kind;
    Error cause;
};

// The whole file, or none when no file of that name exists (a dangling
// symbolic link included). The file is opened without blocking (a symbolic
// link to a regular file reads like the file itself); it must be a regular
// file by its open descriptor, at most `limit` bytes by its size, and at most `limit`
// + 1 bytes are ever read, so a file that grows meanwhile is still refused.
Result<std::optional<std::string>, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                                   std::uint64_t limit);

// Whether a regular file of that name exists, tested on a descriptor opened
// without blocking: false when there is none, an error (of the kinds above)
// when the entry is something else or cannot be opened. For files handed to
// a library that would open them itself and wait on a FIFO.
Result<bool, FileReadError> regular_file_exists(const std::filesystem::path& path);

}  // namespace ozra
