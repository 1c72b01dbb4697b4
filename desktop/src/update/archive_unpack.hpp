#pragma once
// Unpacks a release archive (gzip-compressed tar) from memory into an empty
// directory, refusing every entry that could reach outside it or carry
// special files, so that the bytes written are exactly those verified.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace ozra::desktop {

// The programs a release consists of: the archive must hold each as an
// executable file at its top, and an install replaces these and nothing else.
inline constexpr std::array<std::string_view, 2> RELEASE_PROGRAMS{"ozra-desktop", "ozra-sidecar"};

struct ArchiveLimits {
    std::size_t max_entries = 10'000;
    // The unpacked size of all regular files together.
    std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
};

// Only regular files, directories and links that stay inside are taken;
// absolute names, "..", hard links, device nodes, FIFOs and sockets fail.
// Set-id and sticky bits and group/other write bits are dropped. `dir` is an
// empty directory the caller removes on failure.
Result<void, std::string> unpack_archive(ByteView archive, const std::filesystem::path& dir,
                                         const ArchiveLimits& limits);

}  // namespace ozra::desktop
