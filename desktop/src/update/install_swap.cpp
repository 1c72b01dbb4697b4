#include "update/install_swap.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ozra::desktop {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path) == 0 ? 0 : errno; }

}  // namespace

Result<void, std::string> check_install_dir_writable(const std::filesystem::path& install_dir) {
    struct stat st {};
    if (lstat(install_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected("the install directory " + install_dir.string() + " is not a directory");
    }
    const auto parent = install_dir.parent_path();
    for (const auto& dir : {parent, install_dir}) {
        if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return unexpected("cannot install the update: " + dir.string() + " is not writable by this user (" +
                              std::string(std::strerror(errno)) + ")");
        }
    }
    return {};
}

Result<StagingDir, std::string> StagingDir::create(const std::filesystem::path& install_dir) {
    const auto name = "." + install_dir.filename().string() + ".update-XXXXXX";
    std::string templ = (install_dir.parent_path() / name).string();
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return unexpected("could not create the staging directory beside " + install_dir.string() + ": " +
                          std::string(std::strerror(errno)));
    }
    return StagingDir(install_dir, std::filesystem::path(buffer.data()));
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : install_dir_(std::move(other.install_dir_)), path_(std::exchange(other.path_, {})) {}

StagingDir::~StagingDir() {
    if (!path_.empty()) (void)remove_tree(path_);
}

Result<void, std::string> StagingDir::exchange_with_install_dir() {
    struct stat st {};
    if (stat(install_dir_.c_str(), &st) != 0) {
        return unexpected("could not read the install directory: " + std::string(std::strerror(errno)));
    }
    if (chmod(path_.c_str(), st.st_mode & 07777) != 0) {
        return unexpected("could not set the staging directory's permissions: " + std::string(std::strerror(errno)));
    }
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, install_dir_.c_str(), RENAME_EXCHANGE) != 0) {
        return unexpected("could not swap in the new programs: " + std::string(std::strerror(errno)));
    }
    // The new programs are in place; a sync of the parent makes the exchange survive a crash.
    const int parent = open(install_dir_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        (void)fsync(parent);
        close(parent);
    }
    return {};
}

Result<void, std::string> remove_tree(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Result<void, std::string>{} : unexpected(std::string(std::strerror(errno)));
    const int status = nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (status != 0)
        return unexpected("could not remove " + path.string() + ": " + std::string(std::strerror(status > 0 ? status : errno)));
    return {};
}

}  // namespace ozra::desktop
