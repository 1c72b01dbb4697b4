/*
 * Finds the desktop's data directory from the environment and reads, writes and deletes small
 * files in it. Nothing here creates the directory, so it must exist before write_network is
 * called. System errors come back as their strerror text.
 */
#include "core/desktop_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/unique_fd.hpp"
#include "core/text_trim.hpp"

namespace ozra::desktop {
Result<std::filesystem::path, std::string> desktop_data_dir(std::string_view app_id) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / app_id;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return unexpected(std::string("no home directory to hold the desktop's data"));
    return std::filesystem::path(home) / ".local" / "share" / app_id;
}

std::string saved_network(const std::filesystem::path& directory) {
    std::ifstream in(directory / NETWORK_FILE, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // A missing or unreadable file gives an empty text and so mainnet; "testnet\n" gives testnet,
    // "Testnet" gives mainnet.
    return trim(text.str()) == "testnet" ? "testnet" : "mainnet";
}

Result<void, std::string> write_network(const std::filesystem::path& file, std::string_view network) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < network.size()) {
        const ssize_t n = ::write(fd.get(), network.data() + done, network.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(std::string(std::strerror(errno)));
        }
        // A write may take only a part: if 3 of the 7 bytes of testnet went out, the next round
        // writes 4 from offset 3.
        done += static_cast<std::size_t>(n);
    }
    // Closing can report a write error that write itself did not, so the save counts only after
    // it.
    if (const int error = fd.close(); error != 0) return unexpected(std::string(std::strerror(error)));
    return {};
}

Result<void, std::string> remove_if_present(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return unexpected(std::string(std::strerror(errno)));
}

}  // namespace ozra::desktop
