#pragma once
// Programs that ship with the desktop are found beside its own executable,
// never through the search path.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

Result<std::filesystem::path, std::string> program_beside_self(std::string_view name);

}  // namespace ozra::desktop
