/*
 * Swaps new programs into a directory through a staging directory created inside it, which keeps
 * both on one file system as renaming requires. StagingDir owns that directory: create makes it,
 * the caller fills it through path(), replace_programs exchanges the files, and the destructor
 * removes whatever it then holds. After a successful replacement that is the old programs. A
 * failure part way runs the recorded exchanges backwards before the error is returned.
 */
#include "update/install_swap.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.hpp"

namespace ozra::desktop {
namespace {

// nftw stops at the first non-zero return and passes it on, so returning errno carries the cause
// out to remove_tree. remove() deletes files as well as emptied directories.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path) == 0 ? 0 : errno; }

std::string errno_text() { return std::strerror(errno); }

Result<UniqueFd, std::string> open_dir(const std::filesystem::path& dir) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the
    // renames work on the directory itself.
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return unexpected("could not open " + dir.string() + ": " + errno_text());
    return fd;
}

// One program put in place: exchanged with the old one, or moved in where there was none.
struct Replaced {
    std::string name;
    bool exchanged;
};

}  // namespace

Result<void, std::string> check_install_dir_writable(const std::filesystem::path& install_dir) {
    struct stat st {};
    if (lstat(install_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected("the install directory " + install_dir.string() + " is not a directory");
    }
    // Creating and renaming entries needs write and search permission on the directory, not on the
    // files in it. AT_EACCESS asks for the effective user, whose rights the later calls use.
    if (faccessat(AT_FDCWD, install_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return unexpected("cannot install the update: " + install_dir.string() + " is not writable by this user (" +
                          errno_text() + ")");
    }
    return {};
}

Result<StagingDir, std::string> StagingDir::create(const std::filesystem::path& install_dir) {
    std::string templ = (install_dir / ".ozra-update-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return unexpected("could not create the staging directory in " + install_dir.string() + ": " + errno_text());
    }
    return StagingDir(install_dir, std::filesystem::path(buffer.data()));
}

// The source's path must end up empty, because the destructor takes an empty path as nothing to
// remove. Otherwise a moved-from object could delete the directory its new owner still uses.
StagingDir::StagingDir(StagingDir&& other) noexcept
    : install_dir_(std::move(other.install_dir_)), path_(std::exchange(other.path_, {})) {}

StagingDir::~StagingDir() {
    if (!path_.empty()) (void)remove_tree(path_);
}

Result<void, std::string> StagingDir::replace_programs(std::span<const std::string_view> programs,
                                                       const AfterReplacing& after_replacing) {
    auto install = open_dir(install_dir_);
    if (!install) return unexpected(std::move(install).error());
    auto staging = open_dir(path_);
    if (!staging) return unexpected(std::move(staging).error());
    const int to = install->get();
    const int from = staging->get();

    // A directory of the same name would be swapped into the staging
    // directory and removed with it: refused before anything moves.
    for (const auto program : programs) {
        const std::string name(program);
        struct stat st {};
        // The link itself is examined, not its target: a symbolic link is exchanged like a file,
        // and a missing name passes because the program will simply be moved in.
        if (fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                return unexpected("cannot replace " + (install_dir_ / name).string() + ": it is not a file");
            }
        } else if (errno != ENOENT) {
            return unexpected("cannot replace " + (install_dir_ / name).string() + ": " + errno_text());
        }
    }

    std::vector<Replaced> replaced;
    // Goes from the newest replacement to the oldest. A second exchange restores both files, and a
    // program that had no predecessor moves back to staging. One failed step adds to the message
    // but does not stop the rest.
    const auto undo = [&](std::string error) -> Result<void, std::string> {
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            const char* name = it->name.c_str();
            const int moved = it->exchanged ? renameat2(from, name, to, name, RENAME_EXCHANGE)
                                             : renameat2(to, name, from, name, RENAME_NOREPLACE);
            if (moved != 0) error += "; the old " + it->name + " could not be put back: " + errno_text();
        }
        (void)fsync(to);
        return unexpected(std::move(error));
    };

    for (const auto program : programs) {
        const std::string name(program);
        bool exchanged = true;
        if (renameat2(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) != 0) {
            const int exchange_error = errno;
            exchanged = false;
            // ENOENT says one of the two names is missing. If it is the installed one, the plain
            // move succeeds; if it is the staged one, the move fails too. RENAME_NOREPLACE keeps a
            // file that appeared in the meantime from being overwritten.
            if (exchange_error != ENOENT || renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
                // The exchange's own error is put back for the message, since building strings or
                // other calls may change errno.
                if (exchange_error != ENOENT) errno = exchange_error;
                return undo("could not put the new " + name + " in place: " + errno_text());
            }
        }
        // Recorded before the callback runs, so that an error from the callback undoes this
        // program as well.
        replaced.push_back({name, exchanged});
        if (after_replacing) {
            if (auto went_on = after_replacing(program); !went_on) return undo(std::move(went_on).error());
        }
    }
    // The new names must outlive a crash before the old programs go with the staging directory.
    if (fsync(to) != 0) return undo("could not sync " + install_dir_.string() + ": " + errno_text());
    return {};
}

Result<void, std::string> remove_tree(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Result<void, std::string>{} : unexpected(errno_text());
    // FTW_DEPTH visits a directory after its content, as remove() only deletes empty ones.
    // FTW_PHYS reports links instead of following them, so only the link goes.
    const int status = nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    // A positive status is the errno from remove_entry; -1 is a failure of nftw itself, with the
    // cause in errno.
    if (status != 0)
        return unexpected("could not remove " + path.string() + ": " + std::string(std::strerror(status > 0 ? status : errno)));
    return {};
}

}  // namespace ozra::desktop
