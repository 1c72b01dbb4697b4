// Stopping the real ozra-sidecar: SIGTERM right at the banner, idle
// keep-alive connections that must not hold the shutdown up, and a second
// SIGTERM while it runs.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"
#include "support/raw_socket.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(SidecarShutdown, SigtermAsSoonAsTheOperatorLineArrivesEndsGracefully) {
    NodeDir dir;
    SidecarProcess node(dir.args(), dir.env());
    // What the desktop shell does: ready at the operator API line, and it may stop the node at once.
    ASSERT_TRUE(node.wait_for_out([](const std::string& line) { return line.starts_with("operator API: "); }));
    node.signal(SIGTERM);
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited) << "ended by signal " << status.code;
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    EXPECT_TRUE(fs::exists(dir / "mempool.json"));
    EXPECT_FALSE(data_dir_locked(dir.data_dir()));
}

TEST(SidecarShutdown, IdleKeepAliveConnectionsDoNotHoldTheShutdown) {
    NodeDir dir;
    SidecarProcess node(dir.args(), dir.env());
    const auto banner = node.wait_for_banner();
    std::vector<RawSocket> clients;
    for (int i = 0; i < 10; ++i) {
        RawSocket& client = clients.emplace_back(banner.operator_port);
        ASSERT_TRUE(client.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto head = client.read_until("\r\n\r\n");
        ASSERT_TRUE(head.bytes.starts_with("HTTP/1.1 ")) << head.bytes;
        ASSERT_FALSE(head.closed);
    }
    // Every connection is now idle between requests, kept alive by the client.
    const auto signalled = steady_clock::now();
    node.signal(SIGTERM);
    const ExitStatus status = node.wait_exit();
    const auto took = duration_cast<milliseconds>(steady_clock::now() - signalled);
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.exited);
    // A shutdown that waited for the idle connections would take their 60 s
    // deadline at least; a loaded machine's slowness stays far below it. The
    // desktop shell's 10 s grace is a figure for a quiet machine, printed below.
    EXPECT_LT(took, milliseconds(60'000));
    std::cout << "SIGTERM to exit with 10 idle keep-alive connections: " << took.count() << " ms\n";
    for (RawSocket& client : clients) EXPECT_TRUE(client.read_until_closed(milliseconds(1'000)).closed);
    EXPECT_TRUE(fs::exists(dir / "mempool.json"));
}

TEST(SidecarShutdown, SecondSigtermDuringShutdownChangesNothing) {
    NodeDir dir;
    SidecarProcess node(dir.args(), dir.env());
    node.wait_for_banner();
    node.signal(SIGTERM);
    node.signal(SIGTERM);
    node.signal(SIGINT);
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited) << "ended by signal " << status.code;
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    EXPECT_TRUE(fs::exists(dir / "mempool.json"));
}

TEST(SidecarShutdown, InterruptStopsLikeSigterm) {
    NodeDir dir;
    SidecarProcess node(dir.args(), dir.env());
    node.wait_for_banner();
    node.signal(SIGINT);
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(data_dir_locked(dir.data_dir()));
}

}  // namespace
}  // namespace ozra::test
