#pragma once
// Putting a release's programs in place. The install directory may be shared
// with anything (~/.local/bin, /usr/local/bin, a build folder), so only the
// programs the release names are replaced, each by one atomic exchange with
// its new version, which was written and synced on the same file system.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

// Fails at once, before anything is downloaded or stopped, when the user
// cannot create the staging directory in the install directory or replace
// the programs in it.
Result<void, std::string> check_install_dir_writable(const std::filesystem::path& install_dir);

// Runs after each program has been exchanged; an error undoes the exchanges
// made so far. Only tests set one.
using AfterReplacing = std::function<Result<void, std::string>(std::string_view program)>;

// A fresh directory inside the install directory, readable only by its
// owner, that receives the unpacked release and afterwards keeps the old
// programs until all new ones are in place; removed with its content.
class StagingDir {
public:
    static Result<StagingDir, std::string> create(const std::filesystem::path& install_dir);
    StagingDir(StagingDir&& other) noexcept;
    StagingDir& operator=(StagingDir&&) = delete;
    ~StagingDir();

    const std::filesystem::path& path() const { return path_; }

    // Exchanges each named program of the staging directory with the one of
    // the same name in the install directory (a missing one is just moved in).
    // On any failure every exchange made is undone, so the old programs are
    // all back in place; nothing else in the install directory is touched.
    Result<void, std::string> replace_programs(std::span<const std::string_view> programs,
                                               const AfterReplacing& after_replacing = {});

private:
    StagingDir(std::filesystem::path install_dir, std::filesystem::path path)
        : install_dir_(std::move(install_dir)), path_(std::move(path)) {}

    std::filesystem::path install_dir_;
    std::filesystem::path path_;
};

// Removes a directory tree without following links inside it.
Result<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace ozra::desktop
