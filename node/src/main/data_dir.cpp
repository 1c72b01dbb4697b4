/*
 * Makes the data directory exist and claims it for one process through an exclusive flock on a
 * file inside it. The directory must be created first, because open makes the file but not its
 * parents.
 */
#include "main/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace ozra::main {

Status create_data_dir(const std::filesystem::path& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) {
        return Unexpected{os_error(error.value()).context("creating data directory " + data_dir.string())};
    }
    return {};
}

Outcome<UniqueFd> lock_data_dir(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / LOCK_FILE_NAME;
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid()) return Unexpected{os_error(errno).context("opening " + path.string())};
    int result = 0;
    // A signal can interrupt flock, so EINTR repeats the call; other failures leave the loop.
    do {
        result = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Building the messages may change errno, so it is copied first.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return fail("another OZRA node is already using the data directory " + data_dir.string());
        }
        return Unexpected{os_error(error).context("locking " + path.string())};
    }
    return file;
}

}  // namespace ozra::main
