#include "adapters/consensus_local_state/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace ozra::adapters::consensus_local_state {

namespace fs = std::filesystem;

namespace {

// Numbers the temporary files of this process, so concurrent writers never share one.
std::atomic<std::uint64_t> sequence{0};

// Closes the descriptor when the scope ends, unless it was closed explicitly.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release_close() {
        const int rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

int sync_to_device(int fd) {
    // fsync on Linux reaches the device; the macOS build would need F_FULLFSYNC here.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

Status write_file(const fs::path& path, ByteView bytes) {
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return Unexpected{os_error(errno)};
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected{os_error(errno)};
        }
        if (n == 0) return fail("failed to write whole buffer", ErrorCode{ErrorCode::Domain::os, 0});
        written += static_cast<std::size_t>(n);
    }
    if (const int err = sync_to_device(file.fd)) return Unexpected{os_error(err)};
    if (file.release_close() != 0) return Unexpected{os_error(errno)};
    return {};
}

Status sync_directory(const fs::path& directory) {
    Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return Unexpected{os_error(errno)};
    if (const int err = sync_to_device(dir.fd)) return Unexpected{os_error(err)};
    return {};
}

}  // namespace

fs::path temporary_path(const fs::path& target, long process_id, std::uint64_t sequence_number) {
    fs::path temporary = target;
    temporary.replace_extension("tmp-" + std::to_string(process_id) + "-" + std::to_string(sequence_number));
    return temporary;
}

Status write_atomically(const fs::path& target, ByteView bytes) {
    const fs::path temporary = temporary_path(target, static_cast<long>(::getpid()), sequence.fetch_add(1));
    if (auto written = write_file(temporary, bytes); !written) {
        ::unlink(temporary.c_str());
        return Unexpected{std::move(written).error().context("writing " + temporary.string())};
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        Error error = os_error(errno).context("replacing " + target.string());
        ::unlink(temporary.c_str());
        return Unexpected{std::move(error)};
    }
    // The rename is durable only once the directory entry itself reached the device.
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (auto synced = sync_directory(parent); !synced)
            return Unexpected{std::move(synced).error().context("syncing " + parent.string())};
    }
    return {};
}

}  // namespace ozra::adapters::consensus_local_state
