#include "base/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/unique_fd.hpp"

namespace ozra {

namespace {

using Read = Result<std::optional<std::string>, FileReadError>;

Unexpected<FileReadError> system_failure(int err) {
    return Unexpected<FileReadError>{FileReadError{FileReadError::Kind::system, os_error(err)}};
}

// Reads in steps no larger than needed to tell "limit" from "limit + 1".
constexpr std::size_t STEP = 65536;

// Opens the entry for reading and makes sure it is a regular file: an
// invalid descriptor when there is none.
Result<UniqueFd, FileReadError> open_regular(const std::filesystem::path& path, struct stat& info) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; it
    // changes nothing for a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return UniqueFd{};
        return system_failure(errno);
    }
    if (::fstat(fd.get(), &info) != 0) return system_failure(errno);
    if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
    if (!S_ISREG(info.st_mode))
        return Unexpected<FileReadError>{FileReadError{FileReadError::Kind::not_regular, Error("not a regular file")}};
    return fd;
}

}  // namespace

Result<bool, FileReadError> regular_file_exists(const std::filesystem::path& path) {
    struct stat info;
    auto opened = open_regular(path, info);
    if (!opened) return Unexpected<FileReadError>{std::move(opened).error()};
    return opened->valid();
}

Read read_bounded_file(const std::filesystem::path& path, std::uint64_t limit) {
    struct stat info;
    auto opened = open_regular(path, info);
    if (!opened) return Unexpected<FileReadError>{std::move(opened).error()};
    const UniqueFd fd = std::move(opened).value();
    if (!fd.valid()) return std::optional<std::string>{};
    const auto too_large = [&] {
        return Unexpected<FileReadError>{FileReadError{
            FileReadError::Kind::too_large, Error("exceeds " + std::to_string(limit) + " bytes")}};
    };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > limit) return too_large();

    // Sized from the metadata; a file that turns out longer (or reports no
    // size, as some kernel files do) grows the buffer step by step.
    std::string content(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
            const std::uint64_t wanted = std::min<std::uint64_t>(cap, content.size() + STEP);
            content.resize(static_cast<std::size_t>(wanted));
        }
        const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > limit) return too_large();
    }
    content.resize(filled);
    content.shrink_to_fit();
    return std::optional<std::string>{std::move(content)};
}

}  // namespace ozra
