#include "adapters/consensus_local_state/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace ozra::adapters::consensus_local_state {

namespace fs = std::filesystem;

namespace {

Error reading(const fs::path& path, int err) { return os_error(err).context("reading " + path.string()); }

Error raw(const fs::path&, int err) { return os_error(err); }

Error too_large(const fs::path& path, std::uint64_t limit) {
    return Error(path.string() + " exceeds " + std::to_string(limit) + " bytes");
}

// Reads at most `limit` + 1 bytes, so a file that grows after its size was
// checked still cannot make the read unbounded.
Outcome<std::optional<std::string>> read_up_to(const fs::path& path, std::uint64_t limit, std::uint64_t size_hint,
                                               Error (*os_failure)(const fs::path&, int) = reading) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Unexpected{os_failure(path, errno)};
    }
    // Read straight into the string, sized from the metadata and grown when
    // the file turns out longer.
    std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, limit) + 1), '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) content.resize(content.size() + std::max<std::size_t>(content.size(), 65536));
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Unexpected{os_failure(path, err)};
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > limit) {
            ::close(fd);
            return Unexpected{too_large(path, limit)};
        }
    }
    content.resize(filled);
    ::close(fd);
    return std::optional<std::string>{std::move(content)};
}

}  // namespace

Outcome<std::optional<std::string>> read_limited(const fs::path& path, std::uint64_t limit) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Unexpected{reading(path, errno)};
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > limit) return Unexpected{too_large(path, limit)};
    return read_up_to(path, limit, size);
}

Outcome<std::optional<std::string>> read_whole(const fs::path& path) {
    return read_up_to(path, std::numeric_limits<std::uint64_t>::max(), 0);
}

Outcome<std::optional<std::string>> read_entire_file(const fs::path& path) {
    return read_up_to(path, std::numeric_limits<std::uint64_t>::max(), 0, raw);
}

}  // namespace ozra::adapters::consensus_local_state
