#pragma once
// Every HTTP and P2P connection holds a descriptor; the common soft limit of
// 1,024 (256 on some systems) is below what the listeners' permits allow.

#include <sys/resource.h>

#include <optional>
#include <string>

namespace ozra::adapters::http_listener {

inline constexpr rlim_t OPEN_FILE_TARGET = 10240;

// The soft limit to set for these limits, or none when it stays: the smaller
// of the hard limit and 10,240, and only ever a raise.
std::optional<rlim_t> raised_soft_limit(rlim_t soft, rlim_t hard);

// Raises the soft open-file limit towards 10,240; a failed raise prints
// "raising the open-file limit failed: {}" and is otherwise ignored.
void raise_open_file_limit();

}  // namespace ozra::adapters::http_listener
