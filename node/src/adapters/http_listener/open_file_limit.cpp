/*
 * Lifts the process's soft descriptor limit as far as the hard limit and OPEN_FILE_TARGET allow,
 * leaving the hard limit unchanged.
 */
#include "adapters/http_listener/open_file_limit.hpp"

#include <cerrno>

#include "base/error.hpp"
#include "base/line_writer.hpp"

namespace ozra::adapters::http_listener {

std::optional<rlim_t> raised_soft_limit(rlim_t soft, rlim_t hard) {
    // With hard 4096, a soft 256 becomes 4096; with hard unlimited it becomes 10240, and a soft
    // 20000 stays.
    const rlim_t target = hard == RLIM_INFINITY || hard > OPEN_FILE_TARGET ? OPEN_FILE_TARGET : hard;
    if (soft != RLIM_INFINITY && soft < target) return target;
    return std::nullopt;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const auto soft = raised_soft_limit(limit.rlim_cur, limit.rlim_max);
    if (!soft) return;
    limit.rlim_cur = *soft;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        print_error_line("raising the open-file limit failed: " + os_error(errno).message());
    }
}

}  // namespace ozra::adapters::http_listener
