/*
 * Writes a buffer to a newly created file next to the target, flushes and closes it, renames it
 * over the target, then flushes the parent directory. That order matters: a rename before the
 * flush could leave the target's name on content that never reached the device. Every failure up
 * to the rename unlinks the new file, so only a process that dies in between leaves one behind.
 * The cleanup pass recognises such orphans through temporary_path, the same function that names
 * them for the writer. It cannot tell an orphan from a file still being written.
 */
#include "adapters/consensus_local_state/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/unique_fd.hpp"

namespace ozra::adapters::consensus_local_state {

namespace fs = std::filesystem;

namespace {

// Fresh names after a collision with an existing entry; 64 random bits make
// even one repeat a sign of something planted rather than chance.
constexpr int NAME_ATTEMPTS = TEMPORARY_NAME_ATTEMPTS;

// Returns 0 or the errno value of the failure, which the callers turn into an Error. A flush
// interrupted by a signal is started again.
int sync_to_device(int fd) {
    // fsync on Linux reaches the device; the macOS build would need F_FULLFSYNC here.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

Outcome<TemporaryNameBytes> random_name_bytes() {
    TemporaryNameBytes bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        return fail("reading system randomness: " + os_error(errno).chain());
    return bytes;
}

// One write may take fewer bytes than offered, so the loop goes on from `written`: if 6 of 10
// bytes are taken, the next call offers the 4 bytes at offset 6. An empty buffer makes no call and
// succeeds.
Status write_all(int fd, ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected{os_error(errno)};
        }
        // A return of zero sets no errno, hence the error code 0. Without this exit the loop would
        // repeat with no progress.
        if (n == 0) return fail("failed to write whole buffer", ErrorCode{ErrorCode::Domain::os, 0});
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes, flushes and closes the new file; any failure removes it.
Status fill_and_close(UniqueFd file, const fs::path& temporary, ByteView bytes) {
    // The lambda gathers the three possible failures into one result, so the cleanup below stands
    // in one place. The result of close counts too, because some file systems report a failed
    // write only there.
    auto filled = [&]() -> Status {
        OZRA_TRY(write_all(file.get(), bytes));
        if (const int err = sync_to_device(file.get())) return Unexpected{os_error(err)};
        if (const int err = file.close()) return Unexpected{os_error(err)};
        return {};
    }();
    if (!filled) {
        file.close();
        ::unlink(temporary.c_str());
        return Unexpected{std::move(filled).error().context("writing " + temporary.string())};
    }
    return {};
}

// Flushing a directory makes its entries durable, here the name that a rename just changed.
// O_DIRECTORY makes the open fail on anything else.
Status sync_directory(const fs::path& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Unexpected{os_error(errno)};
    if (const int err = sync_to_device(dir.get())) return Unexpected{os_error(err)};
    return {};
}

}  // namespace

fs::path temporary_path(const fs::path& target, const TemporaryNameBytes& random) {
    fs::path temporary = target;
    // replace_extension adds the dot itself and swaps only the last extension: "pool.json" becomes
    // "pool.tmp-" and 16 digits, "instance-id" becomes "instance-id.tmp-" and 16 digits. The
    // directory part stays, which keeps the later rename within one directory.
    temporary.replace_extension("tmp-" + hex(random));
    return temporary;
}

Status write_atomically(const fs::path& target, ByteView bytes) {
    return write_atomically_named(target, bytes, random_name_bytes);
}

Status write_atomically_named(const fs::path& target, ByteView bytes, const TemporaryNameSource& names) {
    // The temporary file is always new: created exclusively, never through a
    // link, under a name nobody can guess, so nothing planted beside the
    // target can redirect the write.
    fs::path temporary;
    UniqueFd file;
    // Only a name that already exists leads to another attempt; any other open failure returns at
    // once, since a new name would not help.
    for (int attempt = 0; attempt < NAME_ATTEMPTS && !file.valid(); ++attempt) {
        temporary = temporary_path(target, OZRA_TRY(names()));
        file = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file.valid() && errno != EEXIST)
            return Unexpected{os_error(errno).context("writing " + temporary.string())};
    }
    // Reached only when every attempt met an existing entry, so EEXIST is given directly instead
    // of being read from errno.
    if (!file.valid()) return Unexpected{os_error(EEXIST).context("writing " + temporary.string())};
    // Ownership of the descriptor moves into the call, which has closed it by the time it returns.
    // On failure it has also removed the temporary file, so nothing is left to undo here.
    OZRA_TRY(fill_and_close(std::move(file), temporary, bytes));

    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // The error is built before the unlink, which may overwrite errno.
        Error error = os_error(errno).context("replacing " + target.string());
        ::unlink(temporary.c_str());
        return Unexpected{std::move(error)};
    }
    // The rename is durable only once the directory entry itself reached the device.
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        // A failure here is reported although the target already has its new content, so an error
        // from this function does not prove that the old content is still in place.
        if (auto synced = sync_directory(parent); !synced)
            return Unexpected{std::move(synced).error().context("syncing " + parent.string())};
    }
    return {};
}

namespace {

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` is a temporary name of `target`: its prefix and then the
// hexadecimal digits of the random bytes.
bool is_temporary_of(const std::string& name, const fs::path& target) {
    // The zero bytes only give a sample name of the right length and prefix. For "pool.json" it
    // has 25 characters, and 25 - 16 leaves the 9 of "pool.tmp-" to compare.
    const std::string digits_zero = temporary_path(target, TemporaryNameBytes{}).filename().string();
    const std::size_t prefix = digits_zero.size() - 2 * TEMPORARY_NAME_BYTES;
    // The equal length is tested first, which keeps `prefix` within `name` for the substr that
    // follows.
    return name.size() == digits_zero.size() && name.compare(0, prefix, digits_zero, 0, prefix) == 0 &&
           is_lower_hex(std::string_view(name).substr(prefix));
}

}  // namespace

void remove_leftover_temporaries(const std::vector<fs::path>& targets) {
    std::vector<fs::path> directories;
    for (const auto& target : targets) {
        const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        // Targets that share a directory cause only one scan of it.
        if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
            directories.push_back(directory);
        }
    }
    for (const auto& directory : directories) {
        std::error_code error;
        // Matches are collected first and unlinked after the scan, so the directory does not
        // change under its own iterator.
        std::vector<fs::path> leftovers;
        // An error ends the scan of this directory without being reported; what was found until
        // then is still removed.
        for (fs::directory_iterator entries(directory, error); !error && entries != fs::directory_iterator();
             entries.increment(error)) {
            const fs::directory_entry& entry = *entries;
            const std::string name = entry.path().filename().string();
            const bool ours = std::any_of(targets.begin(), targets.end(), [&](const fs::path& target) {
                const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
                return parent == directory && is_temporary_of(name, target);
            });
            std::error_code kind_error;
            // symlink_status does not follow links, so a link with a matching name is not taken
            // for a regular file and stays.
            if (ours && entry.symlink_status(kind_error).type() == fs::file_type::regular) {
                leftovers.push_back(entry.path());
            }
        }
        for (const auto& leftover : leftovers) ::unlink(leftover.c_str());
    }
}

}  // namespace ozra::adapters::consensus_local_state
