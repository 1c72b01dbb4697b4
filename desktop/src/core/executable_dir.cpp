/*
 * Finds the folder of the running program from the /proc/self/exe link, not from argv[0] or the
 * working directory, and builds paths in it.
 */
#include "core/executable_dir.hpp"

#include <system_error>

namespace ozra::desktop {

Result<std::filesystem::path, std::string> own_program_dir() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return unexpected("could not find the desktop's own program: " + error.message());
    return self.parent_path();
}

Result<std::filesystem::path, std::string> program_beside_self(std::string_view name) {
    auto dir = own_program_dir();
    if (!dir) return unexpected(dir.error());
    // Whether the file exists is not checked here.
    return *dir / name;
}

}  // namespace ozra::desktop
