#pragma once
// The install directory and its swap: a private staging directory beside it
// receives the new programs, then one atomic exchange puts it in place.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace ozra::desktop {

// Fails at once, before anything is downloaded or stopped, when the user
// cannot create the staging directory beside the install directory or
// replace the programs in it.
Result<void, std::string> check_install_dir_writable(const std::filesystem::path& install_dir);

// A fresh directory beside the install directory, readable only by its
// owner, removed with its content unless it was swapped in.
class StagingDir {
public:
    static Result<StagingDir, std::string> create(const std::filesystem::path& install_dir);
    StagingDir(StagingDir&& other) noexcept;
    StagingDir& operator=(StagingDir&&) = delete;
    ~StagingDir();

    const std::filesystem::path& path() const { return path_; }

    // Gives the staging directory the install directory's permissions and
    // exchanges the two atomically; afterwards path() holds the old programs.
    Result<void, std::string> exchange_with_install_dir();

private:
    StagingDir(std::filesystem::path install_dir, std::filesystem::path path)
        : install_dir_(std::move(install_dir)), path_(std::move(path)) {}

    std::filesystem::path install_dir_;
    std::filesystem::path path_;
};

// Removes a directory tree without following links inside it.
Result<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace ozra::desktop
