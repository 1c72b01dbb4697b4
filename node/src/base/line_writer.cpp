#include "base/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace ozra {
namespace {

std::mutex& line_mutex() {
    static std::mutex mutex;
    return mutex;
}

void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write_line(LineStream stream, std::string_view text) noexcept {
    const int fd = stream == LineStream::out ? STDOUT_FILENO : STDERR_FILENO;
    // Short lines are joined with their LF on the stack so a reader of the pipe
    // sees them arrive in one write; the lock keeps longer ones whole as well.
    char small[512];
    std::lock_guard lock(line_mutex());
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\n';
        write_all(fd, small, text.size() + 1);
    } else {
        write_all(fd, text.data(), text.size());
        write_all(fd, "\n", 1);
    }
}

}  // namespace ozra
