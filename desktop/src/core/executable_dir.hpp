#pragma once
// Programs that ship with the desktop are found beside its own executable,
// never through the search path; its other files relative to that folder.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

// The folder that holds the desktop's own program.
Result<std::filesystem::path, std::string> own_program_dir();

Result<std::filesystem::path, std::string> program_beside_self(std::string_view name);

}  // namespace ozra::desktop
