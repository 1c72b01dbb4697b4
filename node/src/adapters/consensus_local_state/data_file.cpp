/*
 * Both public readers pass through read_with and differ only in whether a failure gets the path as
 * context.
 */
#include "adapters/consensus_local_state/data_file.hpp"

#include "base/file_reader.hpp"

namespace ozra::adapters::consensus_local_state {

namespace fs = std::filesystem;

namespace {

Outcome<std::optional<std::string>> read_with(const fs::path& path, std::uint64_t limit, bool name_the_read) {
    auto read = read_bounded_file(path, limit);
    if (read) return std::move(read).value();
    FileReadError failure = std::move(read).error();
    // The size failure is handled before the flag is looked at, so both readers report it in the
    // same words, path included. Other failures keep their cause, with or without the added
    // context.
    if (failure.kind == FileReadError::Kind::too_large)
        return fail(path.string() + " exceeds " + std::to_string(limit) + " bytes");
    if (!name_the_read) return Unexpected{std::move(failure.cause)};
    return Unexpected{std::move(failure.cause).context("reading " + path.string())};
}

}  // namespace

Outcome<std::optional<std::string>> read_limited(const fs::path& path, std::uint64_t limit) {
    return read_with(path, limit, true);
}

Outcome<std::optional<std::string>> read_limited_bare(const fs::path& path, std::uint64_t limit) {
    return read_with(path, limit, false);
}

}  // namespace ozra::adapters::consensus_local_state
