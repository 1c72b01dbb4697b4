#include "base/line_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ozra {
namespace {

// Redirects standard output into a pipe for the life of the object.
class CapturedStdout {
public:
    CapturedStdout() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
        ::close(fds_[1]);
    }
    std::string finish() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        ::close(fds_[0]);
        return all;
    }

private:
    int fds_[2]{};
    int saved_ = -1;
};

TEST(LineWriter, ConcurrentLinesArriveWholeAndUnmixed) {
    // Lines of both sizes (below and above the stack buffer) from several
    // threads; each must come out intact on a line of its own. The pipe holds
    // the whole output (well below the default 64 KiB of a Linux pipe).
    constexpr int threads = 4, per_thread = 20;
    CapturedStdout capture;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::size_t width = (i % 2) ? 600 : 10;
                print_line(std::string(width, static_cast<char>('a' + t)) + std::to_string(i));
            }
        });
    }
    for (auto& th : pool) th.join();
    const std::string all = capture.finish();

    std::istringstream lines(all);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(line.empty());
        const char c = line.front();
        const std::size_t letters = line.find_first_not_of(c);
        ASSERT_NE(letters, std::string::npos) << line;
        ASSERT_TRUE(letters == 10 || letters == 600) << "mixed line of " << line.size() << " bytes";
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(all.back(), '\n');
}

}  // namespace
}  // namespace ozra
