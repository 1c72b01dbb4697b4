/*
 * Closes a descriptor at most once, by setting the field to -1 before the system call.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace ozra {

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace ozra
