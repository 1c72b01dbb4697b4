#pragma once
// What the file readers' targets share: one scratch directory per process,
// emptied before each input, and the check that ends a run on a wrong answer.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ozra::fuzz {

// A crash the fuzzer reports and keeps, for an answer that is wrong without
// being a fault the sanitizers would see.
inline void expect(bool holds) {
    if (!holds) __builtin_trap();
}

// True when `text` starts with one of the prefixes.
inline bool starts_with_one_of(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

// A directory of this process, removed when it exits: under TMPDIR when set,
// else in memory (/dev/shm), where the readers' file flushes cost nothing.
class ScratchDir {
public:
    ScratchDir() {
        const char* set = std::getenv("TMPDIR");
        std::error_code ignored;
        const std::string base = set && *set                                  ? set
                                 : std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm"
                                                                                      : "/tmp";
        std::string name = base + "/ozra-fuzz-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) __builtin_trap();
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Removes everything inside, so that each input starts from an empty
    // directory; entries a target made unreadable are opened up first.
    void clear() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) __builtin_trap();
        clear_inside(fd);
        ::close(fd);
    }

private:
    // The directory's entries read with getdents64 into a buffer on the
    // stack: a directory stream's buffer, fresh memory under
    // AddressSanitizer for each one read, cost more than the removals.
    static void clear_inside(int dir) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (got < 0) __builtin_trap();
            bool removed = false;
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                removed = true;
                if (::unlinkat(dir, entry->d_name, 0) == 0) continue;
                ::fchmodat(dir, entry->d_name, S_IRWXU, 0);
                const int inner = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) __builtin_trap();
                clear_inside(inner);
                ::close(inner);
                if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0) __builtin_trap();
            }
            if (got == 0 || !removed) return;
            // Removing entries while reading may move the rest: read again from the start.
            ::lseek(dir, 0, SEEK_SET);
        }
    }

    std::filesystem::path path_;
};

// The process's scratch directory, emptied.
inline const std::filesystem::path& fresh_scratch() {
    static const ScratchDir dir;
    dir.clear();
    return dir.path();
}

// Written with the system's calls: a stream's buffer, fresh memory under
// AddressSanitizer for every file, cost more than the write.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) __builtin_trap();
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) __builtin_trap();
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) __builtin_trap();
}

// Read with the system's calls too: a stream read byte by byte, each through
// the sanitizer's checks, cost as much as the store's own reads of the file.
// A file that cannot be read reads as empty.
inline std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) out.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) __builtin_trap();
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

}  // namespace ozra::fuzz
